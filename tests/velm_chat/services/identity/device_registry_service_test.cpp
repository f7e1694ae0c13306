/*
 * Runs the device registry against an in-memory backend to check registration, listing, revocation
 * and the heartbeat. Calls go from the fixture through the registry to the fake, which keeps rows
 * as JSON and counts requests; tests change the rows or the signed-in user directly to stage
 * another account, then read the rows back. Time moves only when a test advances the fake clock.
 * The last test needs no backend and converts JSON rows on their own.
 */
#include "core/date_time.h"
#include "platform/secure_store.h"
#include "supabase/errors.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/services/identity/device_registry_backend.h"
#include "velm_chat/services/identity/device_registry_service.h"

#include <gtest/gtest.h>

#include <QMap>

using namespace velm;
using namespace velm::chat;
using velm::test::runTask;

namespace {

// account_devices as the backend keeps it: device ids unique across accounts, other
// accounts' rows invisible to the caller.
class FakeRegistryBackend final : public DeviceRegistryBackend {
public:
    // QMap iterates in key order, so listDevices hands rows out sorted by device id and tests can
    // index the result.
    QMap<QString, QJsonObject> rows;  // by device id
    std::optional<QString> signedIn;
    // Raised on entry by each request method, even one that then fails or matches no row, so an
    // unchanged count proves the registry stopped before the backend. Asking for the signed-in
    // user is not counted.
    int calls = 0;

    std::optional<QString> signedInUserId() const override { return signedIn; }
    QCoro::Task<QueryResult<bool>> insertDevice(QJsonObject row) override {
        ++calls;
        const QString id = row.value("device_id").toString();
        // Looks at all rows whoever owns them, so an id of another account collides although the
        // caller cannot see that row. 23505 is PostgreSQL's unique-violation code.
        if (rows.contains(id)) throw supabase::PostgrestException("duplicate key", "23505");
        // Fixed stamps, not the fake clock's time; the heartbeat test compares with this literal
        // to tell whether a beat was written.
        row.insert("linked_at", "2025-03-01T09:00:00Z");
        row.insert("last_seen_at", "2025-03-01T09:00:00Z");
        rows.insert(id, row);
        co_return QueryResult<bool>::succeeded(true);
    }
    QCoro::Task<QueryResult<QJsonArray>> refreshDevice(QString deviceId, QString userId,
                                                         QJsonObject change) override {
        ++calls;
        QJsonArray hit;
        // A row the caller cannot see gives an empty array, not a failure. A revoked row is still
        // changed and comes back with its revoked_at; for a row never revoked that value is
        // undefined, which QJsonObject drops, so the answer holds just device_id.
        if (visible(deviceId, userId)) {
            for (auto it = change.begin(); it != change.end(); ++it) rows[deviceId].insert(it.key(), it.value());
            hit.append(QJsonObject{{"device_id", deviceId}, {"revoked_at", rows[deviceId].value("revoked_at")}});
        }
        co_return QueryResult<QJsonArray>::succeeded(hit);
    }
    QCoro::Task<QueryResult<bool>> recordHeartbeat(QString deviceId, QString userId, QString at) override {
        ++calls;
        // Succeeds even when no row matches, as an SQL update of zero rows does.
        if (visible(deviceId, userId)) rows[deviceId].insert("last_seen_at", at);
        co_return QueryResult<bool>::succeeded(true);
    }
    QCoro::Task<QueryResult<QJsonArray>> listDevices(QString userId) override {
        ++calls;
        QJsonArray out;
        for (const auto& row : rows) {
            // A missing or null revoked_at counts as not revoked. The signed-in user is not
            // consulted here, so the refusal to list another account has to come from the
            // registry.
            if (row.value("user_id").toString() == userId && !row.value("revoked_at").isString()) out.append(row);
        }
        co_return QueryResult<QJsonArray>::succeeded(out);
    }
    QCoro::Task<QueryResult<QJsonArray>> fetchRevocation(QString deviceId, QString userId) override {
        ++calls;
        QJsonArray out;
        if (visible(deviceId, userId)) out.append(rows[deviceId]);
        co_return QueryResult<QJsonArray>::succeeded(out);
    }
    QCoro::Task<QueryResult<bool>> revokeDevice(QString deviceId) override {
        ++calls;
        // No user is passed in, so the owner is taken from the session; when signed out nothing is
        // visible and the call fails. The row stays and is merely stamped, which keeps its id
        // taken.
        if (!visible(deviceId, signedIn.value_or(QString()))) co_return QueryResult<bool>::failed("not found");
        rows[deviceId].insert("revoked_at", "2025-03-01T11:00:00Z");
        co_return QueryResult<bool>::succeeded(true);
    }

private:
    // The row must exist, belong to userId, and userId must be the signed-in user. Callers check
    // this before using rows[deviceId], which would otherwise insert an empty row for an unknown
    // id.
    bool visible(const QString& deviceId, const QString& userId) const {
        return rows.contains(deviceId) && rows[deviceId].value("user_id").toString() == userId && signedIn == userId;
    }
};

class DeviceRegistryTest : public ::testing::Test {
protected:
    DeviceRegistryTest() { backend->signedIn = QStringLiteral("user-a"); }
    std::optional<QString> registerDevice(const QString& deviceId, const QString& userId = "user-a",
                                          const QString& platform = "windows", const QString& origin = "bootstrap") {
        return runTask(registry.ensureRegistered(deviceId, platform, userId, QStringLiteral("1.4.0"),
                                                 QStringLiteral("Laptop"), origin));
    }

