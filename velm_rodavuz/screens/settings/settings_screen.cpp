#include "velm_rodavuz/screens/settings/settings_screen.h"

#include "velm_rodavuz/screens/settings/link_tracking_info.h"

#include "core/async.h"
#include "platform/package_info.h"
#include "velm_chat/models/chat_selection.h"
#include "velm_chat/models/clear_filter.h"
#include "velm_chat/services/transfer/media_auto_download_prefs.h"
#include "velm_login/models/user.h"
#include "velm_rodavuz/providers/hide_note_to_self.h"
#include "velm_rodavuz/providers/retention_provider.h"
#include "velm_rodavuz/screens/auth/encryption_setup_backend.h"
#include "velm_rodavuz/screens/auth/signed_out_device.h"
#include "velm_rodavuz/screens/chat/chat_multi_select_sheet.h"
#include "velm_rodavuz/screens/contacts/chat_opener.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/screens/settings/auto_delete_rules_screen.h"
#include "velm_rodavuz/screens/settings/blocked_users_screen.h"
#include "velm_rodavuz/screens/settings/logs_screen.h"
#include "velm_rodavuz/screens/settings/profile_edit_screen.h"
#include "velm_rodavuz/screens/settings/retention_texts.h"
#include "velm_rodavuz/screens/settings/settings_backend.h"
#include "velm_rodavuz/screens/settings/settings_catalog.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/outgoing_bubble_presets.h"
#include "velm_rodavuz/theme/theme_notifier.h"
#include "velm_rodavuz/utils/link_tracker_preferences.h"
#include "velm_rodavuz/utils/url_tracker_stripper.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/colorful_avatar.h"
#include "velm_rodavuz/widgets/user_avatar.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QPointer>
#include <QRandomGenerator>

#include <iterator>
#include <stdexcept>

