/*
 * Sends requests to the backend's REST interface and checks status codes, error codes and JSON
 * bodies. The fixture signs up a new account before each of its tests, seed() gives that account
 * three items, and as() sends a request with a chosen user's token, so what comes back has passed
 * the row rules for that user. The expected counts, orders and totals rest on the owner starting
 * with no items and seeing nobody else's. Within a test the steps often build on rows left by
 * earlier ones, so their order matters. The username test stands outside the fixture because it
 * asks without a user token.
 */
#include "tests/backend/http/backend_client.h"
#include "tests/support/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendClient;
using test::BackendUser;
using test::q;
using test::json;

namespace {

// Makes a write answer with the rows it touched. Without it an insert answers 201 with an empty
// body and a delete answers 204, so there would be nothing to compare.
const QList<QPair<QByteArray, QByteArray>> kReturnRows{{"Prefer", "return=representation"}};
// Asks for one bare object instead of an array, so fields are read without an index. A query that
// matches no row is then an error, 406, and not an empty list.
const QList<QPair<QByteArray, QByteArray>> kSingle{{"Accept", "application/vnd.pgrst.object+json"}};

// Keeps the order of the answer, so comparing with a list checks sorting as well as content. A
// value that is not an array, such as an error object, gives an empty list, and a row without a
// label gives an empty string.
QStringList labels(const QJsonValue& rows) {
    QStringList out;
    for (const auto& r : rows.toArray()) out.append(r.toObject()["label"].toString());
    return out;
}

// GoogleTest builds a new fixture object for each test, so the client and the owner's account are
// not shared between tests.
class BackendRest : public ::testing::Test {
protected:
    void SetUp() override { owner = backend.signUp("Rest"); }

    // The user's token decides whose rows the server shows or changes. The isolation test acts as
    // a stranger simply by passing another user here with the same path.
    test::BackendResponse as(const BackendUser& user, const QByteArray& method, const QString& path,
                             const QJsonValue& body = {}, const QList<QPair<QByteArray, QByteArray>>& headers = {}) {
        return backend.send(method, path, body.isUndefined() ? QByteArray() : json(body), headers, user.accessToken);
    }
    // Three items of the owner: a (1), b (2), c (no amount).
    QJsonArray seed() {
        // The select parameter names the columns that come back. The id is among them because
        // later steps address a row, or attach tags to it, by the id the database gave it.
        auto response = as(owner, "POST", "/rest/v1/devserver_test_items?select=id,label,amount",
                           QJsonArray{QJsonObject{{"label", "a"}, {"amount", 1}},
                                      QJsonObject{{"label", "b"}, {"amount", 2}}, QJsonObject{{"label", "c"}}},
                           kReturnRows);
        // EXPECT is used because ASSERT cannot return from a function that has a result. After a
        // failed insert the test goes on with an empty array, so a caller that needs the rows
        // should check the size first.
        EXPECT_EQ(response.status, 201) << response.body.toStdString();
        return response.json.toArray();
    }

    BackendClient backend;
    BackendUser owner;
};

}  // namespace

