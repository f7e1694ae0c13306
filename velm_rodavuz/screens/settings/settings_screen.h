#pragma once

#include "core/provider_scope.h"
#include "core/providers.h"
#include "velm_chat/database/tables/message_retention_table.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::login {
struct User;
}

namespace velm::app {

class BlockedUsersBackend;
class ChatMultiSelectSheet;
struct ForwardSheetServices;
class DialogService;
class HideNoteToSelfNotifier;
class LinkTrackingInfo;
class Navigator;
class OutgoingBubblePresetNotifier;
class ProfileEditBackend;
class RefreshingUserAvatar;
class SettingsBackend;
class SnackBarHost;
class ThemeNotifier;

// What the settings page works through: the theme, the UI host, the account's services and
// the signed-in user; each UI service is asked for when it is used.
struct SettingsHost {
    std::function<ThemeNotifier&()> theme;
    std::function<SnackBarHost&()> snackBars;
    std::function<DialogService&()> dialogs;
    std::function<Navigator&()> navigator;
    std::function<std::shared_ptr<SettingsBackend>()> backend;
    std::function<std::optional<login::User>()> currentUser;
    // The blocked users page's backend; the chat library's when empty.
    std::function<std::shared_ptr<BlockedUsersBackend>()> blockedUsers = {};
    // The profile editor's backend; the chat library's when empty.
    std::function<std::shared_ptr<ProfileEditBackend>()> profileEdit = {};
    // The chats the pickers list; the session's when empty.
    std::function<ForwardSheetServices()> chatPickerServices = {};
};

// The settings page: the profile card and the Privacy, Appearance, Storage, Support and
// Account sections, filtered by the search field; the rows' dialogs and toggles, sign-out,
// account deletion and the clearing of all conversations.
class SettingsScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(int themeMode READ themeMode NOTIFY themeChanged)
    Q_PROPERTY(QString themeLabel READ themeLabel NOTIFY themeChanged)
    Q_PROPERTY(QStringList themeChoices READ themeChoices CONSTANT)
    Q_PROPERTY(QVariantList sections READ sections NOTIFY sectionsChanged)
    Q_PROPERTY(bool searching READ searching NOTIFY sectionsChanged)
    Q_PROPERTY(QString searchText READ searchText NOTIFY sectionsChanged)
    Q_PROPERTY(bool showProfileCard READ showProfileCard NOTIFY sectionsChanged)
    Q_PROPERTY(QString noMatchText READ noMatchText NOTIFY sectionsChanged)
    Q_PROPERTY(QString profileName READ profileName NOTIFY sectionsChanged)
    Q_PROPERTY(QString profileHandle READ profileHandle NOTIFY sectionsChanged)
    Q_PROPERTY(QString profileUserId READ profileUserId NOTIFY sectionsChanged)
    Q_PROPERTY(QObject* profileAvatar READ profileAvatar CONSTANT)
    Q_PROPERTY(QString profileInitial READ profileInitial NOTIFY sectionsChanged)
    Q_PROPERTY(QString profileAvatarBackground READ profileAvatarBackground NOTIFY sectionsChanged)
    Q_PROPERTY(QString profileAvatarForeground READ profileAvatarForeground NOTIFY sectionsChanged)
    Q_PROPERTY(bool hideNotes READ hideNotes NOTIFY sectionsChanged)
    Q_PROPERTY(int autoDownloadIndex READ autoDownloadIndex NOTIFY sectionsChanged)
    Q_PROPERTY(QString busyText READ busyText NOTIFY busyChanged)
    Q_PROPERTY(QString confirmWord READ confirmWord NOTIFY confirmWordChanged)
    Q_PROPERTY(QStringList bubblePresets READ bubblePresets CONSTANT)
    Q_PROPERTY(QString bubblePreset READ bubblePreset NOTIFY sectionsChanged)
    Q_PROPERTY(QString excludedText READ excludedText NOTIFY excludedChanged)
    Q_PROPERTY(QObject* chatPicker READ chatPickerObject CONSTANT)

public:
    // The confirmation words of clearing or deleting all conversations.
    static const QStringList& confirmationWords();

    SettingsScreen(core::ProviderScope& scope, SettingsHost host, QObject* parent = nullptr);
    ~SettingsScreen() override;

    int themeMode() const;
    QString themeLabel() const;
    // The theme dialog's rows in order: "System Default", "Light", "Dark".
    QStringList themeChoices() const;
    // The dialog's row at this index was chosen; others are ignored.
    Q_INVOKABLE void chooseTheme(int index);

