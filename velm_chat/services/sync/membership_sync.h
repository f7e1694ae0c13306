#pragma once

#include "velm_chat/services/session/signed_in_user.h"

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// Rebuilds the local chats from the user's server-side memberships: groups the user belongs
// to get a chat row, and every local group's member and admin lists follow the server.
// Direct chats are never created here (their peer comes with the first message). Never
// throws: failures are logged.
class MembershipSync {
public:
    explicit MembershipSync(SignedInUserSource signedInUser = chatLibrarySignedInUser());
    ~MembershipSync();

    QCoro::Task<> syncLocalChatsFromRemoteMembership();

private:
    QCoro::Task<> refreshGroupMemberLists();

    SignedInUserSource signedInUser_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
