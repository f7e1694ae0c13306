#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/new_id.h"
#include "tests/support/json_text.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendClient;
using test::BackendUser;
using test::json;
using test::newId;

namespace {

// One account signed in on two computers, each with its own session and device row; the
// second one is removed and then tries what a removed device would try.
class RemovedDevice : public ::testing::Test {
protected:
    void SetUp() override {
        first = backend.signUp("Rm");
        const auto signIn = backend.send("POST", "/auth/v1/token?grant_type=password",
                                         json({{"email", first.email}, {"password", first.password}}));
        ASSERT_EQ(signIn.status, 200) << signIn.body.toStdString();
        second = first;
        second.accessToken = signIn.json["access_token"].toString();
        second.refreshToken = signIn.json["refresh_token"].toString();
        ASSERT_EQ(addDevice(first, firstDevice).status, 201);
        ASSERT_EQ(addDevice(second, secondDevice).status, 201);
    }
    test::BackendResponse as(const BackendUser& user, const QByteArray& method, const QString& path,
                             const QJsonObject& body = {}) {
        return backend.send(method, path, body.isEmpty() ? QByteArray() : json(body),
                            {{"Prefer", "return=representation"}}, user.accessToken);
    }
    test::BackendResponse addDevice(const BackendUser& user, const QString& deviceId) {
        return as(user, "POST", "/rest/v1/account_devices",
                  {{"device_id", deviceId}, {"user_id", user.id}, {"platform", "linux"}, {"origin", "bootstrap"}});
    }
    test::BackendResponse revoke(const BackendUser& by, const QString& deviceId) {
        return as(by, "POST", "/rest/v1/rpc/revoke_account_device", {{"p_device_id", deviceId}});
    }
    test::BackendResponse refresh(const QString& token) {
        return backend.send("POST", "/auth/v1/token?grant_type=refresh_token", json({{"refresh_token", token}}));
    }
    int activeKeys(const BackendUser& reader, const QString& owner) {
        return as(reader, "GET", "/rest/v1/user_public_keys?user_id=eq." + owner + "&is_active=is.true")
            .json.toArray()
            .size();
    }

    BackendClient backend;
    BackendUser first;
    BackendUser second;
    const QString firstDevice = newId();
    const QString secondDevice = newId();
};

TEST_F(RemovedDevice, LosesItsSignInAndEveryReadAtTheRemoval) {
    ASSERT_EQ(revoke(first, secondDevice).status / 100, 2);

    const auto refused = refresh(second.refreshToken);
    EXPECT_EQ(refused.status, 400) << refused.body.toStdString();
    EXPECT_TRUE(refused.body.contains("velm_code=device_removed")) << refused.body.toStdString();

    // The access token it still holds opens nothing of the account any more.
    const QStringList reads{"/rest/v1/account_devices?user_id=eq." + first.id, "/rest/v1/profiles?id=eq." + first.id,
                            "/rest/v1/messages?select=id", "/rest/v1/conversations?select=id"};
    for (const QString& read : reads) {
        SCOPED_TRACE(read.toStdString());
        const auto response = as(second, "GET", read);
        EXPECT_EQ(response.status, 403) << response.body.toStdString();
        EXPECT_TRUE(response.body.contains("velm_code=device_removed")) << response.body.toStdString();
        EXPECT_FALSE(response.json.isArray());
    }
    // Nor can it put itself back: registering again, a heartbeat or a procedure.
    EXPECT_EQ(addDevice(second, newId()).status, 403);
    EXPECT_EQ(as(second, "PATCH", "/rest/v1/account_devices?device_id=eq." + secondDevice,
                 {{"last_seen_at", "2030-01-01T00:00:00Z"}})
                  .status,
              403);
    EXPECT_EQ(revoke(second, firstDevice).status, 403);

    // The computer that removed it goes on as before.
    const auto mine = as(first, "GET", "/rest/v1/account_devices?revoked_at=is.null");
    ASSERT_EQ(mine.status, 200) << mine.body.toStdString();
    EXPECT_EQ(mine.json.toArray().size(), 1);
    EXPECT_EQ(refresh(first.refreshToken).status, 200);
}

TEST_F(RemovedDevice, TheLastDeviceLeavingTakesTheAccountKeyWithIt) {
    const BackendUser peer = backend.signUp("Peer");
    ASSERT_EQ(revoke(second, secondDevice).status / 100, 2);
    const auto reset = as(first, "POST", "/rest/v1/rpc/reset_identity_key",
                          {{"p_public_key", test::kPublishedTestKey}, {"p_device_id", firstDevice},
                           {"p_revoke_others", false}});
    ASSERT_EQ(reset.status, 200) << reset.body.toStdString();
    ASSERT_EQ(activeKeys(peer, first.id), 1);

    // A third computer joins and signs out again: the first still holds the key.
    const auto signIn = backend.send("POST", "/auth/v1/token?grant_type=password",
                                     json({{"email", first.email}, {"password", first.password}}));
    BackendUser third = first;
    third.accessToken = signIn.json["access_token"].toString();
    const QString thirdDevice = newId();
    ASSERT_EQ(addDevice(third, thirdDevice).status, 201);
    ASSERT_EQ(revoke(third, thirdDevice).status / 100, 2);
    EXPECT_EQ(activeKeys(peer, first.id), 1);

    // The last one signing out leaves senders with no key to encrypt to.
    ASSERT_EQ(revoke(first, firstDevice).status / 100, 2);
    EXPECT_EQ(activeKeys(peer, first.id), 0);
}

}  // namespace
