#include "velm_rodavuz/screens/chat/reply_thread_sheet.h"

#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/mention_parser.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/utils/group_sender_color.h"

#include <QVariantMap>

#include <algorithm>
#include <utility>

namespace velm::app {

namespace {

bool isThreadNotice(const chat::Message& m) { return m.type == QLatin1String("system") || m.isSystemMessage; }

QString shownText(const chat::Message& m, const QHash<QString, QString>& names) {
    const QString text = m.content.value_or(QString());
    const chat::mention_parser::NameLookup lookup = [names](const QString& id) -> std::optional<QString> {
        auto it = names.constFind(id);
        if (it == names.constEnd()) return std::nullopt;
        return *it;
    };
    if (m.type == QLatin1String("text") || m.type.isEmpty()) return chat::mention_parser::stripMentionMarkup(text, lookup);
    const QString kind = QStringLiteral("[") + m.type + QStringLiteral("]");
    return text.isEmpty() ? kind : kind + QLatin1Char(' ') + text;
}

}  // namespace

ReplyThreadServices withDefaultThreads(ReplyThreadServices s) {
    if (!s.thread)
        s.thread = [](const QString& conversationId, const QString& rootId) -> std::vector<chat::Message> {
            if (!chat::ChatSession::current()) throw std::runtime_error("NoChatSession");
            return chat::DatabaseService::instance().getReplyThread(conversationId, rootId);
        };
    if (!s.rootOf)
        s.rootOf = [](const QString& conversationId, const QString& id) {
            if (!chat::ChatSession::current()) return id;
            return chat::DatabaseService::instance().getThreadRootId(conversationId, id);
        };
    return s;
}

ReplyThreadSheet::ReplyThreadSheet(ReplyThreadServices services, QObject* parent)
    : QObject(parent), services_(withDefaultThreads(std::move(services))) {}

ReplyThreadSheet::~ReplyThreadSheet() = default;

void ReplyThreadSheet::show(Opening opening) {
    opening_ = std::move(opening);
    currentRootId_ = opening_.messageId;
    loaded_.clear();
    fullRootId_.reset();
    try {
        fullRootId_ = services_.rootOf(opening_.conversationId, opening_.messageId);
    } catch (...) {
        fullRootId_.reset();
    }
    open_ = true;
    load();
}

void ReplyThreadSheet::dismiss() {
    if (!open_) return;
    open_ = false;
    rows_.clear();
    const QList<QObject*> gone = std::exchange(bubbles_, {});
    Q_EMIT changed();
    for (QObject* bubble : gone) bubble->deleteLater();
}

void ReplyThreadSheet::toggleFullThread() {
    if (!open_) return;
    currentRootId_ = showingFullThread() ? opening_.messageId : fullRootId_.value_or(opening_.messageId);
    load();
}

void ReplyThreadSheet::openInChat(const QString& messageId) {
    auto jump = opening_.onJumpToMessage;
    dismiss();
    if (jump) jump(messageId);
}

void ReplyThreadSheet::load() {
    emptyText_.clear();
    std::vector<chat::Message> thread;
    if (auto cached = loaded_.constFind(currentRootId_); cached != loaded_.constEnd()) {
        thread = *cached;
    } else {
        try {
            thread = services_.thread(opening_.conversationId, currentRootId_);
            loaded_.insert(currentRootId_, thread);
        } catch (...) {
            thread.clear();
            emptyText_ = QStringLiteral("Could not load the thread.");
        }
    }
    const QList<QObject*> previous = std::exchange(bubbles_, {});
    makeRows(thread);
    if (emptyText_.isEmpty() && rows_.isEmpty()) emptyText_ = QStringLiteral("This message is no longer available.");
    Q_EMIT changed();
    // The view lets go of the old bubbles first.
    for (QObject* bubble : previous) bubble->deleteLater();
}

void ReplyThreadSheet::makeRows(const std::vector<chat::Message>& thread) {
    rows_.clear();
    const BubbleTheme theme = opening_.theme ? *opening_.theme : BubbleTheme{};
    const QHash<QString, QString> names = opening_.isGroup ? opening_.senderNames : QHash<QString, QString>{};
    QPointer<ReplyThreadSheet> self(this);
    for (size_t i = 0; i < thread.size(); ++i) {
        const chat::Message& m = thread[i];
        const bool own = opening_.ownId && m.senderId == *opening_.ownId;
        QString sender;
        if (opening_.isGroup && !own) sender = opening_.senderNames.value(m.senderId, QStringLiteral("Member"));
        QString quoted;
        if (m.replyToMessageId) {
            // Named after whoever wrote the quoted message: people also answer themselves.
            const auto original = std::find_if(thread.begin(), thread.end(),
                                               [&](const chat::Message& t) { return t.id == *m.replyToMessageId; });
            if (original != thread.end()) {
                const bool ownOriginal = opening_.ownId && original->senderId == *opening_.ownId;
                quoted = ownOriginal        ? QStringLiteral("You")
                         : opening_.isGroup ? opening_.senderNames.value(original->senderId, QStringLiteral("Member"))
                                            : opening_.title;
            } else {
                quoted = opening_.isGroup ? QStringLiteral("Member") : own ? opening_.title : QStringLiteral("You");
            }
        }
        auto same = [&](size_t j) {
            return !isThreadNotice(m) && !isThreadNotice(thread[j]) && thread[j].senderId == m.senderId;
        };
        const bool joinsPrevious = i > 0 && same(i - 1);
        const bool joinsNext = i + 1 < thread.size() && same(i + 1);
        rows_ << QVariantMap{{"id", m.id},
                             {"isMe", own},
                             {"sender", sender},
                             {"quoted", quoted},
                             {"text", shownText(m, names)},
                             {"joinsPrevious", joinsPrevious},
                             {"joinsNext", joinsNext}};

        MessageBubbleParams p;
        p.message = m;
        p.isMe = own;
        p.isGroup = opening_.isGroup;
        if (!sender.isEmpty()) p.senderName = sender;
        // Each member's name in the colour the conversation gives them.
        if (opening_.isGroup && !isThreadNotice(m))
            p.senderAccentColor = group_sender_color::groupSenderAccentColor(m.senderId, theme.dark);
        p.currentUserId = opening_.ownId;
        p.joinsPrevious = joinsPrevious;
        p.joinsNext = joinsNext;
        p.mentionNames = names;
        p.groupSenderNames = names;
        if (m.replyToMessageId) p.replySenderName = quoted;
        // The one action of a bubble here: its menu offers "Open in chat".
        BubbleActions actions;
        actions.openMenu = [self](const chat::Message& message, bool, QRectF, QSizeF, BubbleCorners) {
            if (self) Q_EMIT self->menuRequested(message.id);
        };
        bubbles_ << new MessageBubbleViewModel(std::move(p), theme, std::move(actions), nullptr, this);
    }
}

}  // namespace velm::app
