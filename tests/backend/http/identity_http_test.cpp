/*
 * Exercises the backend's rules for account devices and identity keys over HTTP, with two accounts
 * that try each other's limits. The fixture signs both up before each test; addDevice and rpc
 * build REST calls and hand them to as, which sends them under the chosen user's access token.
 * Rows are read back through the same interface, so a check sees what that account is shown. A
 * test that resets or claims a key registers a device first, because the procedures answer
 * unknown_device for an id the caller has not registered.
 */
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/new_id.h"
#include "tests/support/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendClient;
using test::BackendUser;
using test::json;
using test::newId;

namespace {

// Published forms of P-256 points (G, 2G): base64 of 0x04 || x || y.
const QString kKeyG = test::kPublishedTestKey;
// A second well-formed key, so the later resets that carry it are refused for the state of the
// devices and not for the form of the key.
const QString kKey2G = QStringLiteral("BHzyexiNA09+ilI4AwS1GsPAiWnid/IbNaYLSPxHZpl4B3dVENuO0EApPZrGn3Qw27p9reY86YIpngS3nSJ4c9E=");

class BackendIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        a = backend.signUp("Dev");
        b = backend.signUp("Dev");
    }
    test::BackendResponse as(const BackendUser& user, const QByteArray& method, const QString& path,
                             const QJsonObject& body = {}) {
        // An empty object goes out as no body at all, which is what GET needs. The Prefer header
        // makes a write answer with the rows it touched, so a PATCH that matched nothing shows as
        // an empty array.
        return backend.send(method, path, body.isEmpty() ? QByteArray() : json(body),
                            {{"Prefer", "return=representation"}}, user.accessToken);
    }
    test::BackendResponse addDevice(const BackendUser& user, const QString& deviceId,
                                    const QString& platform = "windows") {
        // user_id has to be the id behind the token: the row is inserted as that user, not by a
        // privileged account.
        return as(user, "POST", "/rest/v1/account_devices",
                  {{"device_id", deviceId}, {"user_id", user.id}, {"platform", platform}, {"origin", "bootstrap"}});
    }
    test::BackendResponse rpc(const BackendUser& user, const QString& name, const QJsonObject& args) {
        return as(user, "POST", "/rest/v1/rpc/" + name, args);
    }

    BackendClient backend;
    BackendUser a;
    BackendUser b;
};