namespace velm::app {

namespace {

const QUrl kSettingsView(QStringLiteral("qrc:/velm/qml/settings/SettingsScreen.qml"));
const QUrl kBlockedUsersView(QStringLiteral("qrc:/velm/qml/settings/BlockedUsersScreen.qml"));
const QUrl kProfileEditView(QStringLiteral("qrc:/velm/qml/settings/ProfileEditScreen.qml"));
constexpr double kProfileCardAvatarRadius = 30;
constexpr ThemeMode kChoices[] = {ThemeMode::system, ThemeMode::light, ThemeMode::dark};

const QString kSignOut = QStringLiteral("Sign Out");
const QString kCancel = QStringLiteral("Cancel");
const QString kP1 = QStringLiteral(
    "Signing out removes this device from your account and deletes its copy of your encryption key.");
const QString kP2 = QStringLiteral("Your other devices are not affected, and you can add this one again from any of them.");
const QString kP3 = QStringLiteral(
    "No other device is set up on your account, so this is the only copy. To use velm again you would have to start "
    "with a new key, and messages sent to you before that will no longer open.");
const QString kP4 = QStringLiteral("Your chats already on this device stay where they are.");
// When the devices could not be counted: neither "others hold it" nor "the only copy" is known.
const QString kUncounted = QStringLiteral(
    "velm could not reach the server to check your other devices. If no other device is set up on your account, this "
    "is the only copy: to use velm again you would have to start with a new key, and messages sent to you before that "
    "will no longer open.");

// A failure this page raises itself; its text reads "Exception: " + the message.
struct FlowFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

QString failureText() {
    try {
        throw;
    } catch (const FlowFailure& e) {
        return QStringLiteral("Exception: ") + QString::fromUtf8(e.what());
    } catch (...) {
        return core::currentExceptionText();
    }
}

// The reason a 2xx answer other than 200 gives: its JSON object's "error".
QString refusalReason(const QJsonValue& data) {
    if (!data.isObject()) return QStringLiteral("Unknown error");
    const QJsonValue error = data.toObject().value(QStringLiteral("error"));
    return error.isString() ? error.toString() : QStringLiteral("Account deletion failed");
}

QString callError(const DeleteAccountAnswer& answer) {
    QString text = QStringLiteral("FunctionException(status: ") + QString::number(answer.status);
    if (answer.data.isObject() && answer.data.toObject().value(QStringLiteral("error")).isString())
        text += QStringLiteral(", error: ") + answer.data.toObject().value(QStringLiteral("error")).toString();
    return text + QLatin1Char(')');
}

QString linkTrackerLabel(LinkTrackerPreference preference) {
    switch (preference) {
    case LinkTrackerPreference::ask: return QStringLiteral("Ask each time");
    case LinkTrackerPreference::strip: return QStringLiteral("Always strip");
    case LinkTrackerPreference::keep: return QStringLiteral("Always keep");
    }
    return {};
}

QVariantMap rowMap(const SettingItem& row, const QString& shownSubtitle, bool accent) {
    return QVariantMap{{"id", row.id},           {"icon", row.icon},         {"title", row.title},
                       {"subtitle", shownSubtitle}, {"subtitleAccent", accent}, {"danger", row.danger},
                       {"toggle", row.toggle}};
}

// A dialog with only a "Close" button: nothing follows its answer.
QCoro::Task<> askOnly(DialogService* dialogs, DialogRequest request) { co_await dialogs->ask(std::move(request)); }

// Clears the account's encryption keys on this device; answers why it could not, or an empty text.
QCoro::Task<QString> clearDeviceKeys(std::shared_ptr<EncryptionSetupBackend> device, QString userId,
                                     std::vector<chat::KeyedConversation> conversations) {
    QString error;
    try {
        co_await device->clearKeys(userId, std::move(conversations));
    } catch (...) {
        error = core::currentExceptionText();
        if (error.isEmpty()) error = QStringLiteral("unknown error");
    }
    co_return error;
}

}  // namespace

const QStringList& SettingsScreen::confirmationWords() {
    static const QStringList words{"ERASE", "REMOVE", "PURGE", "WIPE",  "VANISH", "EMPTY",   "CLEAR", "FLUSH",
                                   "SWEEP", "CLEAN",  "BURN",  "SHRED", "DESTROY", "ABOLISH", "ANNUL"};
    return words;
}

SettingsScreen::SettingsScreen(core::ProviderScope& scope, SettingsHost host, QObject* parent)
    : QObject(parent),
      scope_(scope),
      host_(std::move(host)),
      chatPicker_(new ChatMultiSelectSheet(host_.chatPickerServices ? host_.chatPickerServices() : ForwardSheetServices{},
                                           this)) {
    ThemeNotifier& theme = host_.theme();
    screen_.keep(connect(&theme, &ThemeNotifier::modeChanged, this, &SettingsScreen::themeChanged));
    screen_.keep(connect(&theme, &ThemeNotifier::modeChanged, this, &SettingsScreen::sectionsChanged));
    hideNotes_ = scope_.read(hideNoteToSelfProvider);
    globalRule_ = scope_.listen(globalRetentionRuleProvider);
    globalRule_.onChange([this]() { Q_EMIT sectionsChanged(); });
    bubble_ = scope_.read(outgoingBubblePresetNotifierProvider);
    screen_.keep(connect(hideNotes_.get(), &core::NotifierBase::stateChanged, this, &SettingsScreen::sectionsChanged));
    screen_.keep(connect(bubble_.get(), &core::NotifierBase::stateChanged, this, &SettingsScreen::sectionsChanged));
    autoDownloadIndex_ = chat::MediaAutoDownloadPrefs::read() == chat::MediaAutoDownloadNetwork::wifiAndMobile ? 1 : 0;
    pickConfirmWord();
    profileAvatar_ = std::make_unique<RefreshingUserAvatar>(scope_);
    const std::optional<login::User> user = host_.currentUser ? host_.currentUser() : std::nullopt;
    if (user) profileAvatar_->show(user->id, user->username, kProfileCardAvatarRadius);
}

SettingsScreen::~SettingsScreen() { screen_.close(); }

int SettingsScreen::themeMode() const { return host_.theme().modeIndex(); }

QString SettingsScreen::themeLabel() const { return host_.theme().modeLabel(); }

QStringList SettingsScreen::themeChoices() const {
    QStringList out;
    for (ThemeMode mode : kChoices) out << themeModeLabel(mode);
    return out;
}

void SettingsScreen::chooseTheme(int index) {
    if (index < 0 || index >= int(std::size(kChoices))) return;
    try {
        host_.theme().setThemeMode(kChoices[index]);
    } catch (...) {
        // The theme has changed for this run; only remembering it failed.
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("SETTINGS: could not store the theme: ") + error);
        if (host_.snackBars) host_.snackBars().show(QStringLiteral("Could not save the theme: ") + error, 4000);
    }
}

