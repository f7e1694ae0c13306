#pragma once

#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/task_runner.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/friendship/friendship_service.h"

#include <QUrl>

namespace velm::test {

// One account of the local backend signed in on this thread: its backend client, its chat
// database and its friendship cache, loaded as the per-user start loads it (and, when
// asked, following the realtime changes); all of it gone again at the end.
struct SignedInAccount {
    SignedInAccount(const BackendClient& backend, const BackendUser& user, bool live) {
        supabase::SupabaseClientOptions options;
        options.secureStore = &sessionStore;
        runTask(supabase::SupabaseClient::initialize(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()),
                                                     options));
        runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(user.email, user.password));
        runTask(chat::ChatSession::install(chat::AccountId(user.id), chat::SessionOwner::host));
        chat::FriendshipService friendships;
        runTask(friendships.hydrateFromLocal());
        runTask(friendships.ensureCacheLoaded());
        if (live) runTask(friendships.subscribeRealtime());
    }
    ~SignedInAccount() {
        chat::FriendshipService::resetCacheForSignOut();
        runTask(chat::ChatSession::uninstall());
        supabase::SupabaseClient::dispose();
    }
    SignedInAccount(const SignedInAccount&) = delete;
    SignedInAccount& operator=(const SignedInAccount&) = delete;

    platform::InMemorySecureStore sessionStore;
};

}  // namespace velm::test
