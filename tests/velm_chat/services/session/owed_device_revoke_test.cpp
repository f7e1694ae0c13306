/*
 * Drives owed::keep and owed::settle against a scripted transport and a secure store held by the
 * fixture. Each case stores a refresh token, lets settle talk to the handler, then compares the
 * outcome, the token left in the store and the order of the requested paths. The path list shows
 * how far settle got: refresh, revoke, then logout.
 */
#include "velm_chat/services/session/owed_device_revoke.h"

#include "platform/secure_store.h"
#include "tests/velm_chat/services/delivery_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <stdexcept>

namespace velm::test {
namespace {

using chat::owed_device_revoke::Outcome;
namespace owed = chat::owed_device_revoke;

class OwedDeviceRevokeTest : public DeliveryTest {
protected:
    // The store belongs to the base class, so it exists before this body runs and outlives the
    // destructor below, which uninstalls it.
    OwedDeviceRevokeTest() { platform::SecureStore::install(&secrets); }
    ~OwedDeviceRevokeTest() override { platform::SecureStore::install(nullptr); }

    // Reads the entry straight from the store, so the check does not depend on what settle
    // reports.
    std::optional<QString> kept() { return run(secrets.read(owed::tokenEntry(kOwnerA))); }
    QStringList paths() const {
        QStringList out;
        for (const auto& r : transport->requests) out << r.url.path();
        return out;
    }
};

// The signed-out account's kept session revokes this device at the next start, on the side:
// the client's own session stays as it was. What the server answers decides whether the
// revoke is done, waits for the next start (the renewed token kept), or can no longer be made.
TEST_F(OwedDeviceRevokeTest, TheKeptSessionRevokesTheDeviceOrWaitsForTheNextStart) {
    // Shared by both calls: refused and another apply only to the refresh, unknownDevice only to
    // the revoke.
    enum class Step { fine, unreachable, refused, another, unknownDevice };
    struct Case {
        const char* name;
        Step refresh;
        Step revoke;
        Outcome outcome;
        std::optional<QString> keptAfter;
        QStringList calls;
    };
    const QString token = QStringLiteral("/auth/v1/token");
    const QString rpc = QStringLiteral("/rest/v1/rpc/revoke_account_device");
    const QString logout = QStringLiteral("/auth/v1/logout");
    // When the revoke fails after a good refresh, the token to keep is refresh-renewed, the one
    // the server has just handed out. An unknown device counts as revoked, and the logout still
    // follows. A session of another account stops before the revoke, so that account's device is
    // not touched.
    const Case cases[] = {
        {"revoked", Step::fine, Step::fine, Outcome::revoked, std::nullopt, {token, rpc, logout}},
        {"the device unknown to the server", Step::fine, Step::unknownDevice, Outcome::revoked, std::nullopt,
         {token, rpc, logout}},
        {"offline", Step::unreachable, Step::fine, Outcome::stillOwed, QStringLiteral("refresh-kept"), {token}},
        {"offline at the revoke", Step::fine, Step::unreachable, Outcome::stillOwed, QStringLiteral("refresh-renewed"),
         {token, rpc}},
        {"the session ended on the server", Step::refused, Step::fine, Outcome::nothingKept, std::nullopt, {token}},
        {"another account's session", Step::another, Step::fine, Outcome::nothingKept, std::nullopt, {token}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport->requests.clear();
        run(owed::keep(kOwnerA, QStringLiteral("refresh-kept")));
        // Captures the case by reference, which holds because settle finishes within the iteration
        // and the handler is replaced after the loop.
        transport->handler = [&](const supabase::HttpRequest& r) -> supabase::HttpResponse {
            const QString path = r.url.path();
            if (path == token) {
                // No connection at all is a throw, while the 503 further down is an answer from a
                // server that is down; both must leave the revoke owed.
                if (c.refresh == Step::unreachable) throw std::runtime_error("SocketException: offline");
                if (c.refresh == Step::refused) return answer({{"error", "invalid_grant"}}, 400);
                EXPECT_EQ(QJsonDocument::fromJson(r.body).object().value("refresh_token").toString(), "refresh-kept");
                return answer({{"access_token", "access-side"},
                               {"refresh_token", "refresh-renewed"},
                               {"user", QJsonObject{{"id", c.refresh == Step::another ? kOwnerB : kOwnerA}}}});
            }
            // Requests after the refresh must carry the access token it returned, not one from the
            // client.
            EXPECT_EQ(r.header("Authorization"), "Bearer access-side");
            if (path == rpc) {
                if (c.revoke == Step::unreachable) return answer({{"message", "down"}}, 503);
                if (c.revoke == Step::unknownDevice)
                    return answer({{"message", "revoke_account_device: velm_code=unknown_device"}}, 400);
                EXPECT_EQ(QJsonDocument::fromJson(r.body).object().value("p_device_id").toString(), "device-1");
                return {204, {}, {}};
            }
            return {204, {}, {}};
        };
        EXPECT_EQ(run(owed::settle(kOwnerA, QStringLiteral("device-1"))), c.outcome);
        EXPECT_EQ(kept(), c.keptAfter);
        EXPECT_EQ(paths(), c.calls);
        EXPECT_FALSE(supabase::SupabaseClient::instance().auth().currentSession()) << "the client's session is untouched";
        // The offline cases leave a token behind; the check after the loop needs the entry to be
        // empty.
        run(secrets.remove(owed::tokenEntry(kOwnerA)));
    }
    // Nothing kept: nothing is asked.
    transport->handler = [](const supabase::HttpRequest&) { return supabase::HttpResponse{204, {}, {}}; };
    transport->requests.clear();
    EXPECT_EQ(run(owed::settle(kOwnerA, QStringLiteral("device-1"))), Outcome::nothingKept);
    EXPECT_TRUE(transport->requests.empty());
}

}  // namespace
}  // namespace velm::test