QString SettingsScreen::autoDownloadSubtitle() const {
    return autoDownloadIndex_ == 1 ? QStringLiteral("Wi\u2011Fi and mobile data")
                                   : QStringLiteral("Wi\u2011Fi and Ethernet only (default)");
}

std::optional<QString> SettingsScreen::retentionSummary() const {
    // Loading, failed or absent all read as no rule.
    const auto value = globalRule_.value();
    if (!value.hasValue() || !value.value() || value.value()->cutoffDays <= 0) return std::nullopt;
    try {
        return QStringLiteral("Default rule on \u2014 ") + retention_texts::retentionRuleSummary(*value.value());
    } catch (...) {
        return std::nullopt;
    }
}

QVariantList SettingsScreen::sections() const {
    SettingsValues values{themeLabel(), OutgoingBubblePresets::labelFor(bubblePreset())};
    std::vector<SettingsSection> all = collectAllSettings(values);
    if (searching_ && !query_.isEmpty()) all = searchSettings(all, query_);
    QVariantList out;
    for (const SettingsSection& section : all) {
        QVariantList rows;
        for (const SettingItem& row : section.items) {
            QString shown = row.subtitle;
            if (row.id == QLatin1String("autoDownload")) shown = autoDownloadSubtitle();
            bool accent = false;
            if (row.id == QLatin1String("autoDelete")) {
                if (const std::optional<QString> summary = retentionSummary()) {
                    shown = *summary;
                    accent = true;
                }
            }
            rows << rowMap(row, shown, accent);
        }
        out << QVariantMap{{"title", section.title}, {"infoButton", section.infoButton}, {"rows", rows}};
    }
    return out;
}

bool SettingsScreen::showProfileCard() const { return !(searching_ && !query_.isEmpty()); }

QString SettingsScreen::noMatchText() const {
    if (!searching_ || query_.isEmpty() || !sections().isEmpty()) return {};
    return QStringLiteral("No settings match \"") + searchText_ + QLatin1Char('"');
}

QString SettingsScreen::profileName() const {
    const std::optional<login::User> user = host_.currentUser ? host_.currentUser() : std::nullopt;
    if (!user) return QStringLiteral("Unknown User");
    if (!user->name.isEmpty()) return user->name;
    if (!user->username.isEmpty()) return user->username;
    return QStringLiteral("Unknown User");
}

QString SettingsScreen::profileHandle() const {
    const std::optional<login::User> user = host_.currentUser ? host_.currentUser() : std::nullopt;
    return QStringLiteral("@") + (user && !user->username.isEmpty() ? user->username : QStringLiteral("unknown"));
}

QString SettingsScreen::profileUserId() const {
    const std::optional<login::User> user = host_.currentUser ? host_.currentUser() : std::nullopt;
    return user ? user->id : QString();
}

QObject* SettingsScreen::profileAvatar() const { return profileAvatar_.get(); }

QObject* SettingsScreen::chatPickerObject() const { return chatPicker_; }

QString SettingsScreen::profileInitial() const { return colorful_avatar::initialFor(profileName()); }

QString SettingsScreen::profileAvatarBackground() const {
    return colorful_avatar::schemeFor(profileUserId()).background.name();
}

QString SettingsScreen::profileAvatarForeground() const {
    return colorful_avatar::schemeFor(profileUserId()).foreground.name();
}

bool SettingsScreen::hideNotes() const { return hideNotes_->state(); }

QStringList SettingsScreen::bubblePresets() const { return OutgoingBubblePresets::names(); }

QString SettingsScreen::bubblePreset() const { return bubble_->state().value_or(QStringLiteral("default")); }

QString SettingsScreen::bubbleLabel(const QString& name) { return OutgoingBubblePresets::labelFor(name); }

QString SettingsScreen::bubbleColor(const QString& name, bool dark) {
    const auto pair = OutgoingBubblePresets::pair(name, dark);
    return pair ? pair->background.name(QColor::HexArgb) : QString();
}

QString SettingsScreen::seenDotColor(const QString& name) {
    const std::optional<QString> preset = name == QLatin1String("default") ? std::nullopt : std::optional<QString>(name);
    return OutgoingBubblePresets::seenDotColor(preset).name(QColor::HexArgb);
}

void SettingsScreen::applyBubblePreset(const QString& name) {
    bubble_->setPreset(name == QLatin1String("default") ? std::nullopt : std::optional<QString>(name));
}