    test::TempDir dir;
    test::FakeClockScope clock;
    std::shared_ptr<FakeRegistryBackend> backend = std::make_shared<FakeRegistryBackend>();
    platform::InMemorySecureStore store;
    // Declared after backend and store because its initializer uses both; it is also destroyed
    // before them.
    DeviceRegistryService registry{backend, &store};
};

TEST_F(DeviceRegistryTest, RegistrationDeclinesBadInputWithoutABackendCall) {
    struct Case {
        const char* name;
        QString deviceId;
        QString userId;
        QString platform;
        QString origin;
        const char* line;
    };
    // Each case spoils one input and leaves the others valid, so the expected log line names the
    // check that stopped it.
    const QList<Case> cases{
        {"empty id", "", "user-a", "windows", "bootstrap", "DEVREG: ensureRegistered called with an empty id — skipped"},
        {"unknown platform", "dev-1", "user-a", "beos", "bootstrap",
         "DEVREG: platform \"beos\" is not one of {\"android\", \"ios\", \"windows\", \"macos\", \"linux\"} — not "
         "registering (the CHECK constraint would reject it)."},
        {"origin", "dev-1", "user-a", "windows", "copy",
         "DEVREG: origin \"copy\" is not one of {\"bootstrap\", \"link\"} — not registering."},
        {"other account", "dev-1", "user-b", "windows", "bootstrap",
         "DEVREG: not registering dev-1 — session is user-a, not user-b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        EXPECT_EQ(registerDevice(c.deviceId, c.userId, c.platform, c.origin), std::nullopt);
        EXPECT_TRUE(logs.contains(QString::fromUtf8(c.line)));
        // The fixture is shared by all cases, so the count adds up over the loop and must still be
        // zero at the end.
        EXPECT_EQ(backend->calls, 0);
    }
}

TEST_F(DeviceRegistryTest, ReRegisteringRefreshesAndAForeignOrRevokedIdAnswersNone) {
    EXPECT_EQ(registerDevice("dev-1"), QStringLiteral("dev-1"));
    // A minute passes so that the refresh has a new time to write; last_seen_at must then equal
    // the fake clock's present time, not the literal set on insert.
    clock.clock.advance(60000);
    EXPECT_EQ(registerDevice("dev-1"), QStringLiteral("dev-1"));
    EXPECT_EQ(core::DateTime::tryParse(backend->rows["dev-1"].value("last_seen_at").toString())->microsecondsSinceEpoch(),
              clock.clock.nowMicros());

    // Put straight into the map, since the registry declines to register for user-b while user-a
    // is signed in. Comparing the whole row afterwards shows that it was neither claimed nor
    // refreshed.
    backend->rows.insert("dev-b", QJsonObject{{"device_id", "dev-b"}, {"user_id", "user-b"}, {"platform", "ios"},
                                              {"last_seen_at", "2025-01-01T00:00:00Z"}});
    const QJsonObject before = backend->rows["dev-b"];
    test::LogCapture logs;
    EXPECT_EQ(registerDevice("dev-b"), std::nullopt);
    EXPECT_EQ(backend->rows["dev-b"], before);
    EXPECT_TRUE(logs.contains("DEVREG: device id dev-b is registered to a DIFFERENT account — not claiming it for user-a."));

    EXPECT_TRUE(runTask(registry.revokeDevice("dev-1")));
    // The revoked row still holds the id, and registering again must not bring it back.
    EXPECT_EQ(registerDevice("dev-1"), std::nullopt);
    EXPECT_EQ(runTask(registry.isThisDeviceRevoked("dev-1", "user-a")), true);
    // No answer is different from false: dev-b belongs to someone else, and in the next line
    // user-b is not the signed-in user, so neither can be called revoked or not.
    EXPECT_EQ(runTask(registry.isThisDeviceRevoked("dev-b", "user-a")), std::nullopt);
    EXPECT_EQ(runTask(registry.isThisDeviceRevoked("dev-1", "user-b")), std::nullopt);
}

TEST_F(DeviceRegistryTest, TheListLeavesOutRevokedDevicesAndKnowsThisOneIgnoringCase) {
    // The stored id is upper case while the row says dev-1; they must still match as this device.
    runTask(store.write("device_key_id_user-a", "DEV-1"));
    registerDevice("dev-1");
    registerDevice("dev-2", "user-a", "android", "link");
    registerDevice("dev-3");
    // Registered with origin link, then set to null, so the bootstrap expected below is the
    // default for a row without an origin.
    backend->rows["dev-2"].insert("origin", QJsonValue::Null);
    runTask(registry.revokeDevice("dev-3"));

    const auto devices = runTask(registry.listDevices("user-a"));
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].deviceId, QStringLiteral("dev-1"));
    EXPECT_TRUE(devices[0].isThisDevice);
    EXPECT_EQ(devices[0].displayName, QStringLiteral("Laptop"));
    EXPECT_EQ(devices[1].origin, QStringLiteral("bootstrap"));
    EXPECT_FALSE(devices[1].isThisDevice);