TEST_F(BackendIdentity, DeviceRowsAreTheirAccountsOwnAndOnlyThreeColumnsChange) {
    const QString device = newId();
    ASSERT_EQ(addDevice(a, device).status, 201);
    EXPECT_EQ(addDevice(a, newId(), "linux").status, 201);
    EXPECT_EQ(addDevice(a, newId(), "beos").status / 100, 4);
    // The id is unique across accounts.
    const auto duplicate = addDevice(b, device);
    EXPECT_EQ(duplicate.status, 409) << duplicate.body.toStdString();
    // 23505 is PostgreSQL's unique_violation, so the 409 comes from the repeated id and not from
    // some other conflict.
    EXPECT_TRUE(duplicate.body.contains("23505"));

    const QString row = "/rest/v1/account_devices?device_id=eq." + device;
    EXPECT_EQ(as(b, "GET", row).json.toArray().size(), 0);
    // The other account gets no rows instead of an error, so the owner's read that follows is what
    // shows the name is still null.
    EXPECT_EQ(as(b, "PATCH", row, {{"display_name", "stolen"}}).json.toArray().size(), 0);
    EXPECT_EQ(as(a, "GET", row).json.toArray().first()["display_name"], QJsonValue::Null);

    struct Case {
        const char* column;
        QJsonValue value;
        bool allowed;
    };
    // One column per PATCH, so a refusal can be pinned on that column. The first three are
    // accepted, the last four refused; user_id stands for giving the device to another account.
    const QList<Case> cases{{"display_name", "Laptop", true},   {"app_version", "1.4.0", true},
                            {"last_seen_at", "2025-03-01T10:00:00Z", true}, {"revoked_at", QJsonValue::Null, false},
                            {"platform", "ios", false},          {"user_id", b.id, false},
                            {"is_primary", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        const auto response = as(a, "PATCH", row, {{QString::fromLatin1(c.column), c.value}});
        // Integer division keeps the class of the status: 200 and 204 give 2 and count as allowed,
        // 403 gives 4 and does not.
        EXPECT_EQ(response.status / 100 == 2, c.allowed) << response.body.toStdString();
    }
    // Read after the whole table has run: the name from the first case has survived the refused
    // updates, and the row is still visible to its owner.
    EXPECT_EQ(as(a, "GET", row).json.toArray().first()["display_name"], QJsonValue("Laptop"));
}

TEST_F(BackendIdentity, TheProceduresRefuseWithTheirCodes) {
    const QString device = newId();
    struct Case {
        const char* name;
        // Deferred so that each request is sent inside its own SCOPED_TRACE and in table order.
        // The order matters: the first two cases need the device id to be registered nowhere, and
        // the third registers it.
        std::function<test::BackendResponse()> call;
        const char* code;
    };
    const QList<Case> cases{
        {"claim for an unregistered device",
         [&]() { return rpc(a, "claim_identity_key", {{"p_key_id", newId()}, {"p_device_id", device}}); },
         "velm_code=unknown_device"},
        {"reset for an unregistered device",
         [&]() {
             return rpc(a, "reset_identity_key",
                        {{"p_public_key", kKeyG}, {"p_device_id", device}, {"p_revoke_others", true}});
         },
         "velm_code=unknown_device"},
        {"revoke of another account's device",
         [&]() {
             // From here on the device exists but belongs to b. The code expected is the same as
             // for an id that does not exist, so it does not tell a which of the two it met.
             addDevice(b, device);
             return rpc(a, "revoke_account_device", {{"p_device_id", device}});
         },
         "velm_code=unknown_device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = c.call();
        EXPECT_EQ(response.status / 100, 4) << response.body.toStdString();
        EXPECT_TRUE(response.body.contains(c.code)) << response.body.toStdString();
    }
}

TEST_F(BackendIdentity, AResetReplacesTheKeyAndAYoungDeviceCannotPushOutTheOthers) {
    const QString first = newId();
    ASSERT_EQ(addDevice(a, first).status, 201);
    // Revoking the others is accepted here because this is still the account's sole device.
    const auto reset = rpc(a, "reset_identity_key", {{"p_public_key", kKeyG}, {"p_device_id", first}, {"p_revoke_others", true}});
    ASSERT_EQ(reset.status, 200) << reset.body.toStdString();
    // The procedure answers with a bare JSON string, the id of the new key, and not with an
    // object.
    const QString keyId = reset.json.toString();
    EXPECT_FALSE(keyId.isEmpty());
    const auto keys = as(a, "GET", "/rest/v1/user_public_keys?user_id=eq." + a.id + "&is_active=is.true");
    ASSERT_EQ(keys.json.toArray().size(), 1);
    EXPECT_EQ(keys.json.toArray().first()["key_id"].toString(), keyId);

    // A second device that just joined.
    ASSERT_EQ(addDevice(a, newId()).status, 201);
    // The same call succeeded with one device. With a second one linked, asking to revoke it is
    // refused, and the next call shows that leaving it linked is refused too.
    const auto young = rpc(a, "reset_identity_key", {{"p_public_key", kKey2G}, {"p_device_id", first}, {"p_revoke_others", true}});
    EXPECT_TRUE(young.body.contains("velm_code=bootstrap_too_young")) << young.body.toStdString();
    const auto kept = rpc(a, "reset_identity_key", {{"p_public_key", kKey2G}, {"p_device_id", first}, {"p_revoke_others", false}});
    EXPECT_TRUE(kept.body.contains("velm_code=other_devices_linked")) << kept.body.toStdString();

    // Claiming the first key after both refusals shows that they left it in place.
    const auto claim = rpc(a, "claim_identity_key", {{"p_key_id", keyId}, {"p_device_id", first}});
    EXPECT_EQ(claim.status / 100, 2) << claim.body.toStdString();
    const auto foreign = rpc(b, "claim_identity_key", {{"p_key_id", keyId}, {"p_device_id", first}});
    EXPECT_TRUE(foreign.body.contains("velm_code=unknown_device")) << foreign.body.toStdString();
}

TEST_F(BackendIdentity, AResetAcceptsOnlyThePublishedFormOfAPublicKey) {
    const QString device = newId();
    ASSERT_EQ(addDevice(a, device).status, 201);
    const QByteArray raw = QByteArray::fromBase64(kKeyG.toLatin1());
    auto b64 = [](const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); };
    // Each entry breaks one property of the 65-byte form: 1 + 32 = 33 bytes for the compressed
    // point, 64 and 66 for the lengths beside it, then a wrong first byte at the right length. The
    // last two carry the right bytes in a different text: a decoder that skips whitespace would
    // accept the line break, and the base64url case differs from kKeyG only while that key
    // contains a '+' or '/'.
    const std::pair<const char*, QString> bad[] = {
        {"any text", "BNEW"},
        {"compressed point", b64(QByteArray(1, '\x02') + raw.mid(1, 32))},
        {"64 bytes", b64(raw.left(64))},
        {"66 bytes", b64(raw + QByteArray(1, '\0'))},
        {"65 bytes not beginning 0x04", b64(QByteArray(1, '\x05') + raw.mid(1))},
        {"line break inside", kKeyG.left(40) + "\n" + kKeyG.mid(40)},
        {"base64url alphabet", QString(kKeyG).replace('+', '-').replace('/', '_')},
    };
    for (const auto& [name, key] : bad) {
        SCOPED_TRACE(name);
        const auto refused =
            rpc(a, "reset_identity_key", {{"p_public_key", key}, {"p_device_id", device}, {"p_revoke_others", true}});
        EXPECT_EQ(refused.status / 100, 4) << refused.body.toStdString();
        // 22023 is PostgreSQL's invalid_parameter_value; it separates a refused key from a refused
        // device.
        EXPECT_TRUE(refused.body.contains("22023")) << refused.body.toStdString();
    }
    // Nothing was published by the refusals; the published form goes through.
    EXPECT_EQ(as(a, "GET", "/rest/v1/user_public_keys?user_id=eq." + a.id).json.toArray().size(), 0);
    const auto ok = rpc(a, "reset_identity_key", {{"p_public_key", kKeyG}, {"p_device_id", device}, {"p_revoke_others", true}});
    EXPECT_EQ(ok.status, 200) << ok.body.toStdString();
}

}  // namespace
