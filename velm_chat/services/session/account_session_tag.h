#pragma once

#include "velm_chat/services/session/signed_in_user.h"

#include <QString>

#include <memory>
#include <optional>

namespace velm::chat {

class ChatSession;

// Who is signed in now; none when nobody is, or before the chat library is initialised.
std::optional<QString> signedInNow(const SignedInUserSource& signedInUser);

// The account and chat session a task started under. A task that awaits asks
// stillCurrent() before it writes, and drops the write when either changed.
class AccountSessionTag {
public:
    AccountSessionTag() = default;
    // Who is signed in (none when signed out or not yet known) and the installed session.
    static AccountSessionTag now(const SignedInUserSource& signedInUser);
    // True while the session it was taken under is still installed and the same account
    // is signed in.
    bool stillCurrent(const SignedInUserSource& signedInUser) const;
    const std::optional<QString>& account() const { return account_; }

private:
    std::optional<QString> account_;
    std::weak_ptr<ChatSession> session_;
};

}  // namespace velm::chat