    // An empty user id gives an empty list, whereas an id other than the signed-in one throws.
    EXPECT_TRUE(runTask(registry.listDevices("")).isEmpty());
    try {
        runTask(registry.listDevices("user-b"));
        ADD_FAILURE() << "listed another account";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "listDevices(user-b) called while signed in as user-a");
    }
}

TEST_F(DeviceRegistryTest, TheHeartbeatBeatsEveryMinuteForTheSignedInUserOnly) {
    registerDevice("dev-1");
    const auto handle = registry.startHeartbeat("dev-1", "user-a");
    // 59 s leave the stamp from the insert untouched, so starting the heartbeat does not write one
    // at once; one more second completes the minute.
    clock.clock.advance(59000);
    EXPECT_EQ(backend->rows["dev-1"].value("last_seen_at").toString(), QStringLiteral("2025-03-01T09:00:00Z"));
    clock.clock.advance(1000);
    const QString beat = backend->rows["dev-1"].value("last_seen_at").toString();
    EXPECT_NE(beat, QStringLiteral("2025-03-01T09:00:00Z"));
    // The next beat falls due under another user. recordHeartbeat would count even a call that
    // matches no row, so the equal count shows the session is checked before the backend is
    // reached.
    backend->signedIn = QStringLiteral("user-b");
    const int calls = backend->calls;
    clock.clock.advance(60000);
    EXPECT_EQ(backend->calls, calls);
}

TEST(LinkedDevice, RowsOfTheWrongShapeFailTheConversion) {
    const QJsonObject good{{"device_id", "d"}, {"user_id", "u"}, {"platform", "ios"},
                           {"linked_at", "2025-03-01T10:00:00+02:00"}, {"last_seen_at", "2025-03-01T10:00:00Z"}};
    const auto device = LinkedDevice::fromJson(good, std::nullopt);
    // 10:00 at +02:00 is 08:00 UTC, so the offset has to be applied and not dropped.
    EXPECT_EQ(device.linkedAt, core::DateTime::utc(2025, 3, 1, 8));
    EXPECT_FALSE(device.isThisDevice);
    for (const auto& [column, value] : QList<std::pair<QString, QJsonValue>>{
             {"device_id", 3}, {"user_id", QJsonValue::Null}, {"is_primary", "yes"}, {"linked_at", "soon"},
             {"revoked_at", 5}, {"display_name", true}}) {
        SCOPED_TRACE(column.toStdString());
        QJsonObject row = good;
        // Replaces a column of the good row or adds one it lacks, so one wrong value is tested at
        // a time. The good row converts without is_primary, revoked_at and display_name, so those
        // may be absent but not of the wrong type.
        row.insert(column, value);
        EXPECT_THROW(LinkedDevice::fromJson(row, std::nullopt), std::invalid_argument);
    }
}

}  // namespace