// Each query is added to the same select and the labels are compared as an ordered list. The cases
// without an order parameter match a single row, since the database promises no order without one.
TEST_F(BackendRest, SelectsWithFiltersOrderAndPaging) {
    seed();
    struct Case {
        const char* query;
        QStringList labels;
    };
    // With amounts 1, 2 and null, the nested "or" takes b by its first branch (2 is above 1) and a
    // by its second, while the null of c satisfies neither. Limit 1 with offset 1 skips a and
    // gives b. In the "in" list the quoted a and the bare c must be read alike.
    const QList<Case> cases{
        {"order=label.asc", {"a", "b", "c"}},
        {"order=label.desc&limit=2", {"c", "b"}},
        {"order=label&limit=1&offset=1", {"b"}},
        {"label=eq.b", {"b"}},
        {"label=neq.b&order=label", {"a", "c"}},
        {"amount=gte.2", {"b"}},
        {"amount=is.null", {"c"}},
        {"amount=not.is.null&order=amount.desc", {"b", "a"}},
        {"label=in.(%22a%22,c)&order=label", {"a", "c"}},
        {"or=(label.eq.a,amount.is.null)&order=label", {"a", "c"}},
        {"or=(amount.gt.1,and(label.eq.a,amount.eq.1))&order=label", {"a", "b"}},
        {"label=like.*b*", {"b"}},
        {"label=ilike.B", {"b"}},
        {"order=amount.desc.nullslast", {"b", "a", "c"}},
        {"order=amount.desc.nullsfirst", {"c", "b", "a"}},
        {"label=not.in.(a,b)", {"c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto response = as(owner, "GET", QString("/rest/v1/devserver_test_items?select=label&") + c.query);
        ASSERT_EQ(response.status, 200) << response.body.toStdString();
        EXPECT_EQ(labels(response.json), c.labels);
    }
    auto counted = as(owner, "GET", "/rest/v1/devserver_test_items?select=label&order=label&limit=2", {},
                      {{"Prefer", "count=exact"}});
    // Limit 2 returns the rows at positions 0 and 1, and the number after the slash is the total
    // before the limit: 3.
    EXPECT_EQ(counted.header("Content-Range"), "0-1/3");
}

// The steps share one table state: a, b, c; then d is added; then a becomes 10 and e arrives with
// 5; then b, e and d are removed, which leaves a and c. Moving a step changes what the later ones
// expect.
TEST_F(BackendRest, InsertsUpsertsUpdatesAndDeletes) {
    auto rows = seed();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows.at(0)["label"].toString(), "a");
    const QString idA = QString::number(rows.at(0)["id"].toInteger());

    auto minimal = as(owner, "POST", "/rest/v1/devserver_test_items", QJsonObject{{"label", "d"}});
    EXPECT_EQ(minimal.status, 201);
    EXPECT_TRUE(minimal.body.isEmpty());

    // 23505 is PostgreSQL's code for a broken unique constraint. The owner already has an item
    // labelled a, so the second one is a conflict, 409.
    auto duplicate = as(owner, "POST", "/rest/v1/devserver_test_items", QJsonObject{{"label", "a"}});
    EXPECT_EQ(duplicate.status, 409);
    EXPECT_EQ(duplicate.json["code"].toString(), "23505");
    EXPECT_FALSE(duplicate.json["message"].toString().isEmpty());

    // One request both updates and inserts: a exists and goes from 1 to 10, e is new. The columns
    // in on_conflict say what counts as the same row.
    auto merged = as(owner, "POST", "/rest/v1/devserver_test_items?on_conflict=owner_id,label&select=label,amount",
                     QJsonArray{QJsonObject{{"owner_id", owner.id}, {"label", "a"}, {"amount", 10}},
                                QJsonObject{{"owner_id", owner.id}, {"label", "e"}, {"amount", 5}}},
                     {{"Prefer", "return=representation,resolution=merge-duplicates"}});
    ASSERT_EQ(merged.status, 201) << merged.body.toStdString();
    EXPECT_EQ(merged.json[0]["amount"].toInt(), 10);
    // The existing a wins here, so 99 is dropped. The status is still 201, and the empty list is
    // what shows that no row was written.
    auto ignored = as(owner, "POST", "/rest/v1/devserver_test_items?on_conflict=owner_id,label",
                      QJsonObject{{"owner_id", owner.id}, {"label", "a"}, {"amount", 99}},
                      {{"Prefer", "return=representation,resolution=ignore-duplicates"}});
    EXPECT_EQ(ignored.status, 201);
    EXPECT_EQ(ignored.json.toArray().size(), 0);

    auto updated = as(owner, "PATCH", "/rest/v1/devserver_test_items?label=in.(a,b)&select=label,note&order=label",
                      QJsonObject{{"note", "seen"}}, kReturnRows);
    ASSERT_EQ(updated.status, 200);
    // The order parameter applies to the returned rows of a change too, so index 1 below is
    // certain to be b.
    EXPECT_EQ(labels(updated.json), (QStringList{"a", "b"}));
    EXPECT_EQ(updated.json[1]["note"].toString(), "seen");

    // Reads a by the id it had when seeded. The 10 shows that the merge changed that same row and
    // that the ignored 99 never reached it.
    auto single = as(owner, "GET", "/rest/v1/devserver_test_items?select=label,amount,note&id=eq." + idA, {}, kSingle);
    ASSERT_EQ(single.status, 200);
    EXPECT_EQ(single.json["amount"].toInt(), 10);
    EXPECT_EQ(single.json["note"].toString(), "seen");
    auto none = as(owner, "GET", "/rest/v1/devserver_test_items?label=eq.zzz", {}, kSingle);
    EXPECT_EQ(none.status, 406);
    EXPECT_EQ(none.json["code"].toString(), "PGRST116");

    // Of the amounts, b has 2 and e has 5, both below 10. The 10 of a is not, and the missing
    // amounts of c and d are null, which no comparison matches, so d needs its own delete below.
    auto removed = as(owner, "DELETE", "/rest/v1/devserver_test_items?amount=lt.10&select=label&order=label", {},
                      kReturnRows);
    ASSERT_EQ(removed.status, 200);
    EXPECT_EQ(labels(removed.json), (QStringList{"b", "e"}));
    EXPECT_EQ(as(owner, "DELETE", "/rest/v1/devserver_test_items?label=eq.d").status, 204);
    auto left = as(owner, "GET", "/rest/v1/devserver_test_items?select=label&order=label");
    EXPECT_EQ(labels(left.json), (QStringList{"a", "c"}));

    // A key in the body that is no column refuses the whole insert.
    auto unknownColumn = as(owner, "POST", "/rest/v1/devserver_test_items", QJsonObject{{"label", "x"}, {"nope", 1}});
    EXPECT_EQ(unknownColumn.status, 400);
    EXPECT_EQ(unknownColumn.json["code"].toString(), "PGRST204");
}

// Follows the link between items and tags from both ends: from an item to its list of tags, and
// from a tag to its one item.
TEST_F(BackendRest, EmbedsRelatedRowsBothWays) {
    auto rows = seed();
    const qint64 idA = rows.at(0)["id"].toInteger();
    auto tags = as(owner, "POST", "/rest/v1/devserver_test_tags",
                   QJsonArray{QJsonObject{{"item_id", idA}, {"tag", "red"}}, QJsonObject{{"item_id", idA}, {"tag", "blue"}}});
    ASSERT_EQ(tags.status, 201) << tags.body.toStdString();

    // The prefix before the colon renames the embedded list, and tags.order sorts inside it: blue
    // comes first although red was inserted first. Item b has no tags and stays in the answer with
    // an empty list.
    auto withTags = as(owner, "GET", "/rest/v1/devserver_test_items?select=label,tags:devserver_test_tags(tag)"
                                     "&tags.order=tag&order=label");
    ASSERT_EQ(withTags.status, 200) << withTags.body.toStdString();
    EXPECT_EQ(withTags.json[0]["tags"].toArray().size(), 2);
    EXPECT_EQ(withTags.json[0]["tags"][0]["tag"].toString(), "blue");
    EXPECT_EQ(withTags.json[1]["tags"].toArray().size(), 0);

    // With !inner, items without a matching tag are dropped, so only a remains, and its list holds
    // just the red tag. A plain embed would keep b and c with empty lists.
    auto inner = as(owner, "GET", "/rest/v1/devserver_test_items?select=label,devserver_test_tags!inner(tag)"
                                  "&devserver_test_tags.tag=eq.red");
    ASSERT_EQ(inner.status, 200) << inner.body.toStdString();
    EXPECT_EQ(labels(inner.json), QStringList{"a"});
    EXPECT_EQ(inner.json[0]["devserver_test_tags"].toArray().size(), 1);

    // A tag belongs to one item, so the embedded value is an object and not an array, and the
    // label is read without an index.
    auto toOne = as(owner, "GET", "/rest/v1/devserver_test_tags?select=tag,item:devserver_test_items(label,amount)&tag=eq.red");
    ASSERT_EQ(toOne.status, 200) << toOne.body.toStdString();
    EXPECT_EQ(toOne.json[0]["item"]["label"].toString(), "a");

    // The two tables have no relation to follow, so the request is refused as a whole.
    auto unrelated = as(owner, "GET", "/rest/v1/devserver_test_items?select=label,profiles(username)");
    EXPECT_EQ(unrelated.status, 400);
    EXPECT_EQ(unrelated.json["code"].toString(), "PGRST200");
}

// Row rules work in two ways here. Rows of another user are invisible, so reading, changing or
// deleting them succeeds with zero rows, while inserting a row in another user's name is refused
// with 403 and PostgreSQL's 42501.
TEST_F(BackendRest, RowLevelSecurityHoldsBetweenUsers) {
    auto rows = seed();
    const QString idA = QString::number(rows.at(0)["id"].toInteger());
    auto other = backend.signUp("Other");
    const QString itemA = "/rest/v1/devserver_test_items?id=eq." + idA;

    EXPECT_EQ(as(other, "GET", "/rest/v1/devserver_test_items").json.toArray().size(), 0);
    // The status is 200 even though nothing changed; asking for the rows back is what makes the
    // empty result visible.
    auto update = as(other, "PATCH", itemA, QJsonObject{{"amount", 666}}, kReturnRows);
    EXPECT_EQ(update.status, 200);
    EXPECT_EQ(update.json.toArray().size(), 0);
    EXPECT_EQ(as(other, "DELETE", itemA, {}, kReturnRows).json.toArray().size(), 0);
    auto planted = as(other, "POST", "/rest/v1/devserver_test_items", QJsonObject{{"label", "z"}, {"owner_id", owner.id}});
    EXPECT_EQ(planted.status, 403);
    EXPECT_EQ(planted.json["code"].toString(), "42501");
    // The seeded amount of 1 shows that neither the change to 666 nor the delete reached the row.
    auto stillThere = as(owner, "GET", itemA + "&select=amount", {}, kSingle);
    EXPECT_EQ(stillThere.json["amount"].toInt(), 1);

    // Profiles: readable by signed-in users, changed only by their owner, the username never.
    const QString profileA = "/rest/v1/profiles?id=eq." + owner.id;
    auto read = as(other, "GET", profileA + "&select=username", {}, kSingle);
    EXPECT_EQ(read.json["username"].toString(), owner.username);
    EXPECT_EQ(as(other, "PATCH", profileA, QJsonObject{{"display_name", "hijacked"}}, kReturnRows).json.toArray().size(), 0);
    auto rename = as(owner, "PATCH", profileA, QJsonObject{{"username", "someone_else"}});
    EXPECT_EQ(rename.status, 403);
    EXPECT_EQ(rename.json["code"].toString(), "42501");
    auto own = as(owner, "PATCH", profileA + "&select=display_name", QJsonObject{{"display_name", "Me"}}, kReturnRows);
    ASSERT_EQ(own.json.toArray().size(), 1);
    EXPECT_EQ(own.json[0]["display_name"].toString(), "Me");
    // No user token goes with this request, so the answer is a refusal and not an empty list.
    auto anonRead = backend.send("GET", profileA);
    EXPECT_EQ(anonRead.status, 401);
}

// Text in a value must stay data: the query succeeds and matches only real labels. Text in the
// place of a column, order, limit or operator must be refused before it can act as SQL.
TEST_F(BackendRest, HostileNamesAndValuesCannotChangeTheSql) {
    seed();
    struct Case {
        const char* name;
        QString query;
        int status;
        int rows;  // -1: an error answer
    };
    // In the list case the quoted element holds an escaped quote and a comma, so the list has two
    // values, a",b and c, and only c exists: one row. In the logic case the quoted parenthesis
    // must not close the group, so b is still found.
    const QList<Case> cases{
        {"quote in a value", "label=eq." + q("a' OR '1'='1"), 200, 0},
        {"statement in a value", "label=eq." + q("a'; DELETE FROM devserver_test_items; --"), 200, 0},
        {"quote in a list", "label=in.(" + q("\"a\\\",b\"") + ",c)", 200, 1},
        {"parenthesis in a logic value", "or=(label.eq." + q("\")\"") + ",label.eq.b)", 200, 1},
        {"column with a quote", q("label\" OR 1=1 --") + "=eq.a", 400, -1},
        {"statement as a column", q("label; DROP TABLE devserver_test_items") + "=eq.a", 400, -1},
        {"select with a subquery", "select=" + q("label,(select 1)"), 400, -1},
        {"order with a statement", "order=" + q("label;DROP TABLE devserver_test_items"), 400, -1},
        {"limit with text", "limit=" + q("1; DROP TABLE devserver_test_items"), 400, -1},
        {"unknown operator", "label=" + q("xx.a"), 400, -1},
        {"embed of a system table", "select=" + q("label,pg_authid(rolpassword)"), 400, -1},
        {"table of another schema", "", 404, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty query marks the one case that changes the table instead of the filter.
        const QString table = c.query.isEmpty() ? q("auth.users") : "devserver_test_items";
        auto response = as(owner, "GET", "/rest/v1/" + table + "?" + c.query);
        EXPECT_EQ(response.status, c.status) << response.body.toStdString();
        if (c.rows >= 0) {
            EXPECT_EQ(response.json.toArray().size(), c.rows) << response.body.toStdString();
        } else {
            EXPECT_FALSE(response.json["code"].toString().isEmpty());
        }
    }
    // Accept-Profile chooses the schema to read from, and auth is not among those offered.
    auto profile = as(owner, "GET", "/rest/v1/profiles?select=id", {}, {{"Accept-Profile", "auth"}});
    EXPECT_EQ(profile.status, 406);
    EXPECT_EQ(profile.json["code"].toString(), "PGRST106");
    // Still three rows, so none of the DELETE or DROP texts above ran.
    EXPECT_EQ(as(owner, "GET", "/rest/v1/devserver_test_items").json.toArray().size(), 3);
}

TEST_F(BackendRest, CallsProceduresWithNamedArguments) {
    seed();
    struct Case {
        const char* name;
        QString procedure;
        QJsonObject args;
        int status;
        QByteArray body;
    };
    // The seeded amounts 1, 2 and null add up to 3, and p_min of 2 leaves only the 2. A procedure
    // is found by its name together with its argument names, so a missing or unknown argument
    // answers 404 just like an unknown name.
    const QList<Case> cases{
        {"scalar", "devserver_test_sum", {{"p_owner", owner.id}}, 200, "3"},
        {"with the optional argument", "devserver_test_sum", {{"p_owner", owner.id}, {"p_min", 2}}, 200, "2"},
        {"unknown argument", "devserver_test_sum", {{"p_owner", owner.id}, {"p_other", 1}}, 404, {}},
        {"missing argument", "devserver_test_sum", {}, 404, {}},
        {"unknown procedure", "no_such_procedure", {}, 404, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = as(owner, "POST", "/rest/v1/rpc/" + c.procedure, c.args);
        EXPECT_EQ(response.status, c.status) << response.body.toStdString();
        // The 404 cases leave the body empty in the table, so only their status is compared.
        if (!c.body.isEmpty()) {
            EXPECT_EQ(response.body, c.body);
        }
    }
    auto rows = as(owner, "POST", "/rest/v1/rpc/devserver_test_labels", QJsonObject{});
    ASSERT_EQ(rows.status, 200) << rows.body.toStdString();
    EXPECT_EQ(labels(rows.json), (QStringList{"a", "b", "c"}));
}

TEST(BackendUsernames, AvailabilityIsCheckedWithTheAnonKey) {
    BackendClient backend;
    auto user = backend.signUp("Avail");
    struct Case {
        QString username;
        QByteArray answer;
    };
    // Upper case and surrounding spaces do not make a taken name free, and an empty name is never
    // available. Only the name with an added x differs after such tidying.
    const QList<Case> cases{
        {user.username, "false"},
        {user.username.toUpper(), "false"},
        {"  " + user.username + " ", "false"},
        {user.username + "x", "true"},
        {"", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username.toStdString());
        auto response = backend.send("POST", "/rest/v1/rpc/is_username_available",
                                     QJsonDocument(QJsonObject{{"p_username", c.username}}).toJson(QJsonDocument::Compact));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, c.answer);
    }
}
