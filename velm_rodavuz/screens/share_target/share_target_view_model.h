#pragma once

#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "core/clock.h"
#include "velm_rodavuz/screens/contacts/chat_opener.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace velm::app {

class Navigator;
class SnackBarHost;
class DialogService;
namespace forward_pick_list {
class RowViews;
}

// What the "send to" screen was opened with: a file path or a text with its MIME type, or
// a list of images and videos ({"path", "isImage"}).
struct SharedContent {
    std::optional<QString> filePath;
    std::optional<QString> text;
    std::optional<QString> mimeType;
    QVariantList mediaItems;

    static SharedContent fromArguments(const QVariantMap& arguments);
};

// The shared content as the conversation screen takes it, and what the preview shows.
struct SharedHandoff {
    // "text", "image", "video", "document", "contact", "media" or "unavailable".
    QString kind;
    // "sharedText", "sharedImagePath", "sharedVideoPath", "sharedDocument", "sharedContact"
    // or "sharedFiles"; empty when nothing can be handed on.
    QVariantMap chatArguments;
    QString title;
    QString detail;
    QStringList imageUrls;
    // A single file's size and the most this kind may have (0: no limit).
    qint64 bytes = 0;
    int limitMb = 0;
};
// "File size is 31.5 MB. Maximum allowed size is 30 MB.\n\nPlease select a smaller file."
// when the file is over its kind's limit (images 30 MB, videos 200 MB, documents 45 MB); a
// file of exactly the limit passes. None otherwise.
std::optional<QString> tooLargeText(const SharedHandoff& handoff);
// A contact card file is read here (a vCard); a file that is gone or a card that cannot be
// read is "unavailable".
SharedHandoff handoffFor(const SharedContent& content);

struct ShareTargetActions {
    // The account's conversations and the signed-in user, and the direct chat of a user
    // found (stored as a contact; the server's conversation): the forward sheet's defaults.
    ForwardSheetServices conversations;
    // Profiles {"id", "username", "display_name"} whose username holds the text, at most
    // kMaxUserRows, the signed-in user left out.
    std::function<QCoro::Task<QList<QJsonObject>>(QString)> findUsers;
    // A shared picture as the composer sends it (the standard size); the path to hand on, or
    // empty when it could not be made. None: the send path's compressor.
    std::function<QCoro::Task<QString>(QString)> compressImage;
    // Opens the picked conversation: the split view's selection on the desktop, else the
    // "chat" page; closes this screen.
    ChatOpener opener;
    std::function<Navigator&()> navigator;
    SnackBarHost* snacks = nullptr;
    DialogService* dialogs = nullptr;
};

// The "send to" screen: the user's conversations with a search, users found on the server
// (400 ms after the last key, from 2 characters, only the newest answer shown), a preview
// of what is shared, and the pick that opens the conversation with it. Leaving sends nothing.
class ShareTargetViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QString query READ query NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(QVariantList people READ people NOTIFY changed)
    Q_PROPERTY(bool searching READ searching NOTIFY changed)
    Q_PROPERTY(bool showConversationsHeader READ showConversationsHeader NOTIFY changed)
    Q_PROPERTY(bool showPeopleHeader READ showPeopleHeader NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString previewKind READ previewKind CONSTANT)
    Q_PROPERTY(QString previewTitle READ previewTitle CONSTANT)
    Q_PROPERTY(QString previewDetail READ previewDetail CONSTANT)
    Q_PROPERTY(QStringList previewImages READ previewImages CONSTANT)
    Q_PROPERTY(bool canShare READ canShare CONSTANT)

public:
    static constexpr qint64 kSearchDelayMs = 400;
    static constexpr int kMinSearchChars = 2;
    static constexpr int kMaxUserRows = 20;

    ShareTargetViewModel(ShareTargetActions actions, const SharedContent& content, QObject* parent = nullptr);
    ~ShareTargetViewModel() override;

    QVariantList rows() const;
    QString query() const { return query_; }
    QString emptyText() const;
    QVariantList people() const;
    bool searching() const { return searching_; }
    bool showConversationsHeader() const;
    bool showPeopleHeader() const;
    bool busy() const { return busy_; }
    QString previewKind() const { return handoff_.kind; }
    QString previewTitle() const { return handoff_.title; }
    QString previewDetail() const { return handoff_.detail; }
    QStringList previewImages() const { return handoff_.imageUrls; }
    bool canShare() const { return !handoff_.chatArguments.isEmpty(); }
    const SharedHandoff& handoff() const { return handoff_; }

    Q_INVOKABLE void setQuery(const QString& text);
    // Opens the conversation with the shared content; once.
    Q_INVOKABLE void pick(const QString& chatId);
    // A user found on the server: stored as a contact, their conversation (the server's)
    // opened with the content; once.
    Q_INVOKABLE void pickUser(int resultIndex);

Q_SIGNALS:
    void changed();

private:
    QString trimmedQuery() const { return query_.trimmed().toLower(); }
    void openChat(const ChatToOpen& target);
    // A picture is measured as it will be sent: compressed first, behind "Preparing image...".
    static QCoro::Task<> prepareImageThenOpen(QPointer<ShareTargetViewModel> self, ChatToOpen target);
    static QCoro::Task<> searchUsers(QPointer<ShareTargetViewModel> self, QString text, int generation);
    static QCoro::Task<> openUserChat(QPointer<ShareTargetViewModel> self, QJsonObject person);

    // The name a conversation opens under: a group's name or "Group Chat", a person's
    // name, else "@" + username, else "Chat".
    QString openName(const chat::Chat& chat, const QString& label) const;

    ShareTargetActions actions_;
    forward_pick_list::RowViews* views_ = nullptr;
    SharedHandoff handoff_;
    std::optional<QString> owner_;
    std::vector<std::pair<chat::Chat, QString>> chats_;
    QString query_;
    bool picked_ = false;
    bool busy_ = false;
    bool imagePrepared_ = false;
    QList<QJsonObject> results_;
    bool searching_ = false;
    int generation_ = 0;
    core::TimerHandle debounce_;
};

}  // namespace velm::app
