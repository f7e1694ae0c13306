#include "velm_rodavuz/screens/contact_info/contact_info_screen.h"

#include "core/async.h"
#include "velm_rodavuz/screens/calls/call_placement.h"
#include "core/date_time.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/friendship/report_service.h"
#include "velm_chat/services/messaging/messaging_facade.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_rodavuz/screens/chat/bubbles/link_tap.h"
#include "velm_rodavuz/screens/chat/report_dialog.h"
#include "velm_rodavuz/screens/chat/report_steps.h"
#include "velm_rodavuz/screens/chat/chat_screen_info_routes.h"
#include "velm_rodavuz/screens/chat/starred_messages_screen.h"
#include "velm_rodavuz/screens/home/people_sections.h"
#include "velm_rodavuz/screens/contacts/nickname_dialog.h"
#include "velm_rodavuz/services/avatar_service.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/widgets/block_scope_choice.h"
#include "velm_rodavuz/widgets/colorful_avatar.h"
#include "velm_rodavuz/widgets/user_avatar.h"

#include <QFileInfo>
#include <QPointer>
#include <QVariantMap>

namespace velm::app {

namespace {

using chat::user_display_name::resolveSafeUserLabel;

const QString kReport = QStringLiteral("Report");
constexpr qint64 kSubmittingMs = 30000;
constexpr qint64 kOutcomeMs = 4000;

}  // namespace

ContactInfoServices withDefaultContactInfo(ContactInfoServices s) {
    if (!s.blockScope)
        s.blockScope = [](QString userId) -> QCoro::Task<std::optional<chat::BlockScope>> {
            chat::BlockService blocks;
            std::optional<chat::BlockScope> scope = co_await blocks.blockScope(userId);
            co_return scope;
        };
    if (!s.blockUser)
        s.blockUser = [](QString userId, chat::BlockScope scope) -> QCoro::Task<bool> {
            chat::BlockService blocks;
            const bool done = co_await blocks.blockUser(userId, scope);
            co_return done;
        };
    if (!s.unblockUser)
        s.unblockUser = [](QString userId) -> QCoro::Task<bool> {
            chat::BlockService blocks;
            const bool done = co_await blocks.unblockUser(userId);
            co_return done;
        };
    if (!s.cachedAvatarPath) s.cachedAvatarPath = [](const QString& id) { return AvatarService().getCachedAvatarPath(id); };
    if (!s.avatarUrl)
        s.avatarUrl = [](QString id) -> QCoro::Task<std::optional<QString>> {
            AvatarService avatars;
            std::optional<QString> url = co_await avatars.getUserAvatarUrl(id);
            co_return url;
        };
    if (!s.userRow)
        s.userRow = [](const QString& id) -> std::optional<ContactRow> {
            if (!chat::ChatSession::current()) return std::nullopt;
            const auto user = chat::ChatSession::requireDb().getUserById(id);
            if (!user) return std::nullopt;
            return ContactRow{user->displayName, user->username, user->nickname};
        };
    if (!s.currentUserId)
        s.currentUserId = []() -> std::optional<QString> {
            auto session = chat::ChatSession::current();
            if (!session) return std::nullopt;
            return session->account().owner();
        };
    if (!s.loadMedia)
        s.loadMedia = profile_media::readMedia;
    if (!s.fileExists) s.fileExists = [](const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); };
    if (!s.reporter || !s.supportUserId || !s.messaging) {
        // Only the report's three are read: the others need the screen's provider scope.
        const ChatSafetyServices live = withDefaultSafety({}, nullptr);
        if (!s.reporter) s.reporter = live.reporter;
        if (!s.supportUserId) s.supportUserId = live.supportUserId;
        if (!s.messaging) s.messaging = live.messaging;
    }
    if (!s.media.currentUserId) s.media.currentUserId = s.currentUserId;
    if (!s.media.fileExists) s.media.fileExists = s.fileExists;
    return s;
}

