#include "velm_rodavuz/screens/contacts/friend_request_decline.h"

#include "core/async.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/friendship/block_request.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"

namespace velm::app {

DeclineActions DeclineActions::live() {
    DeclineActions a;
    a.decline = [](QString userId) -> QCoro::Task<> {
        chat::FriendshipService service;
        co_await service.declineRequest(userId);
    };
    a.block = [](QString userId) { return chat::block_request::blockUser(userId); };
    return a;
}

QCoro::Task<bool> runDeclineFriendRequest(QPointer<DialogService> dialogs, QPointer<SnackBarHost> snacks,
                                          DeclineActions actions, QString otherUserId,
                                          std::optional<QString> displayName) {
    // The request is this account's to decline, and the block its own to make.
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    const auto tell = [&snacks, &session](const QString& text) {
        if (snacks && chat::ChatSession::stillCurrent(session)) snacks->show(text);
    };
    if (!dialogs) co_return false;
    const QString trimmed = displayName ? displayName->trimmed() : QString();
    const QString name = trimmed.isEmpty() ? QStringLiteral("this person") : trimmed;
    DialogRequest request;
    request.title = QStringLiteral("Decline request from ") + name + QStringLiteral("?");
    request.message = QStringLiteral("Decline: They can send you a request again.\n"
                                     "Decline & Block: They can't message or request you until you unblock.");
    request.actions = {QStringLiteral("Decline"), QStringLiteral("Decline & Block"), QStringLiteral("Cancel")};
    auto asking = dialogs->ask(request);
    const std::optional<QString> choice = co_await std::move(asking);
    if (!choice || *choice == QLatin1String("Cancel")) co_return false;
    if (!chat::ChatSession::stillCurrent(session)) co_return false;
    std::exception_ptr failure;
    try {
        auto declining = actions.decline(otherUserId);
        co_await std::move(declining);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        tell(QStringLiteral("Could not decline: ") + core::exceptionText(failure));
        co_return false;
    }
    if (*choice == QLatin1String("Decline")) {
        tell(QStringLiteral("Request declined"));
        co_return true;
    }
    // Declined for this account; the block would be made by whoever is signed in now.
    if (!chat::ChatSession::stillCurrent(session)) co_return true;
    auto blocking = actions.block(otherUserId);
    const bool blocked = co_await std::move(blocking);
    tell(blocked ? QStringLiteral("Declined and blocked") : QStringLiteral("Declined — but couldn’t block, try again"));
    co_return true;
}

}  // namespace velm::app
