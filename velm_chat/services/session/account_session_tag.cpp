/*
 * Ties a task to the account and chat session it began under: now() records both, and
 * stillCurrent() compares them with the present ones after a wait. The session is held weakly, so
 * a tag does not keep it alive.
 */
#include "velm_chat/services/session/account_session_tag.h"

#include "velm_chat/database/chat_session.h"

namespace velm::chat {

// The source throws before the chat library is initialised: nobody is known then.
std::optional<QString> signedInNow(const SignedInUserSource& signedInUser) {
    if (!signedInUser) return std::nullopt;
    try {
        return signedInUser();
    } catch (...) {
        return std::nullopt;
    }
}

AccountSessionTag AccountSessionTag::now(const SignedInUserSource& signedInUser) {
    AccountSessionTag tag;
    tag.account_ = signedInNow(signedInUser);
    tag.session_ = ChatSession::current();
    return tag;
}

bool AccountSessionTag::stillCurrent(const SignedInUserSource& signedInUser) const {
    const std::shared_ptr<ChatSession> session = session_.lock();
    // A tag taken with no session, like a default-made one, locks to null and is not current. With
    // a live session, two empty accounts compare equal.
    return session && session->isCurrent() && signedInNow(signedInUser) == account_;
}

}  // namespace velm::chat