ContactInfoScreen::ContactInfoScreen(Host host, QString contactId, QString contactName, QString conversationId,
                                     ContactInfoServices services, QObject* parent)
    : QObject(parent),
      host_(std::move(host)),
      contactId_(std::move(contactId)),
      contactName_(std::move(contactName)),
      conversationId_(std::move(conversationId)),
      services_(withDefaultContactInfo(std::move(services))),
      avatar_(std::make_unique<UserAvatarState>()),
      scopeChoice_(std::make_unique<BlockScopeChoice>()),
      reportChoice_(std::make_unique<ReportDialog>()) {
    ProfileMediaTabs::Host tabsHost;
    tabsHost.dialogs = [this]() -> DialogService* { return host_.dialogs ? &host_.dialogs() : nullptr; };
    tabsHost.snackBars = [this]() -> SnackBarHost* { return host_.snackBars ? &host_.snackBars() : nullptr; };
    tabsHost.goToMessage = [this](const QString& id) { goToMessage(id); };
    tabsHost.forward = host_.forward;
    ProfileMediaServices media = services_.media;
    if (!media.loadMedia) {
        media.loadMedia = services_.loadMedia;
        if (!media.loadLinks)
            media.loadLinks = [name = contactName_](QString conversationId, std::optional<QString> ownId) {
                return profile_media::readLinks(std::move(conversationId), std::move(ownId), name);
            };
    }
    media_ = std::make_unique<ProfileMediaTabs>(std::move(tabsHost), conversationId_, std::move(media));
    avatar_->configure(contactId_, contactName_, 50, std::nullopt);
    row_ = services_.userRow(contactId_);
    // The header follows the contact's row: a nickname set anywhere shows here.
    nicknameWatch_ = connect(&NicknameRevisionProvider::instance(), &NicknameRevisionProvider::changed, this, [this]() {
        row_ = services_.userRow(contactId_);
        Q_EMIT changed();
    });
}

ContactInfoScreen::~ContactInfoScreen() {
    QObject::disconnect(nicknameWatch_);
    screen_.close();
}

void ContactInfoScreen::start() {
    core::start(checkBlockStatus(), QStringLiteral("contact info block"));
    loadAllMedia();
    core::start(loadAvatarPath(), QStringLiteral("contact info avatar"));
}

QCoro::Task<> ContactInfoScreen::checkBlockStatus() {
    const ScreenScope::Guard guard = screen_.guard();
    std::optional<chat::BlockScope> scope;
    try {
        auto ask = services_.blockScope(contactId_);
        scope = co_await std::move(ask);
    } catch (...) {
        co_return;  // unknown counts as not blocked
    }
    if (!guard.alive()) co_return;
    blockScope_ = scope;
    Q_EMIT changed();
}

QCoro::Task<> ContactInfoScreen::loadAvatarPath() {
    const ScreenScope::Guard guard = screen_.guard();
    try {
        const std::optional<QString> cached = services_.cachedAvatarPath(contactId_);
        if (cached && services_.fileExists(*cached)) {
            avatarReference_ = cached;
            Q_EMIT changed();
            co_return;
        }
        auto ask = services_.avatarUrl(contactId_);
        const std::optional<QString> url = co_await std::move(ask);
        if (!guard.alive()) co_return;
        if (url && !url->isEmpty()) {
            avatarReference_ = url;
            Q_EMIT changed();
        }
    } catch (...) {
        // No picture to open: the avatar view shows the initials.
    }
}

void ContactInfoScreen::loadAllMedia() { media_->loadAllMedia(); }

QObject* ContactInfoScreen::mediaObject() const { return media_.get(); }

QString ContactInfoScreen::shownName() const {
    if (!row_) return contactName_;
    return resolveSafeUserLabel(row_->displayName, contactName_, row_->username, row_->nickname);
}

QString ContactInfoScreen::secondLine() const {
    if (!row_ || row_->nickname.value_or(QString()).trimmed().isEmpty()) return {};
    const QString plain = resolveSafeUserLabel(row_->displayName, QString(), row_->username);
    return plain.isEmpty() || plain == shownName() ? QString() : plain;
}

QString ContactInfoScreen::nicknameTip() const {
    const bool has = row_ && !row_->nickname.value_or(QString()).trimmed().isEmpty();
    return has ? QStringLiteral("Edit nickname") : QStringLiteral("Set nickname");
}

QObject* ContactInfoScreen::avatar() const { return avatar_.get(); }
QString ContactInfoScreen::initial() const { return colorful_avatar::initialFor(contactName_); }
QColor ContactInfoScreen::avatarBackground() const { return colorful_avatar::schemeFor(contactId_).background; }
QColor ContactInfoScreen::avatarForeground() const { return colorful_avatar::schemeFor(contactId_).foreground; }

bool ContactInfoScreen::showCall() const {
    if (conversationId_.isEmpty() || contactId_.isEmpty()) return false;
    return !blockScope_ || *blockScope_ == chat::BlockScope::messagesOnly;
}

