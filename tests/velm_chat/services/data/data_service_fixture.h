#pragma once

#include "velm_chat/services/data/database_service.h"
#include "tests/velm_chat/database/chat_db_fixture.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"

namespace velm::test {

// The data service over a host session of account A, with the row builders of the
// database tests.
class DataServiceTest : public SessionUpkeepTest {
protected:
    static chat::DatabaseService& service() { return chat::DatabaseService::instance(); }

    static chat::MessagesCompanion message(int n, const QString& chat = kChat1, const QString& sender = kOwnerA) {
        return ChatDbFixture::message(n, chat, sender);
    }
    static chat::ChatsCompanion direct(const QString& id, const QString& peer) {
        return ChatDbFixture::direct(id, peer);
    }
    static chat::UsersCompanion user(int n, const QString& username) { return ChatDbFixture::user(n, username); }
};

}  // namespace velm::test