void SettingsScreen::setSearching(bool searching) {
    if (searching == searching_) return;
    searching_ = searching;
    if (!searching) {
        searchText_.clear();
        query_.clear();
    }
    Q_EMIT sectionsChanged();
}

void SettingsScreen::setSearchText(const QString& text) {
    const bool textChanged = text != searchText_;
    searchText_ = text;
    const QString query = settingsQuery(text);
    if (query == query_ && !textChanged) return;
    query_ = query;
    Q_EMIT sectionsChanged();
}

void SettingsScreen::run(QCoro::Task<> task, const char* label) { core::start(std::move(task), QString::fromLatin1(label)); }

void SettingsScreen::activate(const QString& rowId) {
    Navigator* navigator = host_.navigator ? &host_.navigator() : nullptr;
    if (rowId == QLatin1String("theme")) {
        Q_EMIT themeDialogRequested();
    } else if (rowId == QLatin1String("linkSender")) {
        run(showLinkTrackerDialog(true), "settings link-tracker dialog");
    } else if (rowId == QLatin1String("linkRecipient")) {
        run(showLinkTrackerDialog(false), "settings link-tracker dialog");
    } else if (rowId == QLatin1String("hideNotes")) {
        setHideNotes(!hideNotes());
    } else if (rowId == QLatin1String("autoDownload")) {
        autoDownloadIndex_ = chat::MediaAutoDownloadPrefs::read() == chat::MediaAutoDownloadNetwork::wifiAndMobile ? 1 : 0;
        Q_EMIT sectionsChanged();
        Q_EMIT autoDownloadDialogRequested();
    } else if (rowId == QLatin1String("bubbleColor")) {
        Q_EMIT bubbleDialogRequested();
    } else if (rowId == QLatin1String("clearAll")) {
        excludedChats_.clear();
        Q_EMIT excludedChanged();
        Q_EMIT clearAllDialogRequested();
    } else if (rowId == QLatin1String("about")) {
        run(showAboutDialog(), "settings about dialog");
    } else if (rowId == QLatin1String("support")) {
        run(openSupportChat(), "settings support chat");
    } else if (rowId == QLatin1String("signOut")) {
        run(showSignOutDialog(), "settings sign-out");
    } else if (rowId == QLatin1String("deleteAccount")) {
        Q_EMIT deleteAccountDialogRequested();
    } else if (navigator) {
        static const QMap<QString, QString> pages{{"blocked", "BlockedUsersScreen"},
                                                  {"autoDelete", "AutoDeleteRulesScreen"},
                                                  {"logs", "LogsScreen"},
                                                  {"linkedDevices", "LinkedDevicesScreen"},
                                                  {"profile", "ProfileEditScreen"}};
        const auto page = pages.find(rowId);
        if (page != pages.end()) navigator->push(page.value());
    }
}

void SettingsScreen::setHideNotes(bool hidden) { hideNotes_->setHidden(hidden); }

QCoro::Task<> SettingsScreen::showLinkTrackerDialog(bool sending) {
    auto guard = screen_.guard();
    DialogRequest request;
    request.title = sending ? QStringLiteral("When I send links with trackers") : QStringLiteral("When I open links with trackers");
    request.message = sending ? QStringLiteral("Choose how to handle links that contain tracking parameters (e.g. utm_*, "
                                               "fbclid) when you send them.")
                              : QStringLiteral("Choose how to handle links that contain tracking parameters when you open "
                                               "them.");
    request.actions = QStringList{QStringLiteral("Ask"), QStringLiteral("Always strip"), QStringLiteral("Always keep")};
    const std::optional<QString> answer = co_await host_.dialogs().ask(request);
    if (!answer) co_return;
    LinkTrackerPreference choice = LinkTrackerPreference::ask;
    if (*answer == QLatin1String("Always strip")) choice = LinkTrackerPreference::strip;
    if (*answer == QLatin1String("Always keep")) choice = LinkTrackerPreference::keep;
    // Stored even when the page has closed meanwhile; only the snack bar needs it.
    std::function<SnackBarHost&()> snackBars;
    if (guard.alive()) snackBars = host_.snackBars;
    if (sending) {
        co_await LinkTrackerPreferences::setSenderPreference(choice);
    } else {
        co_await LinkTrackerPreferences::setRecipientPreference(choice);
    }
    if (!guard.alive() || !snackBars) co_return;
    snackBars().show(QStringLiteral("Saved: ") + linkTrackerLabel(choice), 2000);
}

