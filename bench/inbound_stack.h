#pragma once

// An account signed in on this thread with the direct chat of one peer, and the inbound
// router over quiet services: the path a received row takes, for the ingest benches.
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/inbound/inbound_message_router.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/status/message_status_store.h"
#include "tests/support/encryption_accounts.h"
#include "tests/support/task_runner.h"

#include "bench/ingest_support.h"

#include <memory>

namespace velm::bench {

// The session of owner with the peer's user row and their direct chat.
inline chat::DatabaseService& installAccount(const QString& owner, const QString& peer, const QString& chat) {
    test::runTask(chat::ChatSession::install(chat::AccountId(owner), chat::SessionOwner::host));
    auto& data = chat::DatabaseService::instance();
    data.initializeCurrentUser(QStringLiteral("me"), std::nullopt, owner, QStringLiteral("me_user"));
    data.upsertUser(QStringLiteral("Peer"), peer, true, QStringLiteral("peer_user"));
    auto chatRow = chat::ChatsCompanion::insert(chat, "direct", "[\"" + peer + "\"]", "{}", "[]", "{}");
    chatRow.participantId = peer;
    chat::ChatSession::requireDb().insert(chatRow);
    return data;
}

struct InboundStack {
    InboundStack(const QString& ownerId, const QString& peerId, const QString& chatId)
        : data(installAccount(ownerId, peerId, chatId)),
          me(test::makeAccount(keys, ownerId)),
          peer(test::makeAccount(keys, peerId)),
          signedIn([ownerId] { return std::optional<QString>(ownerId); }) {}
    ~InboundStack() { test::runTask(chat::ChatSession::uninstall()); }

    chat::DatabaseService& data;
    std::shared_ptr<test::FakeEncryptionBackend> keys = std::make_shared<test::FakeEncryptionBackend>();
    std::unique_ptr<test::TestAccount> me;
    std::unique_ptr<test::TestAccount> peer;
    chat::SignedInUserSource signedIn;
    QuietBackend backend;
    HandedOver acknowledgments{signedIn};
    chat::ChatDatabaseStatusStore store{data};
    chat::MessageStatusManager status{store, acknowledgments, nullptr, signedIn};
    chat::InFlightIds inFlight;
    chat::InboundServices services{data,   *me->service, status, acknowledgments, backend, signedIn,
                                   [] { return QUrl("https://backend.test"); }, {}, {}};
    chat::InboundMessageRouter router{services, inFlight, nullptr, nullptr, nullptr};
};

}  // namespace velm::bench
