/*
 * Holds the state of a banner about a chat request with one person and runs the actions on it. The
 * wording is derived from the relationship each time it is read, so nothing about it is stored
 * here. The four actions share one path: run() admits a single action at a time, and the steps()
 * coroutine awaits the matching service, frees the banner again and reports certain failures in a
 * snack bar.
 */
#include "velm_rodavuz/screens/chat/friendship_banner.h"

#include "core/async.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"

namespace velm::app {

FriendshipBanner::FriendshipBanner(ChatSafetyServices services, SnackBarHost& snacks, DialogService* dialogs,
                                   QObject* parent)
    : QObject(parent), services_(std::move(services)), snacks_(&snacks), dialogs_(dialogs) {}

FriendshipBanner::~FriendshipBanner() = default;

void FriendshipBanner::show(const QString& userId, const QString& displayName) {
    userId_ = userId;
    displayName_ = displayName;
    Q_EMIT changed();
}

// Anything but the two pending states counts as "stranger", including no person set, no lookup
// function or an answer such as "friends".
QString FriendshipBanner::relationship() const {
    const QString r = userId_.isEmpty() || !services_.relationshipFor ? QString() : services_.relationshipFor(userId_);
    if (r == QLatin1String("outgoing") || r == QLatin1String("incoming")) return r;
    return QStringLiteral("stranger");
}

QString FriendshipBanner::text() const {
    const QString r = relationship();
    if (r == QLatin1String("outgoing")) return QStringLiteral("Request sent. Waiting for them to accept.");
    if (r == QLatin1String("incoming")) return QStringLiteral("They sent you a chat request.");
    return QStringLiteral("You can chat once they accept your chat request.");
}

// Matches parts of the error text regardless of case, first hit wins: "Failed: USER_NOT_FOUND"
// gives "User not found.", but a text that also contains "blocked" gives the blocked message.
QString FriendshipBanner::sendFailureText(const QString& error) {
    const QString e = error.toLower();
    if (e.contains(QLatin1String("blocked"))) return QStringLiteral("You can't send a chat request to this user.");
    if (e.contains(QLatin1String("cannot_friend_self"))) return QStringLiteral("You can't send a request to yourself.");
    if (e.contains(QLatin1String("user_not_found"))) return QStringLiteral("User not found.");
    return QStringLiteral("Couldn't send request. Please try again.");
}

void FriendshipBanner::send() { run(Action::send); }
void FriendshipBanner::accept() { run(Action::accept); }
void FriendshipBanner::decline() { run(Action::decline); }
void FriendshipBanner::cancel() { run(Action::cancel); }

void FriendshipBanner::run(Action action) {
    // An action requested while another runs is dropped, not queued.
    if (busy_ || userId_.isEmpty()) return;
    busy_ = true;
    Q_EMIT changed();
    core::start(steps(QPointer<FriendshipBanner>(this), action), QStringLiteral("friendship banner"));
}

QCoro::Task<> FriendshipBanner::steps(QPointer<FriendshipBanner> self, Action action) {
    // Everything needed is copied before the first await: the banner may be deleted or shown for
    // another person meanwhile, and the action must still concern the one it began with.
    const ChatSafetyServices services = self->services_;
    const QString userId = self->userId_;
    const QString name = self->displayName_;
    QPointer<SnackBarHost> snacks = self->snacks_;
    QPointer<DialogService> dialogs = self->dialogs_;
    std::optional<QString> error;
    try {
        if (action == Action::send) {
            auto sending = services.sendRequest(userId);
            co_await std::move(sending);
        } else if (action == Action::accept) {
            auto accepting = services.acceptRequest(userId);
            co_await std::move(accepting);
        } else if (action == Action::cancel) {
            auto cancelling = services.cancelRequest(userId);
            co_await std::move(cancelling);
        } else if (dialogs && snacks) {
            // Declining needs both the dialogs and the snack bar; if either is missing, no request
            // is made and the banner just stops being busy.
            auto declining = runDeclineFriendRequest(dialogs, snacks, services.decline, userId, name);
            co_await std::move(declining);
        }
    } catch (...) {
        error = core::currentExceptionText();
    }
    // With the banner gone, an error is dropped as well.
    if (!self) co_return;
    // Cleared even if show() has switched to another person, since show() does not reset it and
    // the banner would otherwise refuse every later action.
    self->busy_ = false;
    Q_EMIT self->changed();
    if (!error || !snacks) co_return;
    // A failed cancellation tells nothing, as the banner's buttons simply come back.
    if (action == Action::send) snacks->show(sendFailureText(*error));
    if (action == Action::accept) snacks->show(QStringLiteral("Could not accept: ") + *error);
}

}  // namespace velm::app