void SettingsScreen::showLinkTrackerInfo() {
    // The groups are read as the button is pressed.
    trackingInfo_ = std::make_unique<LinkTrackingInfo>(getTrackingParamsGroupedForDisplay());
    DialogRequest request;
    request.title = QStringLiteral("Link tracking & privacy");
    request.message = trackingInfo_->plainText();
    request.actions = QStringList{QStringLiteral("Close")};
    request.kind = QStringLiteral("link_tracking_info");
    request.content = trackingInfo_.get();
    run(askOnly(&host_.dialogs(), std::move(request)), "settings link-tracking information");
}

QCoro::Task<> SettingsScreen::showAboutDialog() {
    DialogRequest request;
    request.title = QStringLiteral("About");
    // The version and build number the program was built with.
    QString version = QStringLiteral("\u2026");
    try {
        const platform::PackageInfo info = platform::packageInfo();
        version = info.version;
        if (!info.buildNumber.isEmpty()) version += QStringLiteral(" (") + info.buildNumber + QLatin1Char(')');
    } catch (...) {
        Logger::warning(QStringLiteral("SETTINGS: no package information: ") + core::currentExceptionText());
    }
    // The "about" dialog draws the product name over its paragraphs, the version's in grey.
    request.kind = QStringLiteral("about");
    request.message = QStringLiteral("Secure messaging for school communities.\n\nVersion ") + version +
                      QStringLiteral("\n\nContact: support@velm.example\nMade by the velm team.");
    request.actions = QStringList{QStringLiteral("Close")};
    co_await askOnly(&host_.dialogs(), std::move(request));
}

void SettingsScreen::saveAutoDownload(int index) { run(saveAutoDownloadChoice(index), "settings auto-download"); }

QCoro::Task<> SettingsScreen::saveAutoDownloadChoice(int index) {
    auto guard = screen_.guard();
    const auto network = index == 1 ? chat::MediaAutoDownloadNetwork::wifiAndMobile : chat::MediaAutoDownloadNetwork::wifiOnly;
    try {
        chat::MediaAutoDownloadPrefs::write(network);
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("SETTINGS: could not store the auto-download network: ") + error);
        host_.snackBars().show(QStringLiteral("Could not save the setting: ") + error, 4000);
        co_return;
    }
    std::shared_ptr<SettingsBackend> backend = host_.backend();
    try {
        co_await backend->resumeDeferredAutoDownloads();
    } catch (...) {
        // The setting stays saved; the sweep runs again with the next start.
    }
    if (!guard.alive()) co_return;
    autoDownloadIndex_ = chat::MediaAutoDownloadPrefs::read() == chat::MediaAutoDownloadNetwork::wifiAndMobile ? 1 : 0;
    Q_EMIT sectionsChanged();
}

void SettingsScreen::setBusy(const QString& text) {
    if (busyText_ == text) return;
    busyText_ = text;
    Q_EMIT busyChanged();
}

void SettingsScreen::popToFirst() {
    if (!host_.navigator) return;
    Navigator& navigator = host_.navigator();
    navigator.popUntil([&navigator](const Route& route) { return route.handle == navigator.routes().front().handle; });
}

QCoro::Task<> SettingsScreen::showSignOutDialog() {
    if (signingOut_) co_return;
    auto guard = screen_.guard();
    std::shared_ptr<SettingsBackend> backend = host_.backend();
    const std::optional<QString> userId = backend->currentUserId();
    std::optional<int> others;
    if (userId) {
        bool failed = false;
        QString error;
        try {
            others = co_await backend->countOtherDevices(*userId);
        } catch (...) {
            failed = true;
            error = core::currentExceptionText();
        }
        if (failed) Logger::warning(QStringLiteral("SIGNOUT: could not count the account devices: ") + error);
    }
    if (!guard.alive()) co_return;
    const QString middle = !others ? kUncounted : *others > 0 ? kP2 : kP3;
    DialogRequest request{kSignOut, kP1 + QStringLiteral("\n\n") + middle + QStringLiteral("\n\n") + kP4,
                          QStringList{kCancel, kSignOut}, true};
    const std::optional<QString> answer = co_await host_.dialogs().ask(request);
    if (!guard.alive() || answer != kSignOut || signingOut_) co_return;
    // Whether the wipe below destroys the key's only copy; none when the registry could not say.
    std::optional<bool> onlyCopy;
    if (others) onlyCopy = *others == 0;
    co_await signOutSequence(userId, onlyCopy);
}