    // Each section: {"title", "infoButton", "rows": [{"id", "icon", "title", "subtitle",
    // "subtitleAccent", "danger", "toggle"}]}; the search results while a query is typed.
    QVariantList sections() const;
    bool searching() const { return searching_; }
    QString searchText() const { return searchText_; }
    bool showProfileCard() const;
    // "No settings match "…"" when a query left nothing, else empty.
    QString noMatchText() const;
    QString profileName() const;
    QString profileHandle() const;
    QString profileUserId() const;
    // The signed-in user's picture, reloaded when it changes.
    QObject* profileAvatar() const;
    QString profileInitial() const;
    QString profileAvatarBackground() const;
    QString profileAvatarForeground() const;
    bool hideNotes() const;
    int autoDownloadIndex() const { return autoDownloadIndex_; }
    QString busyText() const { return busyText_; }
    QString confirmWord() const { return confirmWord_; }
    QStringList bubblePresets() const;
    QString bubblePreset() const;

    Q_INVOKABLE void setSearching(bool searching);
    Q_INVOKABLE void setSearchText(const QString& text);
    // A row was tapped.
    Q_INVOKABLE void activate(const QString& rowId);
    Q_INVOKABLE void showLinkTrackerInfo();
    Q_INVOKABLE void setHideNotes(bool hidden);
    // The auto-download dialog's "Save" with the row at this index (0: Wi-Fi only).
    Q_INVOKABLE void saveAutoDownload(int index);
    Q_INVOKABLE void applyBubblePreset(const QString& name);
    Q_INVOKABLE static QString bubbleLabel(const QString& name);
    // The swatch's fill for this preset in the given theme; empty for the theme's own.
    Q_INVOKABLE static QString bubbleColor(const QString& name, bool dark);
    Q_INVOKABLE static QString seenDotColor(const QString& name);
    Q_INVOKABLE static bool deleteConfirmed(const QString& typed) { return typed == QStringLiteral("DELETE"); }
    Q_INVOKABLE bool wordConfirmed(const QString& typed) const;
    // Picks a new confirmation word for the dialog that opens.
    Q_INVOKABLE void pickConfirmWord();
    Q_INVOKABLE void deleteAccount();
    // kept: the ClearCategory indexes to keep; excluded chats come from the exclusion sheet.
    Q_INVOKABLE void clearAllMessages(const QVariantList& kept);
    Q_INVOKABLE void deleteAllChats();
    Q_INVOKABLE void excludeChats();
    // "None — applies to all chats" or the count + " chat(s) excluded".
    QString excludedText() const;
    const QStringList& excludedChats() const { return excludedChats_; }
    ChatMultiSelectSheet& chatPicker() { return *chatPicker_; }
    QObject* chatPickerObject() const;

    QCoro::Task<> showSignOutDialog();
    QCoro::Task<> performAccountDeletion();
    QCoro::Task<> performClearAllMessages(QList<int> kept);
    QCoro::Task<> performDeleteAllChats();
    QCoro::Task<> openSupportChat();
    QCoro::Task<> showLinkTrackerDialog(bool sending);
    QCoro::Task<> showAboutDialog();
    QCoro::Task<> saveAutoDownloadChoice(int index);
    QCoro::Task<> pickExcludedChats();

Q_SIGNALS:
    void themeChanged();
    void sectionsChanged();
    void busyChanged();
    void confirmWordChanged();
    void excludedChanged();
    // The page opens its own dialogs.
    void themeDialogRequested();
    void autoDownloadDialogRequested();
    void bubbleDialogRequested();
    void clearAllDialogRequested();
    void deleteAccountDialogRequested();

private:
    QCoro::Task<> signOutSequence(std::optional<QString> userId, std::optional<bool> onlyCopy);
    // Ends the progress of a bulk clear or delete with "done" (%1: the count) or "failed" + the error.
    QCoro::Task<> finishBulkChange(QCoro::Task<int> work, QString done, QString failed);
    void setBusy(const QString& text);
    void run(QCoro::Task<> task, const char* label);
    void popToFirst();
    QString autoDownloadSubtitle() const;
    // "Default rule on — " + the app-wide rule's summary, or none.
    std::optional<QString> retentionSummary() const;

    core::ProviderScope& scope_;
    SettingsHost host_;
    ScreenScope screen_;
    bool searching_ = false;
    QString searchText_;
    QString query_;
    int autoDownloadIndex_ = 0;
    QString busyText_;
    QString confirmWord_;
    QStringList excludedChats_;
    bool signingOut_ = false;
    bool deleting_ = false;
    std::shared_ptr<HideNoteToSelfNotifier> hideNotes_;
    std::shared_ptr<OutgoingBubblePresetNotifier> bubble_;
    std::unique_ptr<RefreshingUserAvatar> profileAvatar_;
    // The link-tracking information the dialog open shows.
    std::unique_ptr<LinkTrackingInfo> trackingInfo_;
    ChatMultiSelectSheet* chatPicker_;
    core::Subscription<core::StreamElement<std::optional<chat::MessageRetentionRow>>> globalRule_;
};

// Gives the shell its "SettingsScreen" page and the pages it opens: "BlockedUsersScreen",
// "AutoDeleteRulesScreen", "LogsScreen" and "ProfileEditScreen".
void defineSettingsSection(core::ProviderScope& scope, SettingsHost host);

}  // namespace velm::app
