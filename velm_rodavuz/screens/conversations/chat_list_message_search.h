#pragma once

#include "core/clock.h"
#include "velm_chat/database/tables/chats_table.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/database/tables/users_table.h"
#include "velm_rodavuz/screens/conversations/conversation_row.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::app {

// The conversation list's search of the stored messages: after 400 ms without typing, the
// messages whose text or file name holds the typed text, with the names of their senders
// and conversations looked up once per id for the life of the list.
class ChatListMessageSearch final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList results READ results NOTIFY changed)
    Q_PROPERTY(bool searching READ searching NOTIFY changed)

public:
    static constexpr qint64 kDebounceMs = 400;
    static constexpr size_t kKept = 50;

    struct Sources {
        // The database's matches, newest first (at most 500).
        std::function<QCoro::Task<std::vector<chat::Message>>(QString text)> search;
        // Stored rows; a throw counts as a failed read.
        std::function<std::optional<chat::User>(const QString& id)> user;
        std::function<std::optional<chat::Chat>(const QString& id)> chat;
    };

    // A result the user tapped: where it opens.
    struct Target {
        QString chatId;
        QString chatName;
        std::optional<QString> peerId;
        bool isGroup = false;
        QString messageId;
    };

    explicit ChatListMessageSearch(Sources sources, QObject* parent = nullptr);
    ~ChatListMessageSearch() override;

    // The field's text, trimmed: schedules a search, or empties the results.
    void onSearchChanged(const QString& trimmed);
    // The search was reset (clear button, return from a chat): a search in flight is dropped.
    void reset();
    // The pill's filter and the typed text as the rows highlight it.
    void setFilter(ConversationFilter filter);
    void setHighlight(const QString& typed);

    // The kept results, each {"messageId", "chatName", "chatNameKnown", "senderName",
    // "time", "segments" (list of {"text", "hit"}), "isDocument"}.
    QVariantList results() const;
    bool searching() const { return searching_; }
    std::optional<Target> targetAt(int index) const;
    // The kept results in order, as the section lists them.
    std::vector<chat::Message> keptResults() const;

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<> execute(QPointer<ChatListMessageSearch> self, QString text, quint64 generation);
    void prefetchNames(const std::vector<chat::Message>& results);
    bool keeps(const chat::Message& m) const;
    QString shownChatName(const QString& conversationId) const;

    Sources sources_;
    ConversationFilter filter_ = ConversationFilter::all;
    QString highlight_;
    quint64 generation_ = 0;
    core::TimerHandle debounce_;
    std::vector<chat::Message> results_;
    bool searching_ = false;
    QHash<QString, QString> senderNames_;
    QHash<QString, QString> chatNames_;
    QHash<QString, QString> chatPeerIds_;
    QHash<QString, bool> chatIsGroup_;
};

}  // namespace velm::app
