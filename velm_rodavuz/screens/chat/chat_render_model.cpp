#include "velm_rodavuz/screens/chat/chat_render_model.h"

#include <algorithm>

namespace velm::app {

int ChatRenderModel::displayIndexOf(const QString& messageId) const {
    for (size_t i = 0; i < displayItems.size(); ++i)
        if (displayItems[i].contains(messageId)) return int(i);
    return -1;
}

bool pendingBelongsTo(const chat::Message& pending, const std::optional<QString>& conversationId,
                      const std::optional<QString>& peerId) {
    if (conversationId && pending.conversationId == *conversationId) return true;
    return peerId && !peerId->isEmpty() &&
           pending.conversationId.startsWith(QStringLiteral("temp_") + *peerId + QLatin1Char('_'));
}

QHash<QString, QString> pendingMediaCaptions(const std::vector<chat::Message>& pending) {
    QHash<QString, QString> out;
    for (const chat::Message& m : pending) {
        if (m.type != QLatin1String("image") && m.type != QLatin1String("video")) continue;
        const QString content = m.content.value_or(QString());
        if (!content.trimmed().isEmpty()) out.insert(m.id, content);
    }
    return out;
}

ChatRenderModel buildChatRenderModel(const std::vector<chat::Message>& stored,
                                     const std::vector<chat::Message>& unconfirmedPending,
                                     const std::optional<QString>& conversationId, const std::optional<QString>& peerId,
                                     const std::optional<std::vector<chat::Message>>& frozen) {
    std::vector<chat::Message> merged = stored;
    for (const chat::Message& p : unconfirmedPending)
        if (pendingBelongsTo(p, conversationId, peerId)) merged.push_back(p);

    if (frozen) {
        QHash<QString, const chat::Message*> current;
        for (const chat::Message& m : merged)
            if (!current.contains(m.id)) current.insert(m.id, &m);
        // A held row the window no longer has is kept only when it lies below the oldest
        // stored row (paged out); one inside the stored range was deleted and goes.
        std::optional<qint64> oldestStored;
        for (const chat::Message& m : stored)
            if (!oldestStored || m.sequenceNumber < *oldestStored) oldestStored = m.sequenceNumber;
        std::vector<chat::Message> held;
        held.reserve(frozen->size());
        for (const chat::Message& m : *frozen) {
            auto it = current.find(m.id);
            if (it != current.end()) {
                held.push_back(**it);
            } else if (oldestStored && m.sequenceNumber < *oldestStored) {
                held.push_back(m);
            }
        }
        merged = std::move(held);
    }

    ChatRenderModel model;
    model.messages.reserve(merged.size());
    for (chat::Message& m : merged)
        if (m.type != QLatin1String("reaction")) model.messages.push_back(std::move(m));
    std::stable_sort(model.messages.begin(), model.messages.end(),
                     [](const chat::Message& a, const chat::Message& b) { return a.sequenceNumber > b.sequenceNumber; });
    for (int i = 0; i < int(model.messages.size()); ++i)
        if (!model.indexById.contains(model.messages[size_t(i)].id)) model.indexById.insert(model.messages[size_t(i)].id, i);
    model.displayItems = buildDisplayItems(model.messages);
    for (const chat::Message& m : stored) model.storedById.insert(m.id, m);
    return model;
}

}  // namespace velm::app
