/*
 * Keeps a capped, ordered map of message ids to failure counts as JSON text in one preference per
 * user. Each call reads, changes and rewrites the whole map inside a single preference update.
 */
#include "velm_chat/services/sync/sync_failure_counts.h"

#include "core/ordered_json.h"
#include "platform/preferences.h"
#include "velm_chat/services/data/preference_json.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <vector>

namespace velm::chat::sync_failure_counts {

int bump(const std::optional<QString>& userId, const QString& messageId) {
    const QString key = QStringLiteral("sync_fail_counts_") + userId.value_or(QStringLiteral("unknown"));
    int count = 1;
    try {
        platform::Preferences::instance().update(key, [&](const std::optional<QJsonValue>& stored) {
            const QByteArray text = preference_json::jsonText(stored);
            // Text that does not parse gives an empty object, so every id found in it restarts
            // from zero.
            const QJsonObject map = QJsonDocument::fromJson(text).object();
            // Insertion order decides which entries go first, and QJsonObject sorts its keys.
            std::vector<std::pair<QString, int>> entries;
            for (const QString& id : core::objectKeysInOrder(text)) entries.emplace_back(id, map.value(id).toInt());
            bool found = false;
            for (auto& [id, n] : entries) {
                if (id == messageId) {
                    // The entry keeps its place, so a repeated failure does not protect an old id
                    // from being dropped.
                    count = n + 1;
                    n = count;
                    found = true;
                }
            }
            if (!found) {
                count = 1;
                entries.emplace_back(messageId, 1);
            }
            // With 200 stored ids and a new one the size is 201, so one entry, the oldest, is
            // skipped; the size test keeps the unsigned subtraction from wrapping.
            const std::size_t drop = entries.size() > std::size_t(kMaxEntries) ? entries.size() - kMaxEntries : 0;
            core::OrderedJsonObject out;
            for (std::size_t i = drop; i < entries.size(); ++i) out.insert(entries[i].first, entries[i].second);
            return std::optional<QJsonValue>(out.toJsonString());
        });
    } catch (...) {
        return 1;
    }
    return count;
}

}  // namespace velm::chat::sync_failure_counts