QCoro::Task<> SettingsScreen::signOutSequence(std::optional<QString> userId, std::optional<bool> onlyCopy) {
    auto guard = screen_.guard();
    signingOut_ = true;
    setBusy(QStringLiteral("Signing out..."));
    std::shared_ptr<SettingsBackend> backend = host_.backend();
    std::shared_ptr<EncryptionSetupBackend> device = backend->device();
    // The root's snack bars outlive this page, which the sign-out closes.
    const std::function<SnackBarHost&()> snackBars = host_.snackBars;
    std::optional<QString> failure;
    // This device's id when the server could not be told to drop it.
    std::optional<QString> unrevoked;
    bool keysStayed = false;
    try {
        co_await device->clearPushToken();
        // Read while the account's chats are still open: the sign-out closes them.
        std::vector<chat::KeyedConversation> conversations;
        if (userId) conversations = device->keyedConversations(*userId);
        std::optional<QString> keyId;
        if (userId) {
            bool revokeFailed = false;
            QString revokeError;
            try {
                keyId = co_await device->readDeviceKeyId(*userId);
                if (keyId && !keyId->isEmpty()) {
                    const bool revoked = co_await device->revokeDevice(*keyId);
                    Logger::info(QStringLiteral("SIGNOUT: registry revoke for ") + *keyId + QStringLiteral(" \u2192 ") +
                                 (revoked ? QStringLiteral("true") : QStringLiteral("false")));
                    // The registry answers false when the server could not be reached: still owed.
                    if (!revoked) unrevoked = keyId;
                }
            } catch (...) {
                revokeFailed = true;
                revokeError = core::currentExceptionText();
            }
            if (revokeFailed) {
                Logger::warning(QStringLiteral("SIGNOUT: registry revoke failed: ") + revokeError);
                if (keyId && !keyId->isEmpty()) unrevoked = keyId;
            }
        }
        // The revoke is made at the next start with this session, kept for that alone.
        if (userId && unrevoked) co_await device->keepSessionForOwedRevoke(*userId);
        co_await backend->signOut();
        if (userId) {
            try {
                backend->clearSetupFlag(*userId);
            } catch (...) {
                Logger::warning(QStringLiteral("SIGNOUT: could not clear the setup flag: ") + core::currentExceptionText());
            }
            const QString keysError = co_await clearDeviceKeys(device, *userId, std::move(conversations));
            if (!keysError.isEmpty()) {
                Logger::error(QStringLiteral("SIGNOUT: could not clear the encryption keys: ") + keysError);
                // The key stayed, but the revoke is owed all the same.
                signed_out_device::remember(*userId, unrevoked, false);
                keysStayed = true;
            } else {
                Logger::info(QStringLiteral("SIGNOUT: this device no longer holds the account key"));
                signed_out_device::remember(*userId, unrevoked, onlyCopy);
            }
        }
    } catch (...) {
        failure = QStringLiteral("Sign out failed: ") + core::currentExceptionText();
    }
    if (!failure && keysStayed && snackBars) {
        snackBars().show(QStringLiteral("Signed out, but velm could not remove your account's keys from this device.") +
                             (unrevoked ? QStringLiteral(" It could not reach the server either, so this device stays on "
                                                         "your account and its key stays active until velm removes it, "
                                                         "the next time it starts with a connection.")
                                        : QString()),
                         6000);
    } else if (!failure && unrevoked && snackBars) {
        snackBars().show(QStringLiteral("Signed out. velm could not reach the server, so this device stays on your "
                                        "account and its key stays active until velm removes it, the next time it "
                                        "starts with a connection."),
                         6000);
    }
    if (!guard.alive()) co_return;
    signingOut_ = false;
    setBusy(QString());
    if (failure) {
        host_.snackBars().show(*failure, 4000);
        co_return;
    }
    popToFirst();
}

void SettingsScreen::deleteAccount() {
    if (!deleting_) run(performAccountDeletion(), "settings account deletion");
}

