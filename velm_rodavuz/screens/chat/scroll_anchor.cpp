#include "velm_rodavuz/screens/chat/scroll_anchor.h"

#include "platform/preferences.h"
#include "velm_rodavuz/utils/logger.h"

#include <QHash>

#include <algorithm>

namespace velm::app {

namespace scroll_anchor {

namespace {
QHash<QString, QString>& memory() {
    static QHash<QString, QString> map;
    return map;
}
}  // namespace

QString prefKey(const QString& conversationId) { return QStringLiteral("velm_chat_scroll_anchor_v2_") + conversationId; }

std::optional<QString> read(const QString& conversationId) {
    std::optional<QString> stored;
    try {
        stored = platform::Preferences::instance().getString(prefKey(conversationId));
    } catch (const std::exception& e) {
        Logger::warning(QStringLiteral("chat: read scroll anchor skipped: ") + QString::fromUtf8(e.what()));
    }
    if (stored && !stored->isEmpty()) {
        memory().insert(conversationId, *stored);
        return stored;
    }
    memory().remove(conversationId);
    return std::nullopt;
}

std::optional<QString> remembered(const QString& conversationId) {
    auto it = memory().constFind(conversationId);
    if (it == memory().constEnd() || it->isEmpty()) return std::nullopt;
    return *it;
}

void write(const QString& conversationId, const QString& messageId) {
    memory().insert(conversationId, messageId);
    try {
        platform::Preferences::instance().setStringSoon(prefKey(conversationId), messageId);
    } catch (const std::exception& e) {
        Logger::warning(QStringLiteral("chat: write scroll anchor skipped: ") + QString::fromUtf8(e.what()));
    }
}

void clear(const QString& conversationId) {
    memory().remove(conversationId);
    try {
        platform::Preferences::instance().removeSoon(prefKey(conversationId));
    } catch (const std::exception& e) {
        Logger::warning(QStringLiteral("chat: clear scroll anchor skipped: ") + QString::fromUtf8(e.what()));
    }
}

void forgetAll() { memory().clear(); }

Decision fromLayout(const std::vector<chat::ItemPosition>& positions, const std::vector<DisplayItem>& items,
                    bool newestLoaded) {
    if (positions.empty() || items.empty()) return {};
    for (const chat::ItemPosition& p : positions)
        if (newestLoaded && p.index == 0 && p.itemLeadingEdge >= kNewestSlack) return {Decision::Kind::clear, {}};
    const chat::ItemPosition* chosen = nullptr;
    for (const chat::ItemPosition& p : positions)
        if (p.itemLeadingEdge >= 0 && (!chosen || p.itemLeadingEdge <= chosen->itemLeadingEdge)) chosen = &p;
    if (!chosen)
        chosen = &*std::max_element(positions.begin(), positions.end(),
                                    [](const auto& a, const auto& b) { return a.index < b.index; });
    if (chosen->index < 0 || chosen->index >= int(items.size())) return {};
    return {Decision::Kind::write, items[size_t(chosen->index)].primaryMessage().id};
}

}  // namespace scroll_anchor

bool showScrollToBottom(const std::vector<chat::ItemPosition>& positions, bool atBottom, int unseenCount) {
    if (atBottom || positions.empty()) return false;
    int lowest = positions.front().index;
    for (const auto& p : positions) lowest = std::min(lowest, p.index);
    return lowest >= 5 || unseenCount >= 1;
}

}  // namespace velm::app
