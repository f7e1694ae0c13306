#include "velm_rodavuz/screens/chat/reply_thread_sheet.h"

#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/mention_parser.h"

#include <QVariantMap>

#include <algorithm>

namespace velm::app {

namespace {

bool isThreadNotice(const chat::Message& m) { return m.type == QLatin1String("system") || m.isSystemMessage; }

QString shownText(const chat::Message& m) {
    const QString text = m.content.value_or(QString());
    if (m.type == QLatin1String("text") || m.type.isEmpty()) return chat::mention_parser::stripMentionMarkup(text, {});
    const QString kind = QStringLiteral("[") + m.type + QStringLiteral("]");
    return text.isEmpty() ? kind : kind + QLatin1Char(' ') + text;
}

}  // namespace

ReplyThreadServices withDefaultThreads(ReplyThreadServices s) {
    if (!s.thread)
        s.thread = [](const QString& rootId) -> std::vector<chat::Message> {
            if (!chat::ChatSession::current()) throw std::runtime_error("NoChatSession");
            return chat::DatabaseService::instance().getReplyThread(rootId);
        };
    if (!s.rootOf)
        s.rootOf = [](const QString& id) {
            if (!chat::ChatSession::current()) return id;
            return chat::DatabaseService::instance().getThreadRootId(id);
        };
    return s;
}

ReplyThreadSheet::ReplyThreadSheet(ReplyThreadServices services, QObject* parent)
    : QObject(parent), services_(withDefaultThreads(std::move(services))) {}

void ReplyThreadSheet::show(Opening opening) {
    opening_ = std::move(opening);
    currentRootId_ = opening_.messageId;
    loaded_.clear();
    fullRootId_.reset();
    try {
        fullRootId_ = services_.rootOf(opening_.messageId);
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
    Q_EMIT changed();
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
    if (auto cached = loaded_.constFind(currentRootId_); cached != loaded_.constEnd()) {
        rows_ = *cached;
    } else {
        std::vector<chat::Message> thread;
        bool failed = false;
        try {
            thread = services_.thread(currentRootId_);
        } catch (...) {
            failed = true;
        }
        rows_.clear();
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
            rows_ << QVariantMap{{"id", m.id},
                                 {"isMe", own},
                                 {"sender", sender},
                                 {"quoted", quoted},
                                 {"text", shownText(m)},
                                 {"joinsPrevious", i > 0 && same(i - 1)},
                                 {"joinsNext", i + 1 < thread.size() && same(i + 1)}};
        }
        if (failed) emptyText_ = QStringLiteral("Could not load the thread.");
        else loaded_.insert(currentRootId_, rows_);
    }
    if (emptyText_.isEmpty() && rows_.isEmpty()) emptyText_ = QStringLiteral("This message is no longer available.");
    Q_EMIT changed();
}

}  // namespace velm::app
