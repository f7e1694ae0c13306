#pragma once

#include "velm_chat/database/tables/messages_table.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velm::chat {
template <typename T>
class LiveQuery;
}

namespace velm::app {

struct BubbleTheme;

// Where a thread's rows come from: the stored thread below a root (oldest first) and the
// topmost message of a reply chain, both only of the given conversation.
struct ReplyThreadServices {
    std::function<std::vector<chat::Message>(const QString& conversationId, const QString& rootId)> thread;
    std::function<QString(const QString& conversationId, const QString& messageId)> rootOf;
};
ReplyThreadServices withDefaultThreads(ReplyThreadServices services);

// The sheet of one message with every reply below it, drawn as the conversation's bubbles
// (mentions by the members' names), which can widen to the whole chain from its topmost
// message and jumps back into the conversation at any message.
class ReplyThreadSheet final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString heading READ heading NOTIFY changed)
    Q_PROPERTY(bool canSwitch READ canSwitch NOTIFY changed)
    Q_PROPERTY(QString switchTip READ switchTip NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    // One MessageBubbleViewModel per row, in the rows' order.
    Q_PROPERTY(QList<QObject*> bubbles READ bubbles NOTIFY changed)

public:
    struct Opening {
        QString messageId;
        // The open conversation: nothing of another one joins the sheet.
        QString conversationId;
        QString title;
        bool isGroup = false;
        QHash<QString, QString> senderNames;
        std::optional<QString> ownId;
        std::function<void(const QString&)> onJumpToMessage;
        // The conversation's bubble colours and width; none: the light theme.
        std::shared_ptr<const BubbleTheme> theme;
    };

    explicit ReplyThreadSheet(ReplyThreadServices services = {}, QObject* parent = nullptr);
    ~ReplyThreadSheet() override;

    void show(Opening opening);
    Q_INVOKABLE void dismiss();
    Q_INVOKABLE void toggleFullThread();
    // "Open in chat": closes the sheet, then jumps.
    Q_INVOKABLE void openInChat(const QString& messageId);

    bool isOpen() const { return open_; }
    QString title() const { return opening_.title; }
    bool showingFullThread() const { return fullRootId_ && *fullRootId_ == currentRootId_; }
    QString heading() const { return showingFullThread() ? QStringLiteral("Full thread") : QStringLiteral("Thread"); }
    bool canSwitch() const { return fullRootId_ && *fullRootId_ != opening_.messageId; }
    QString switchTip() const { return showingFullThread() ? QStringLiteral("Collapse thread") : QStringLiteral("Show full thread"); }
    QString emptyText() const { return emptyText_; }
    QVariantList rows() const { return rows_; }
    QList<QObject*> bubbles() const { return bubbles_; }
    const QString& currentRootId() const { return currentRootId_; }

Q_SIGNALS:
    void changed();
    // A bubble's menu gesture: the view offers "Open in chat" for that message.
    void menuRequested(const QString& messageId);

private:
    void load();
    void makeRows(const std::vector<chat::Message>& thread);

    ReplyThreadServices services_;
    Opening opening_;
    bool open_ = false;
    QString currentRootId_;
    std::optional<QString> fullRootId_;
    QHash<QString, std::vector<chat::Message>> loaded_;
    QVariantList rows_;
    QList<QObject*> bubbles_;  // owned as children
    QString emptyText_;
};

}  // namespace velm::app
