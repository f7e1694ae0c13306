#pragma once

#include "velm_chat/services/friendship/block_service.h"
#include "velm_rodavuz/screens/chat/chat_safety_services.h"
#include "velm_rodavuz/screens/contact_info/profile_media_tabs.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>
#include <QRectF>
#include <QColor>
#include <QString>
#include <QUrl>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class BlockScopeChoice;
class ReportDialog;

class DialogService;
class Navigator;
class NicknameDialogModel;
class SnackBarHost;
class UserAvatarState;

// The contact's stored row, as the header names it.
struct ContactRow {
    std::optional<QString> displayName;
    std::optional<QString> username;
    std::optional<QString> nickname;
};

// What the contact page reads and asks: this device's database and files, the block and
// the avatar on the backend.
struct ContactInfoServices {
    std::function<QCoro::Task<std::optional<chat::BlockScope>>(QString userId)> blockScope;
    std::function<QCoro::Task<bool>(QString userId, chat::BlockScope scope)> blockUser;
    std::function<QCoro::Task<bool>(QString userId)> unblockUser;
    std::function<std::optional<QString>(const QString& userId)> cachedAvatarPath;
    std::function<QCoro::Task<std::optional<QString>>(QString userId)> avatarUrl;
    std::function<std::optional<ContactRow>(const QString& userId)> userRow;
    std::function<std::optional<QString>()> currentUserId;
    // The media lists, read off the UI thread; throws when the database cannot be read.
    std::function<QCoro::Task<profile_media::Lists>(QString conversationId, std::optional<QString> ownId)> loadMedia;
    std::function<bool(const QString& path)> fileExists;
    // The report: who sends it, the support account it goes to and the façade that sends it.
    std::function<std::optional<ChatSafetyServices::Reporter>()> reporter;
    std::function<QCoro::Task<std::optional<QString>>()> supportUserId;
    std::function<std::shared_ptr<chat::MessagingFacade>()> messaging;
    // The tabs' reading, deleting and sharing; loadMedia above is theirs.
    ProfileMediaServices media;
};
ContactInfoServices withDefaultContactInfo(ContactInfoServices services);

// The details page of the other person of a direct chat: the picture and name (with the
// nickname), the actions (call, starred messages, block or unblock, report) and the chat's
// images, videos, documents and links. It ends with a message to show in the chat, or none.
class ContactInfoScreen final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString contactName READ contactName CONSTANT)
    Q_PROPERTY(QString shownName READ shownName NOTIFY changed)
    Q_PROPERTY(QString secondLine READ secondLine NOTIFY changed)
    Q_PROPERTY(QString nicknameTip READ nicknameTip NOTIFY changed)
    Q_PROPERTY(QObject* avatar READ avatar CONSTANT)
    Q_PROPERTY(QString initial READ initial CONSTANT)
    Q_PROPERTY(QColor avatarBackground READ avatarBackground CONSTANT)
    Q_PROPERTY(QColor avatarForeground READ avatarForeground CONSTANT)
    Q_PROPERTY(bool showCall READ showCall NOTIFY changed)
    Q_PROPERTY(bool showStarred READ showStarred CONSTANT)
    Q_PROPERTY(bool blocked READ blocked NOTIFY changed)
    // The images, videos, documents and links tabs (ProfileMediaTabs).
    Q_PROPERTY(QObject* media READ mediaObject CONSTANT)
    Q_PROPERTY(QObject* nicknameDialog READ nicknameDialog NOTIFY changed)

public:
    struct Host {
        std::function<Navigator&()> navigator;
        std::function<SnackBarHost&()> snackBars;
        std::function<DialogService&()> dialogs;
        // Closes the page, with the message to show in the chat or none.
        std::function<void(const std::optional<QString>& messageId)> finish;
        // The conversation's starred messages; its jump gives the message to show.
        std::function<void(std::function<void(const QString& messageId)> jump)> openStarred;
        // The voice call, where the program has one.
        std::function<void(const QString& contactId, const QString& contactName, const QString& conversationId,
                           const std::optional<QString>& avatarReference)>
            call;
        // The forward flow for a message of the tabs or the gallery.
        std::function<void(const chat::Message& message, const std::optional<QString>& imagePath)> forward;
    };

    ContactInfoScreen(Host host, QString contactId, QString contactName, QString conversationId,
                      ContactInfoServices services = {}, QObject* parent = nullptr);
    ~ContactInfoScreen() override;

    // After the first frame: the block status, the media and the avatar, each on its own.
    void start();
    QCoro::Task<> checkBlockStatus();
    QCoro::Task<> loadAvatarPath();
    void loadAllMedia();

    QString contactName() const { return contactName_; }
    QString shownName() const;
    QString secondLine() const;
    QString nicknameTip() const;
    QObject* avatar() const;
    QString initial() const;
    QColor avatarBackground() const;
    QColor avatarForeground() const;
    bool showCall() const;
    bool showStarred() const { return !conversationId_.isEmpty(); }
    bool blocked() const { return blockScope_.has_value(); }
    std::optional<chat::BlockScope> blockScope() const { return blockScope_; }
    std::optional<QString> avatarReference() const { return avatarReference_; }
    QObject* nicknameDialog() const;
    QObject* mediaObject() const;
    ProfileMediaTabs& media() const { return *media_; }
    const profile_media::Lists& lists() const { return media_->lists(); }

    // From where the small picture is drawn (window coordinates; empty: no flight).
    Q_INVOKABLE void openAvatarFullScreen(const QRectF& from = QRectF());
    Q_INVOKABLE void openNicknameDialog();
    Q_INVOKABLE void closeNicknameDialog();
    Q_INVOKABLE void openStarredMessages();
    Q_INVOKABLE void goToMessage(const QString& messageId);
    Q_INVOKABLE void toggleBlock();
    Q_INVOKABLE void showReportDialog();
    Q_INVOKABLE void startVoiceCall();

    QCoro::Task<> toggleBlockSteps();
    QCoro::Task<> reportSteps();

Q_SIGNALS:
    void changed();

private:
    void snack(const QString& text, qint64 ms, int tone);

    Host host_;
    QString contactId_;
    QString contactName_;
    QString conversationId_;
    ContactInfoServices services_;
    ScreenScope screen_;
    std::optional<chat::BlockScope> blockScope_;
    std::optional<QString> avatarReference_;
    std::optional<ContactRow> row_;
    std::unique_ptr<ProfileMediaTabs> media_;
    std::unique_ptr<UserAvatarState> avatar_;
    // The block dialog's selector, kept while the dialog is open.
    std::unique_ptr<BlockScopeChoice> scopeChoice_;
    // The report dialog's reason and details, kept while it is open.
    std::unique_ptr<ReportDialog> reportChoice_;
    NicknameDialogModel* nicknameDialog_ = nullptr;
    QMetaObject::Connection nicknameWatch_;
};

}  // namespace velm::app
