/*
 * Recognises a websocket upgrade in two stages: a prefix test that works while a request is still
 * arriving, and a full reading of its request line and headers once the head is there.
 */
#include "backend/devserver/realtime_upgrade.h"

#include <QList>

#include <algorithm>

namespace velm::devserver {
namespace {

constexpr char kUpgradeStart[] = "GET /realtime/v1/websocket";

}  // namespace

bool isRealtimeUpgrade(const QByteArray& head) {
    const QList<QByteArray> lines = head.left(head.indexOf("\r\n\r\n")).split('\n');
    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    if (request.size() != 3 || request[0] != "GET") return false;
    const QByteArray path = request[1].left(request[1].indexOf('?') < 0 ? request[1].size() : request[1].indexOf('?'));
    if (path != "/realtime/v1/websocket") return false;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const int colon = line.indexOf(':');
        // A line without a colon, or with nothing before it, is no header and is passed over.
        if (colon <= 0) continue;
        if (line.left(colon).trimmed().toLower() == "upgrade" && line.mid(colon + 1).trimmed().toLower() == "websocket") {
            return true;
        }
    }
    return false;
}

// Compares only as many bytes as both sides have, so empty input and "GET /re" pass, while "GET
// /rest" fails at the s.
bool mayBeRealtimeUpgrade(const QByteArray& start) {
    const QByteArray wanted(kUpgradeStart);
    const qsizetype n = std::min(start.size(), wanted.size());
    return start.first(n) == wanted.first(n);
}

}  // namespace velm::devserver