QCoro::Task<> SettingsScreen::performAccountDeletion() {
    if (deleting_) co_return;
    auto guard = screen_.guard();
    deleting_ = true;
    setBusy(QStringLiteral("Deleting account..."));
    std::shared_ptr<SettingsBackend> backend = host_.backend();
    std::shared_ptr<EncryptionSetupBackend> device = backend->device();
    // The root's snack bars outlive this page, which the sign-out below closes.
    const std::function<SnackBarHost&()> snackBars = host_.snackBars;
    std::optional<QString> userId;
    std::optional<QString> failure;
    try {
        userId = backend->currentUserId();
        if (!userId) throw FlowFailure("Not authenticated");
        try {
            co_await device->clearPushToken();
        } catch (...) {
        }
        const DeleteAccountAnswer answer = co_await backend->invokeDeleteAccount(*userId);
        if (answer.status < 200 || answer.status > 299) throw FlowFailure(callError(answer).toStdString());
        if (answer.status != 200) throw FlowFailure(refusalReason(answer.data).toStdString());
    } catch (...) {
        failure = QStringLiteral("Account deletion failed: ") + failureText();
    }
    if (failure) {
        if (!guard.alive()) co_return;
        deleting_ = false;
        setBusy(QString());
        snackBars().show(*failure, 4000);
        co_return;
    }

    // The server has deleted the account: every local step runs, whatever fails, and the
    // user ends signed out with no key left on this device.
    QStringList leftOver;
    // Read before the database is emptied: the keys of these conversations go too.
    std::vector<chat::KeyedConversation> conversations = device->keyedConversations(*userId);
    QStringList filesLeft = co_await backend->removeMediaFiles();
    try {
        backend->resetDatabase();
    } catch (...) {
        Logger::error(QStringLiteral("DELETE_ACCOUNT: could not empty the local database: ") + core::currentExceptionText());
        leftOver << QStringLiteral("chats");
    }
    const QString keysError = co_await clearDeviceKeys(device, *userId, std::move(conversations));
    if (!keysError.isEmpty()) {
        Logger::error(QStringLiteral("DELETE_ACCOUNT: could not clear the encryption keys: ") + keysError);
        leftOver << QStringLiteral("encryption keys");
    }
    try {
        backend->clearSetupFlag(*userId);
    } catch (...) {
        Logger::warning(QStringLiteral("DELETE_ACCOUNT: could not clear the setup flag: ") + core::currentExceptionText());
    }
    if (guard.alive()) {
        deleting_ = false;
        setBusy(QString());
        popToFirst();
    }
    bool signOutFailed = false;
    try {
        co_await backend->signOut();
    } catch (...) {
        signOutFailed = true;
        Logger::error(QStringLiteral("DELETE_ACCOUNT: sign-out failed: ") + core::currentExceptionText());
    }
    // The sign-out reports no failure of its own: a session still held is the failure.
    if (!signOutFailed && backend->currentUserId() == userId) {
        signOutFailed = true;
        Logger::error(QStringLiteral("DELETE_ACCOUNT: sign-out failed: the session is still open"));
    }
    if (signOutFailed) leftOver << QStringLiteral("session");
    const QStringList accountFiles = co_await backend->removeAccountFiles(*userId);
    filesLeft << accountFiles;
    if (!filesLeft.isEmpty()) {
        Logger::error(QStringLiteral("DELETE_ACCOUNT: could not remove: ") + filesLeft.join(QStringLiteral("; ")));
        leftOver << QStringLiteral("files");
    }
    if (!leftOver.isEmpty() && snackBars)
        snackBars().show(QStringLiteral("Your account was deleted, but this device could not remove: ") +
                             leftOver.join(QStringLiteral(", ")),
                         6000);
}

void SettingsScreen::pickConfirmWord() {
    const QStringList& words = confirmationWords();
    confirmWord_ = words.at(int(QRandomGenerator::global()->bounded(quint32(words.size()))));
    Q_EMIT confirmWordChanged();
}

bool SettingsScreen::wordConfirmed(const QString& typed) const { return typed.toUpper() == confirmWord_; }

void SettingsScreen::excludeChats() { run(pickExcludedChats(), "settings exclude chats"); }

QCoro::Task<> SettingsScreen::pickExcludedChats() {
    auto guard = screen_.guard();
    QPointer<ChatMultiSelectSheet> picker(chatPicker_);
    const std::optional<QStringList> chosen = co_await picker->show(excludedChats_, QStringLiteral("Exclude these chats"));
    if (!guard.alive() || !chosen) co_return;
    excludedChats_ = *chosen;
    Q_EMIT excludedChanged();
}

QString SettingsScreen::excludedText() const {
    if (excludedChats_.isEmpty()) return QStringLiteral("None \u2014 applies to all chats");
    return QString::number(excludedChats_.size()) + QStringLiteral(" chat(s) excluded");
}

