#include "velm_rodavuz/screens/conversations/chat_list_message_search.h"

#include "core/async.h"
#include "velm_chat/utils/search_highlight_helper.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_chat/utils/view_once_utils.h"
#include "velm_rodavuz/utils/logger.h"

#include <QSet>

namespace velm::app {

namespace {

using chat::user_display_name::looksLikeOpaqueUserId;
using chat::user_display_name::resolveRenderableUserLabel;

QString bodyOf(const chat::Message& m) {
    if (m.type == QLatin1String("document")) {
        if (m.originalFilename && !m.originalFilename->isEmpty()) return *m.originalFilename;
        const QString stripped = chat::view_once_utils::stripViewOnceMarker(m.content);
        return stripped.isEmpty() ? QStringLiteral("Document") : stripped;
    }
    return chat::view_once_utils::previewForConversationList(m.content, QString());
}

}  // namespace

ChatListMessageSearch::ChatListMessageSearch(Sources sources, QObject* parent)
    : QObject(parent), sources_(std::move(sources)) {}

ChatListMessageSearch::~ChatListMessageSearch() = default;

void ChatListMessageSearch::onSearchChanged(const QString& trimmed) {
    debounce_.cancel();
    ++generation_;
    if (trimmed.isEmpty()) {
        results_.clear();
        searching_ = false;
        Q_EMIT changed();
        return;
    }
    const quint64 generation = generation_;
    debounce_ = core::clock().singleShot(kDebounceMs, [this, trimmed, generation]() {
        core::start(execute(QPointer<ChatListMessageSearch>(this), trimmed, generation),
                    QStringLiteral("list message search"));
    });
}

void ChatListMessageSearch::reset() {
    debounce_.cancel();
    ++generation_;
    results_.clear();
    searching_ = false;
    highlight_.clear();
    Q_EMIT changed();
}

void ChatListMessageSearch::setFilter(ConversationFilter filter) {
    filter_ = filter;
    Q_EMIT changed();
}

void ChatListMessageSearch::setHighlight(const QString& typed) {
    highlight_ = typed;
    Q_EMIT changed();
}

QCoro::Task<> ChatListMessageSearch::execute(QPointer<ChatListMessageSearch> self, QString text, quint64 generation) {
    if (!self || !self->sources_.search) co_return;
    self->searching_ = true;
    Q_EMIT self->changed();
    const auto search = self->sources_.search;
    std::vector<chat::Message> found;
    QString error;
    try {
        auto searching = search(text);
        found = co_await std::move(searching);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (!error.isEmpty()) {
        Logger::error(QStringLiteral("Global message search failed: ") + error);
        if (self && self->generation_ == generation) {
            self->searching_ = false;
            Q_EMIT self->changed();
        }
        co_return;
    }
    if (!self || self->generation_ != generation) co_return;
    if (found.size() > kKept) found.resize(kKept);
    self->prefetchNames(found);
    self->results_ = std::move(found);
    self->searching_ = false;
    Q_EMIT self->changed();
}

void ChatListMessageSearch::prefetchNames(const std::vector<chat::Message>& results) {
    for (const chat::Message& m : results) {
        if (senderNames_.contains(m.senderId)) continue;
        QString name;
        try {
            if (const std::optional<chat::User> u = sources_.user ? sources_.user(m.senderId) : std::nullopt)
                name = resolveRenderableUserLabel(u->displayName, u->username, u->nickname).value_or(QString());
        } catch (const std::exception&) {
            // A failed read stays a placeholder.
        }
        senderNames_.insert(m.senderId, name);
    }
    for (const chat::Message& m : results) {
        const QString& id = m.conversationId;
        if (chatNames_.contains(id)) continue;
        try {
            const std::optional<chat::Chat> c = sources_.chat ? sources_.chat(id) : std::nullopt;
            if (!c) {
                chatNames_.insert(id, QStringLiteral("Chat"));
                continue;
            }
            chatIsGroup_.insert(id, c->type == QLatin1String("group"));
            if (!c->participantId) {
                chatNames_.insert(id, c->name && !c->name->isEmpty() ? *c->name : QStringLiteral("Group Chat"));
                continue;
            }
            QString name;
            if (const std::optional<chat::User> u = sources_.user ? sources_.user(*c->participantId) : std::nullopt)
                name = resolveRenderableUserLabel(u->displayName, u->username, u->nickname).value_or(QString());
            if (name.isEmpty()) {
                const QString own = c->name.value_or(QString()).trimmed();
                if (!own.isEmpty() && !looksLikeOpaqueUserId(own)) name = own;
            }
            chatNames_.insert(id, name);
            chatPeerIds_.insert(id, *c->participantId);
        } catch (const std::exception&) {
            chatNames_.insert(id, QStringLiteral("Chat"));
        }
    }
}

bool ChatListMessageSearch::keeps(const chat::Message& m) const {
    if (filter_ == ConversationFilter::all) return true;
    const auto known = chatIsGroup_.constFind(m.conversationId);
    if (known == chatIsGroup_.cend()) return true;
    return filter_ == ConversationFilter::groups ? *known : !*known;
}

std::vector<chat::Message> ChatListMessageSearch::keptResults() const {
    std::vector<chat::Message> kept;
    for (const chat::Message& m : results_)
        if (keeps(m)) kept.push_back(m);
    return kept;
}

QString ChatListMessageSearch::shownChatName(const QString& conversationId) const {
    const QString name = chatNames_.value(conversationId);
    if (!name.isEmpty()) return name;
    return chatIsGroup_.value(conversationId, false) ? QStringLiteral("Group Chat") : QStringLiteral("Chat");
}

QVariantList ChatListMessageSearch::results() const {
    QVariantList out;
    const core::DateTime now = core::DateTime::now();
    for (const chat::Message& m : keptResults()) {
        QVariantList segments;
        for (const chat::HighlightSegment& s : chat::SearchHighlightHelper::buildHighlightedSegments(bodyOf(m), highlight_))
            segments << QVariantMap{{"text", s.text}, {"hit", s.highlighted}};
        const bool nameKnown = !chatNames_.value(m.conversationId).isEmpty() || chatIsGroup_.value(m.conversationId, false);
        out << QVariantMap{{"messageId", m.id},
                           {"chatName", shownChatName(m.conversationId)},
                           {"chatNameKnown", nameKnown},
                           {"senderName", senderNames_.value(m.senderId)},
                           {"time", formatTime(m.createdAt, now)},
                           {"segments", segments},
                           {"isDocument", m.type == QLatin1String("document")}};
    }
    return out;
}

std::optional<ChatListMessageSearch::Target> ChatListMessageSearch::targetAt(int index) const {
    const std::vector<chat::Message> kept = keptResults();
    if (index < 0 || index >= int(kept.size())) return std::nullopt;
    const chat::Message& m = kept[size_t(index)];
    Target t;
    t.chatId = m.conversationId;
    t.chatName = shownChatName(m.conversationId);
    if (chatPeerIds_.contains(m.conversationId)) t.peerId = chatPeerIds_.value(m.conversationId);
    t.isGroup = chatIsGroup_.value(m.conversationId, false);
    t.messageId = m.id;
    return t;
}

}  // namespace velm::app
