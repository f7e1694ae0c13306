#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/chat/composer/composer_extras.h"

#include "core/async.h"
#include "velm_chat/providers/chat_scroll_provider.h"
#include "velm_chat/providers/pending_messages_provider.h"
#include "velm_chat/providers/reply_state_provider.h"
#include "velm_chat/utils/mention_parser.h"
#include "velm_rodavuz/screens/chat/announcements_banner.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/composer/mention_text_editing_controller.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/user_avatar.h"

namespace velm::app {

namespace {
// The header's disc is 32 pixels wide.
constexpr double kHeaderAvatarRadius = 16;
}  // namespace

using namespace chat_screen;

ChatScreenState::ChatScreenState(Host host, ChatScreenConfig config, ChatScreenServices services, QObject* parent)
    : QObject(parent), host_(host), config_(std::move(config)),
      services_(withDefaultServices(std::move(services), &host.scope)) {
    mountSession_ = core::clock().nowMicros();
    membership_.isOtherUserBlocked = config_.initiallyBlocked;
    if (config_.contactId && !config_.contactId->isEmpty() && !config_.isNoteToSelf) {
        peerAvatar_ = std::make_unique<UserAvatarState>();
        peerAvatar_->configure(*config_.contactId, config_.contactName, kHeaderAvatarRadius, std::nullopt, true);
    }

    scroll_ = host_.scope.listen(chat::chatScrollProvider(QStringLiteral("mount_") + QString::number(mountSession_)));
    if (auto scroll = scroll_.value())
        screen_.keep(connect(scroll->state().scrollOffsetChanges.get(), &chat::ScrollOffsetListener::offsetChanged,
                             this, [this](double delta) { window_.scrollOffsetChanged(delta); }));
    pending_ = host_.scope.listen(chat::unifiedPendingMessagesProvider);
    pending_.onChange([this]() { window_.onWindowChanged(); });
    reply_ = host_.scope.listen(chat::replyStateNotifierProvider);
    reply_.onChange([this]() { sending_.updateComposerContext(); });

    core::start(ChatScreenOpening::initialize(QPointer<ChatScreenState>(this)), QStringLiteral("chat screen opening"));

    const ScreenScope::Guard guard = screen_.guard();
    QPointer<ChatScreenState> self(this);
    // A reply chosen in another conversation never carries over.
    host_.frames.afterNextFrame([self, guard]() {
        if (!alive(self, guard)) return;
        if (auto reply = self->reply_.value()) reply->clearReply();
    });
    membership_.check();
    core::start(ChatScreenOpening::checkPublicKeyVersions(QPointer<ChatScreenState>(this)),
                QStringLiteral("chat key check"));
    if (config_.sharedText && !config_.sharedText->trimmed().isEmpty()) {
        screen_.keep(core::clock().singleShot(150, [self, guard]() {
            if (alive(self, guard)) self->sending_.controller->setText(*self->config_.sharedText);
        }));
    }
    sending_.updateComposerContext();
    setupVoiceAutoPlay();

    AnnouncementsBanner::Hooks banner;
    banner.shownText = [self](const std::optional<QString>& content) -> QString {
        if (!self) return content.value_or(QString());
        const QHash<QString, QString> names = self->membership_.groupSenderNames;
        return chat::mention_parser::stripMentionMarkup(content.value_or(QString()),
                                                        [names](const QString& id) -> std::optional<QString> {
                                                            const QString name = names.value(id);
                                                            if (name.isEmpty()) return std::nullopt;
                                                            return name;
                                                        });
    };
    banner.isAdmin = [self]() { return self && self->sending_.isGroupAdmin(); };
    banner.open = [self](const QString& id) {
        if (self) self->actions_.jumpToQuoted(id);
    };
    banner.dismiss = [self](const QString& id) {
        if (!self) return;
        core::start(dismissAnnouncementAndTell(self->services_.messageActions.dismissAnnouncement, id,
                                               QPointer<SnackBarHost>(&self->host_.snackBars)),
                    QStringLiteral("announcement dismiss"));
    };
    announcements_ = std::make_unique<AnnouncementsBanner>(std::move(banner));
    // Followed once the conversation is known to be a group.
    connect(this, &ChatScreenState::changed, announcements_.get(), [this]() {
        announcements_->follow(isGroupChat() ? currentChatId_ : std::nullopt);
    });
}

ChatScreenState::~ChatScreenState() {
    Logger::info(QStringLiteral("🚪 ChatScreen disposing - clearing active chat"));
    clearVoiceAutoPlay();
    try {
        reading_.persistAnchorFromLayout();
        if (currentChatId_ && window_.atBottom()) scroll_anchor::clear(*currentChatId_);
    } catch (...) {
        // The reading position is a convenience; closing goes on.
    }
    screen_.close();
    if (auto scroll = scroll_.value()) scroll->state().itemScrollController->detach();
    opening_.close();
}

QCoro::Task<> ChatScreenState::initialized() {
    auto done = initDone_;
    co_await done->wait();
}

QObject* ChatScreenState::composerObject() { return sending_.composer.get(); }
QObject* ChatScreenState::composerExtrasObject() { return sending_.extras.get(); }

QObject* ChatScreenState::peerAvatarObject() const { return peerAvatar_.get(); }

QObject* ChatScreenState::announcementsObject() const { return announcements_.get(); }

bool ChatScreenState::back() {
    if (config_.inSplitView) return false;
    return host_.navigator.pop();
}

void ChatScreenState::jumpTo(int index, double alignment) { Q_EMIT jumpRequested(index, alignment, false); }
void ChatScreenState::scrollTo(int index, int, chat::ScrollCurve, double alignment) {
    Q_EMIT jumpRequested(index, alignment, true);
}
void ChatScreenState::scrollBy(double, int) {}

}  // namespace velm::app