void SettingsScreen::clearAllMessages(const QVariantList& kept) {
    QList<int> keptIndexes;
    for (const QVariant& v : kept) keptIndexes << v.toInt();
    run(performClearAllMessages(keptIndexes), "settings clear all messages");
}

void SettingsScreen::deleteAllChats() { run(performDeleteAllChats(), "settings delete all chats"); }

namespace {

chat::ChatSelection selectionSparing(const QStringList& excluded) {
    if (excluded.isEmpty()) return chat::ChatSelection(chat::ChatSelectionMode::all, {});
    return chat::ChatSelection(chat::ChatSelectionMode::allExcept, excluded);
}

}  // namespace

QCoro::Task<> SettingsScreen::performClearAllMessages(QList<int> kept) {
    setBusy(QStringLiteral("Clearing all messages..."));
    std::shared_ptr<SettingsBackend> backend = host_.backend();
    QCoro::Task<int> work = backend->clearChatsFiltered(selectionSparing(excludedChats_), chat::ClearFilter::allExcept(kept));
    co_await finishBulkChange(std::move(work), QStringLiteral("Cleared %1 messages"),
                              QStringLiteral("Failed to clear messages: "));
}

QCoro::Task<> SettingsScreen::performDeleteAllChats() {
    setBusy(QStringLiteral("Deleting all chats..."));
    std::shared_ptr<SettingsBackend> backend = host_.backend();
    QCoro::Task<int> work = backend->deleteChatsFiltered(selectionSparing(excludedChats_));
    co_await finishBulkChange(std::move(work), QStringLiteral("Deleted %1 chat(s)"),
                              QStringLiteral("Failed to delete chats: "));
}

QCoro::Task<> SettingsScreen::finishBulkChange(QCoro::Task<int> work, QString done, QString failed) {
    auto guard = screen_.guard();
    std::optional<int> count;
    QString error;
    try {
        count = co_await std::move(work);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (!guard.alive()) co_return;
    setBusy(QString());
    if (count) {
        host_.snackBars().show(done.arg(*count), 3000);
    } else {
        host_.snackBars().show(failed + error, 4000);
    }
}

QCoro::Task<> SettingsScreen::openSupportChat() {
    // Taken now and used after the look-ups whether or not this page is still shown.
    Navigator* navigator = &host_.navigator();
    const std::function<SnackBarHost&()> snackBars = host_.snackBars;
    std::shared_ptr<SettingsBackend> backend = host_.backend();
    const std::optional<QString> id = co_await backend->supportUserId();
    if (!id) {
        snackBars().show(QStringLiteral("Support is unavailable right now"), 4000);
        co_return;
    }
    try {
        backend->storeSupportUser(*id);
    } catch (...) {
        // The chat opens all the same.
    }
    navigator->push(QStringLiteral("chat"),
                    ChatOpener::pageArgumentsFor(ChatToOpen{std::nullopt, QStringLiteral("Support"), *id, false}));
}

void defineSettingsSection(core::ProviderScope& scope, SettingsHost host) {
    ScreenRegistry::define(QStringLiteral("SettingsScreen"), [&scope, host](const ScreenRequest&, QObject* parent) {
        return ScreenInstance{kSettingsView, new SettingsScreen(scope, host, parent)};
    });
    ScreenRegistry::define(QStringLiteral("BlockedUsersScreen"), [host](const ScreenRequest&, QObject* parent) {
        std::shared_ptr<BlockedUsersBackend> backend = host.blockedUsers ? host.blockedUsers() : chatBlockedUsersBackend();
        auto* model = new BlockedUsersScreen(std::move(backend), host.snackBars, parent);
        model->reload();
        return ScreenInstance{kBlockedUsersView, model};
    });
    defineAutoDeleteRulesScreen();
    defineLogsScreen(scope, host.snackBars, host.dialogs);
    ScreenRegistry::define(QStringLiteral("ProfileEditScreen"), [&scope, host](const ScreenRequest&, QObject* parent) {
        std::shared_ptr<ProfileEditBackend> backend = host.profileEdit ? host.profileEdit() : chatProfileEditBackend(scope);
        auto* model = new ProfileEditScreen(scope, host, std::move(backend), parent);
        core::start(model->loadUserData(), QStringLiteral("profile edit load"));
        return ScreenInstance{kProfileEditView, model};
    });
}

}  // namespace velm::app
