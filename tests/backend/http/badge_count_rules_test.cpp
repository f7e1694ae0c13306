// The unread total an account reports for its badge, against a second account that tries
// to read or set it and against counts that must be refused.
#include "backend/devserver/jwt.h"
#include "core/clock.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendClient;
using test::BackendResponse;
using test::BackendUser;
using test::json;

namespace {

// Writes and checks take separate ways: reset() calls the server function with an account's token,
// while stored() reads the table with a service-role token, so a check does not depend on what the
// account may see.
class BadgeCountRules : public ::testing::Test {
protected:
    // An empty bearer sends no Authorization header, leaving just the anon key. The arguments pass
    // through unchecked, so bad ones reach the server.
    BackendResponse reset(const QString& bearer, const QJsonObject& args) {
        return backend.send("POST", "/rest/v1/rpc/reset_badge_count", json(args), {}, bearer);
    }
    // What the server holds, read as the service.
    QJsonArray stored(const BackendUser& user) {
        const qint64 now = core::clock().nowMs() / 1000;
        const QString service = QString::fromLatin1(
            devserver::signJwt({{"role", "service_role"}, {"iat", now}, {"exp", now + 600}}, backend.secret()));
        return backend.send("GET", "/rest/v1/badge_counts?user_id=eq." + user.id, {}, {}, service).json.toArray();
    }
    // -1 stands for no row at all, which keeps it apart from a stored count of 0.
    static int countOf(const QJsonArray& rows) { return rows.isEmpty() ? -1 : rows.first()["count"].toInt(); }

    BackendClient backend;
};

TEST_F(BadgeCountRules, EachAccountSetsOnlyItsOwnCountAndNeverANegativeOne) {
    const auto owner = backend.signUp("BadgeA");
    const auto other = backend.signUp("BadgeB");

    ASSERT_EQ(reset(owner.accessToken, {{"p_count", 4}}).status, 204);
    EXPECT_EQ(countOf(stored(owner)), 4);
    ASSERT_EQ(reset(owner.accessToken, {{"p_count", 0}}).status, 204);
    EXPECT_EQ(countOf(stored(owner)), 0);
    // Leaves a count other than 0, so a refused call that still cleared or changed the row would
    // show below.
    ASSERT_EQ(reset(owner.accessToken, {{"p_count", 7}}).status, 204);

    struct Refused {
        const char* what;
        QJsonObject args;
    };
    // The missing case sends p_count as JSON null; the key itself is present.
    for (const Refused& r : {Refused{"negative", {{"p_count", -1}}}, Refused{"missing", {{"p_count", QJsonValue()}}}}) {
        SCOPED_TRACE(r.what);
        const auto answer = reset(owner.accessToken, r.args);
        EXPECT_EQ(answer.status, 400) << answer.body.toStdString();
        EXPECT_EQ(countOf(stored(owner)), 7);
    }

    // The second account: its own call touches only its own row; it cannot see, write or
    // delete the owner's.
    ASSERT_EQ(reset(other.accessToken, {{"p_count", 99}}).status, 204);
    EXPECT_EQ(countOf(stored(owner)), 7);
    EXPECT_EQ(countOf(stored(other)), 99);
    // The query has no user filter on purpose: two rows exist by now, so getting one back shows
    // that the server narrows the result to the caller.
    const auto seen = backend.send("GET", "/rest/v1/badge_counts?select=user_id,count", {}, {}, other.accessToken);
    ASSERT_EQ(seen.status, 200);
    ASSERT_EQ(seen.json.toArray().size(), 1);
    EXPECT_EQ(seen.json.toArray().first()["user_id"].toString(), other.id);
    // Had this update or the insert below gone through, the count would no longer be 7 at the last
    // check.
    const auto written = backend.send("PATCH", "/rest/v1/badge_counts?user_id=eq." + owner.id, json({{"count", 0}}),
                                      {}, other.accessToken);
    EXPECT_GE(written.status, 400) << written.body.toStdString();
    const auto inserted = backend.send("POST", "/rest/v1/badge_counts", json({{"user_id", owner.id}, {"count", 1}}),
                                       {}, other.accessToken);
    EXPECT_GE(inserted.status, 400) << inserted.body.toStdString();
    // The status is not checked, because a delete that matches no row the caller may touch can
    // still report success. The 7 read back next is what decides.
    backend.send("DELETE", "/rest/v1/badge_counts?user_id=eq." + owner.id, {}, {}, other.accessToken);
    EXPECT_EQ(countOf(stored(owner)), 7);

    // Without an account nobody sets a count.
    EXPECT_GE(reset({}, {{"p_count", 1}}).status, 400);
}

}  // namespace