QObject* ContactInfoScreen::nicknameDialog() const { return nicknameDialog_; }

void ContactInfoScreen::openAvatarFullScreen(const QRectF& from) {
    if (!avatarReference_ || !host_.navigator) return;
    host_.navigator().push(QStringLiteral("AvatarFullScreenPage"),
                           {{"imageSource", *avatarReference_},
                            {"title", contactName_},
                            {"heroTag", QStringLiteral("avatar_contact_") + contactId_},
                            {"placeholderInitial", initial()},
                            {"userId", contactId_},
                            {"heroFrom", from}});
}

void ContactInfoScreen::openNicknameDialog() {
    if (nicknameDialog_ || !host_.snackBars) return;
    const std::optional<QString> nickname =
        row_ && !row_->nickname.value_or(QString()).trimmed().isEmpty() ? std::optional<QString>(row_->nickname->trimmed())
                                                                         : std::nullopt;
    const QString shown = row_ ? resolveSafeUserLabel(row_->displayName, contactName_, row_->username) : contactName_;
    const QString username = row_ ? row_->username.value_or(QString()).trimmed() : QString();
    nicknameDialog_ = new NicknameDialogModel(contactId_, shown, nickname, host_.snackBars(), {}, this,
                                              username.isEmpty() ? QString() : QStringLiteral("@") + username);
    connect(nicknameDialog_, &NicknameDialogModel::closed, this, [this](bool saved) {
        if (saved) row_ = services_.userRow(contactId_);
        closeNicknameDialog();
    });
    Q_EMIT changed();
}

void ContactInfoScreen::closeNicknameDialog() {
    if (!nicknameDialog_) return;
    nicknameDialog_->deleteLater();  // it may be closing from inside its own save
    nicknameDialog_ = nullptr;
    Q_EMIT changed();
}

void ContactInfoScreen::openStarredMessages() {
    if (conversationId_.isEmpty()) return;
    QPointer<ContactInfoScreen> self(this);
    if (host_.openStarred) {
        host_.openStarred([self](const QString& messageId) {
            if (self) self->goToMessage(messageId);
        });
        return;
    }
    if (!host_.navigator) return;
    // No chat below to open the list (the chat list's avatar sheet): this page opens it,
    // and a message picked there closes the list, then this page.
    auto handle = std::make_shared<int>(0);
    StarredMessagesScreen::Input in;
    in.conversationId = conversationId_;
    in.title = contactName_;
    if (host_.dialogs) in.dialogs = &host_.dialogs();
    if (host_.snackBars) in.snacks = &host_.snackBars();
    in.jump = [self, handle](const QString& messageId) {
        if (!self) return;
        if (const std::function<void()> closeList = routeCloser(self->host_.navigator, *handle)) closeList();
        self->goToMessage(messageId);
    };
    auto* page = new StarredMessagesScreen(std::move(in));
    page->start();
    *handle = ChatScreenInfoRoutes::pushOwnedPage(host_.navigator(), QStringLiteral("StarredMessagesScreen"), page,
                                                  QUrl(QStringLiteral("qrc:/velm/qml/chat/StarredMessagesScreen.qml")));
}

void ContactInfoScreen::goToMessage(const QString& messageId) {
    if (host_.finish) host_.finish(messageId);
}

void ContactInfoScreen::toggleBlock() { core::start(toggleBlockSteps(), QStringLiteral("contact info block")); }

