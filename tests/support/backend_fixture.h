/*
 * Gives backend tests a complete client wired to a local scripted server, so that requests can be
 * scripted, recorded and timed without a real backend.
 */
#pragma once

#include "supabase/supabase_client.h"

#include "platform/secure_store.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/jwt_fixture.h"
#include "tests/support/scripted_server.h"
#include "tests/support/task_runner.h"

#include <QJsonObject>

#include <gtest/gtest.h>

namespace velm::test {

using Reply = ScriptedServer::Reply;

// A client of the scripted server, with a fake clock and an in-memory secure store.
class BackendTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the server and the store exist before the client
    // takes their address.
    BackendTest()
        : client(server.url(), QStringLiteral("anon-key"),
                 supabase::SupabaseClientOptions{std::make_shared<supabase::QtHttpTransport>(), &store}) {}

    // Makes every test fail on a request that it did not announce.
    void TearDown() override {
        EXPECT_TRUE(server.unexpected().isEmpty()) << "unexpected request: "
                                                   << server.unexpected().value(0).target.toStdString();
    }

    // Needs at least one recorded request, as last() on an empty list is invalid.
    const ScriptedServer::Request& lastRequest() const { return server.requests().last(); }

    FakeClockScope clockScope;
    ScriptedServer server;
    platform::InMemorySecureStore store;
    supabase::SupabaseClient client;
};

}  // namespace velm::test
