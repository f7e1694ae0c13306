#pragma once

#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/task_runner.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_session.h"

#include <QUrl>

namespace velm::test {

// One account signed in on this thread, as its own device: this thread's backend client and
// the account's chat database. Both end with it.
struct SignedInThread {
    SignedInThread(const BackendClient& backend, const BackendUser& user)
        : SignedInThread(backend.url(), backend.anonKey(), user) {}
    // Through another server of the same backend (one the test stops and starts).
    SignedInThread(const QString& url, const QByteArray& anonKey, const BackendUser& user) : user(user) {
        supabase::SupabaseClientOptions options;
        options.secureStore = &sessionStore;
        runTask(supabase::SupabaseClient::initialize(QUrl(url), QString::fromLatin1(anonKey), options));
        runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(user.email, user.password));
        runTask(chat::ChatSession::install(chat::AccountId(user.id), chat::SessionOwner::host));
    }
    ~SignedInThread() {
        runTask(chat::ChatSession::uninstall());
        supabase::SupabaseClient::dispose();
    }
    SignedInThread(const SignedInThread&) = delete;
    SignedInThread& operator=(const SignedInThread&) = delete;

    BackendUser user;
    platform::InMemorySecureStore sessionStore;
};

}  // namespace velm::test
