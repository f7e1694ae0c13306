#pragma once

#include "velm_chat/database/tables/messages_table.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class ChatSession;
template <typename T>
class LiveQuery;
}  // namespace velm::chat

namespace velm::app {

struct BubbleTheme;
class DialogService;
class MediaGallery;
class SnackBarHost;

// What the starred list reads and changes.
struct StarredMessagesServices {
    // The conversation's starred rows, oldest first, live; throws when it cannot be read.
    std::function<std::shared_ptr<chat::LiveQuery<std::vector<chat::Message>>>(const QString& conversationId)> watch;
    std::function<std::optional<QString>()> currentUserId;
    std::function<QCoro::Task<bool>(QString messageId, QString emoji)> toggleReaction;
    std::function<void(const QString& messageId, bool starred)> setStarred;
    // Removes the message from this device only; throws what fails.
    std::function<QCoro::Task<>(QString messageId)> deleteHere;
    // The conversation's starred images and videos, oldest first; throws when it cannot be read.
    std::function<std::vector<chat::Message>(const QString& conversationId)> starredMedia;
    // The desktop's share of one file; false when it failed.
    std::function<bool(const QString& path)> shareFile;
};
StarredMessagesServices withDefaultStarred(StarredMessagesServices services);

// The starred messages of one conversation as its bubbles, oldest at the top, following
// the stored rows while open. A bubble's menu opens the message in its chat or unstars it.
class StarredMessagesScreen final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    // "loading", "error", "empty" or "list".
    Q_PROPERTY(QString listState READ listState NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QList<QObject*> bubbles READ bubbles NOTIFY changed)
    Q_PROPERTY(bool canDelete READ canDelete CONSTANT)
    Q_PROPERTY(bool canForward READ canForward CONSTANT)
    // The starred pictures and videos full screen (a MediaGallery), opened from a bubble.
    Q_PROPERTY(QObject* gallery READ galleryObject CONSTANT)

public:
    struct Input {
        QString conversationId;
        QString title;
        std::function<void(const QString& messageId)> jump;
        bool isGroup = false;
        QHash<QString, QString> senderLabels;
        std::shared_ptr<const BubbleTheme> theme;
        // Where the delete asks first and tells how it went; none: it is not offered.
        QPointer<DialogService> dialogs;
        QPointer<SnackBarHost> snacks;
        // Opens the forward sheet for the row (with the edited picture to send, if any); it
        // checks the media, shows the progress and tells how the copies went. None: not offered.
        std::function<void(const chat::Message& row, std::optional<QString> imagePath)> forward;
    };

    StarredMessagesScreen(Input input, StarredMessagesServices services = {}, QObject* parent = nullptr);
    ~StarredMessagesScreen() override;

    void start();
    // The rows as the stored list gives them (tests give them without a database).
    void setRows(std::vector<chat::Message> rows);

    QString title() const { return QStringLiteral("Starred — ") + in_.title; }
    QString listState() const;
    QString errorText() const { return error_ ? QStringLiteral("Could not load starred messages: ") + *error_ : QString(); }
    QList<QObject*> bubbles() const { return bubbles_; }
    const std::vector<chat::Message>& rows() const { return rows_; }

    Q_INVOKABLE void openInChat(const QString& messageId);
    Q_INVOKABLE void unstar(const QString& messageId);
    // Asks, then removes the message from this device; the list follows the stored rows.
    Q_INVOKABLE void deleteHere(const QString& messageId);
    bool canDelete() const { return in_.dialogs && in_.snacks; }
    // The row's forward; a gallery passes the picture it shows.
    Q_INVOKABLE void forward(const QString& messageId, const QString& imagePath = QString());
    bool canForward() const { return bool(in_.forward); }
    QCoro::Task<> confirmAndDelete(QString messageId);
    // The conversation's starred media paged full screen, on this message; nothing opens
    // when the message is not among them (no longer starred, or its media is missing).
    void openMediaGallery(const QString& messageId);
    MediaGallery& gallery() const { return *gallery_; }
    QObject* galleryObject() const;

Q_SIGNALS:
    void changed();
    // A bubble's menu gesture: the view offers "Open in chat", "Forward", "Unstar" and "Delete".
    void menuRequested(const QString& messageId);

private:
    void makeBubbles();
    static QCoro::Task<bool> askDelete(QPointer<StarredMessagesScreen> self);
    // Removes the message from this device and says how it went, unless the account it was
    // asked under has gone.
    static QCoro::Task<> deleteAndTell(QPointer<StarredMessagesScreen> self, QString messageId,
                                       std::weak_ptr<chat::ChatSession> askedUnder);

    Input in_;
    StarredMessagesServices services_;
    std::shared_ptr<chat::LiveQuery<std::vector<chat::Message>>> query_;
    bool loaded_ = false;
    std::optional<QString> error_;
    std::vector<chat::Message> rows_;
    QList<QObject*> bubbles_;  // owned as children
    std::unique_ptr<MediaGallery> gallery_;
};

}  // namespace velm::app