QCoro::Task<> ContactInfoScreen::toggleBlockSteps() {
    const ScreenScope::Guard guard = screen_.guard();
    // Asked under one account, the block is never set under the next one's token.
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    const std::optional<chat::BlockScope> before = blockScope_;
    std::optional<chat::BlockScope> chosen;
    if (!before) {
        if (!host_.dialogs) co_return;
        // The selector starts at "Everything"; the dialog's answer carries the marked scope.
        scopeChoice_->reset();
        DialogRequest request{QStringLiteral("Block User"), QStringLiteral("Block ") + contactName_ + QStringLiteral("?"),
                              {QStringLiteral("Cancel"), QStringLiteral("Block")}, true, QStringLiteral("block_scope"), {},
                              QStringLiteral("Block"), scopeChoice_.get()};
        auto ask = host_.dialogs().ask(std::move(request));
        const std::optional<QString> answer = co_await std::move(ask);
        if (answer == QLatin1String("Block") && guard.alive()) chosen = scopeChoice_->scope();
        if (!chosen || !guard.alive()) co_return;
    } else {
        if (!host_.dialogs) co_return;
        auto ask = host_.dialogs().ask({QStringLiteral("Unblock User"),
                                        QStringLiteral("Are you sure you want to unblock ") + contactName_ + QStringLiteral("?"),
                                        {QStringLiteral("Cancel"), QStringLiteral("Unblock")}, true, {}, {}, QStringLiteral("Unblock")});
        const std::optional<QString> answer = co_await std::move(ask);
        if (answer != QLatin1String("Unblock") || !guard.alive()) co_return;
    }
    if (!chat::ChatSession::stillCurrent(session)) co_return;
    bool done = false;
    if (!before) {
        auto call = services_.blockUser(contactId_, *chosen);
        done = co_await std::move(call);
    } else {
        auto call = services_.unblockUser(contactId_);
        done = co_await std::move(call);
    }
    if (!done || !guard.alive()) co_return;
    blockScope_ = before ? std::nullopt : chosen;
    Q_EMIT changed();
    snack(contactName_ + (before ? QStringLiteral(" has been unblocked") : QStringLiteral(" has been blocked")), 4000,
          int(SnackTone::Success));
}

void ContactInfoScreen::showReportDialog() { core::start(reportSteps(), QStringLiteral("contact info report")); }

QCoro::Task<> ContactInfoScreen::reportSteps() {
    const ScreenScope::Guard guard = screen_.guard();
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    if (!host_.dialogs) co_return;
    reportChoice_->reset(contactName_);
    DialogRequest request{QStringLiteral("Report User"), reportChoice_->question(),
                          {QStringLiteral("Cancel"), kReport}, true, QStringLiteral("report"), {}, kReport,
                          reportChoice_.get()};
    auto ask = host_.dialogs().ask(std::move(request));
    const std::optional<QString> answer = co_await std::move(ask);
    if (answer != kReport || !guard.alive() || !reportChoice_->canSend()) co_return;
    const QString reason = reportChoice_->reason();
    const std::optional<QString> details = reportChoice_->trimmedDetails();
    QPointer<SnackBarHost> snacks(host_.snackBars ? &host_.snackBars() : nullptr);
    if (snacks) snacks->show(QStringLiteral("Submitting report..."), kSubmittingMs);
    const ContactInfoServices services = services_;
    const QString contactId = contactId_;
    const QString contactName = contactName_;
    std::optional<QString> failure;
    try {
        const std::optional<ChatSafetyServices::Reporter> reporter = services.reporter();
        if (!reporter) report_steps::fail(QStringLiteral("Not authenticated"));
        auto finding = services.supportUserId();
        const std::optional<QString> supportId = co_await std::move(finding);
        if (!supportId) report_steps::fail(QStringLiteral("Support user not found"));
        const QString text = chat::ReportService::formatReportMessage(details, reason, contactId, contactName,
                                                                     reporter->name, reporter->username);
        auto waiting =
            report_steps::waitForMessaging(session, services.messaging, QStringLiteral("Messaging service not available"));
        std::shared_ptr<chat::MessagingFacade> messaging = co_await std::move(waiting);
        auto sending = report_steps::sendToSupport(session, messaging, text, *supportId);
        co_await std::move(sending);
    } catch (...) {
        failure = report_steps::failureText();
    }
    // A page closed meanwhile tells nothing: "Submitting report..." runs out by itself.
    if (!guard.alive() || !snacks) co_return;
    snacks->hide();
    if (failure)
        snacks->show(QStringLiteral("Failed to submit report: ") + *failure, kOutcomeMs, SnackTone::Error);
    else
        snacks->show(QStringLiteral("Report submitted successfully"), kOutcomeMs, SnackTone::Success);
}

void ContactInfoScreen::startVoiceCall() {
    if (!showCall()) return;
    if (host_.call) {
        host_.call(contactId_, contactName_, conversationId_, avatarReference_);
        return;
    }
    CallPlacementRequest request;
    if (host_.navigator) request.navigator = &host_.navigator();
    if (host_.snackBars) request.snackBars = &host_.snackBars();
    request.conversationId = conversationId_;
    request.peerId = contactId_;
    request.peerName = contactName_;
    request.avatarUrl = avatarReference_;
    call_placement::place(std::move(request));
}

void ContactInfoScreen::snack(const QString& text, qint64 ms, int tone) {
    if (host_.snackBars) host_.snackBars().show(text, ms, SnackTone(tone));
}

}  // namespace velm::app
