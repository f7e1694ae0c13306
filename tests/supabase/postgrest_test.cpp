/*
 * Follows a table query or a remote procedure from the chain of calls that builds it, through the
 * request the test server receives, to the value or exception its reply becomes. Each test queues
 * replies with server.expect before running a call, then reads the request back with
 * lastRequest(). The first table fixes the shape of requests; later tests fix the exact encoding,
 * the result shapes, the error codes and the procedure calls. Nobody signs in here, so requests
 * carry the anonymous key.
 */
#include "tests/support/backend_fixture.h"

#include "supabase/errors.h"

#include <QJsonArray>

namespace velm::test {
namespace {

using supabase::FilterCondition;
using supabase::FilterOp;
using supabase::PostgrestQuery;
using Pairs = QList<QPair<QString, QString>>;

// The query string as the server reads it: name=value pairs, percent-decoded.
Pairs decoded(const QByteArray& raw) {
    Pairs out;
    // Splitting an empty array gives one empty part, which would show up as a pair with no name.
    if (raw.isEmpty()) return out;
    // Split before decoding: an encoded %26 inside a value must not be taken for a separator.
    for (const QByteArray& part : raw.split('&')) {
        // Only the first equals sign separates, so later ones stay in the value.
        const int eq = part.indexOf('=');
        // fromPercentEncoding leaves a plus sign as it is. EncodesEveryReservedCharacter is the
        // test that fixes %2B in the raw query.
        out.append({QUrl::fromPercentEncoding(part.left(eq)), QUrl::fromPercentEncoding(part.mid(eq + 1))});
    }
    return out;
}

class PostgrestTest : public BackendTest {};

TEST_F(PostgrestTest, SendsTheQueryShapesTheServicesUse) {
    struct Case {
        const char* name;
        // Returns the query by value, moved out of the chain, because the temporary the chain
        // began with ends with the return statement.
        std::function<PostgrestQuery(const supabase::SupabaseClient&)> build;
        QByteArray method;
        QString path;
        Pairs query;
        QByteArray prefer;
        // Only whether this is empty matters: a filled one means the request must ask for a single
        // object.
        QByteArray accept;
        // The name of the one schema header expected, or empty for neither. Its value is checked
        // against "nursery" in the loop.
        QByteArray profileHeader;
        // Null means that the request must have no body at all.
        QJsonValue body;
    };
    const QJsonObject device{{"device_id", "d1"}, {"user_id", "u1"}, {"platform", "windows"}};
    const Case cases[] = {
        {"active identity row",
         [](auto& c) {
             // The spaces in the column list are dropped on the way: "key_id, public_key" is sent
             // as key_id,public_key.
             return std::move(c.from("user_public_keys").select("key_id, public_key").eq("user_id", "u1").eq("is_active", true)
                                  .order("key_version", {.ascending = false, .nullsFirst = false}).limit(1));
         },
         "GET", "/rest/v1/user_public_keys",
         {{"select", "key_id,public_key"}, {"user_id", "eq.u1"}, {"is_active", "eq.true"},
          {"order", "key_version.desc.nullslast"}, {"limit", "1"}}, "", "", "", {}},
        {"device list",
         [](auto& c) {
             // Two order() calls share one parameter, joined by a comma in call order. Without
             // options a column is ascending and says nothing about nulls.
             return std::move(c.from("account_devices").select("device_id, revoked_at").eq("user_id", "u1").isNull("revoked_at")
                                  .order("last_seen_at", {.ascending = false, .nullsFirst = false}).order("device_id"));
         },
         "GET", "/rest/v1/account_devices",
         {{"select", "device_id,revoked_at"}, {"user_id", "eq.u1"}, {"revoked_at", "is.null"},
          {"order", "last_seen_at.desc.nullslast,device_id.asc"}}, "", "", "", {}},
        {"insert without reading back",
         [device](auto& c) { return std::move(c.from("account_devices").insert(device)); },
         "POST", "/rest/v1/account_devices", {}, "return=minimal", "", "", device},
        {"update reading back",
         [](auto& c) {
             // select() after a write asks for the changed rows, which turns return=minimal into
             // return=representation. Parameters keep the order of the calls, so select comes
             // last.
             return std::move(c.from("account_devices").update(QJsonObject{{"last_seen_at", "2025-03-01T10:00:00.000Z"}})
                                  .eq("device_id", "d1").eq("user_id", "u1").select("device_id, revoked_at"));
         },
         "PATCH", "/rest/v1/account_devices",
         {{"device_id", "eq.d1"}, {"user_id", "eq.u1"}, {"select", "device_id,revoked_at"}}, "return=representation", "", "",
         QJsonObject{{"last_seen_at", "2025-03-01T10:00:00.000Z"}}},
        {"upsert on conflict",
         [](auto& c) {
             // The second argument names the columns that decide a conflict. By default a
             // conflicting row is merged and nothing is read back.
             return std::move(c.from("user_devices").upsert(QJsonObject{{"user_id", "u1"}}, {"user_id", "device_identifier"}));
         },
         "POST", "/rest/v1/user_devices", {{"on_conflict", "user_id,device_identifier"}},
         "resolution=merge-duplicates,return=minimal", "", "", QJsonObject{{"user_id", "u1"}}},
        {"upsert ignoring duplicates, rows back",
         [](auto& c) {
             // The two rows have different keys, so columns lists the union of both, "a" and "b",
             // each in quotes. An empty conflict list sends no on_conflict, and the final true
             // ignores duplicates instead of merging them.
             return std::move(c.from("t").upsert(QJsonArray{QJsonObject{{"a", 1}}, QJsonObject{{"b", 2}}}, {}, true).select("a"));
         },
         "POST", "/rest/v1/t", {{"columns", "\"a\",\"b\""}, {"select", "a"}}, "resolution=ignore-duplicates,return=representation",
         "", "", QJsonArray{QJsonObject{{"a", 1}}, QJsonObject{{"b", 2}}}},
        {"delete",
         [](auto& c) { return std::move(c.from("messages").remove().eq("id", "m1")); },
         "DELETE", "/rest/v1/messages", {{"id", "eq.m1"}}, "return=minimal", "", "", {}},
        {"one conversation, embedded participants",
         [](auto& c) {
             // Spaces inside the embedded list's parentheses are dropped too. maybeSingle() leaves
             // the Accept header alone: it takes a list and judges the number of rows itself.
             return std::move(c.from("conversations").select("is_group, name, members:participants!inner(user_id, left_at)")
                                  .eq("id", "c1").maybeSingle());
         },
         "GET", "/rest/v1/conversations",
         {{"select", "is_group,name,members:participants!inner(user_id,left_at)"}, {"id", "eq.c1"}}, "", "", "", {}},
        {"school schema read",
         [](auto& c) { return std::move(c.schema("nursery").from("calendar_events").select().gte("starts_at", "2025-03-01")); },
         "GET", "/rest/v1/calendar_events", {{"select", "*"}, {"starts_at", "gte.2025-03-01"}}, "", "", "Accept-Profile", {}},
        {"school schema write",
         [](auto& c) { return std::move(c.schema("nursery").from("student_notes").remove().lt("id", 5)); },
         "DELETE", "/rest/v1/student_notes", {{"id", "lt.5"}}, "return=minimal", "", "Content-Profile", {}},
        {"every operator, count, range, single",
         [](auto& c) {
             // range() includes both ends, so 10 to 19 becomes offset 10 and limit 19 - 10 + 1 =
             // 10. Two filters on n stay two parameters. Texts inside in and or lists are quoted
             // while null is not, and single() asks for one object through the Accept header.
             return std::move(c.from("messages").select("id").neq("status", "read").gt("n", 1).lte("n", 2.5).like("content", "*hi*")
                                  .ilike("name", "a%").not_("type", FilterOp::in, QJsonArray{"system", "reaction"})
                                  .or_({FilterCondition::eq("sender_id", "u1"), FilterCondition::is("read_at", QJsonValue::Null)})
                                  .count().range(10, 19).single());
         },
         "GET", "/rest/v1/messages",
         {{"select", "id"}, {"status", "neq.read"}, {"n", "gt.1"}, {"n", "lte.2.5"}, {"content", "like.*hi*"}, {"name", "ilike.a%"},
          {"type", "not.in.(\"system\",\"reaction\")"}, {"or", "(sender_id.eq.\"u1\",read_at.is.null)"},
          {"offset", "10"}, {"limit", "10"}}, "count=exact", "application/vnd.pgrst.object+json", "", {}},
        {"hostile values stay values",
         [](auto& c) {
             return std::move(c.from("profiles").select("id").eq("username", "x&role=eq.admin#+1")
                                  .in("id", QStringList{"a\",\"b", "c)", "d\\"})
                                  .or_({FilterCondition::ilike("username", "%a,id.neq.0)"), FilterCondition::eq("id", "q\"")}));
         },
         "GET", "/rest/v1/profiles",
         {{"select", "id"}, {"username", "eq.x&role=eq.admin#+1"}, {"id", "in.(\"a\\\",\\\"b\",\"c)\",\"d\\\\\")"},
          {"or", "(username.ilike.\"%a,id.neq.0)\",id.eq.\"q\\\"\")"}}, "", "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply is an empty list for every row, because only the request is looked at here.
        server.expect(c.method, c.path, Reply::json(200, QJsonArray()));
        runTask(c.build(client).executeResponse());
        const auto& sent = lastRequest();
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.path(), c.path);
        EXPECT_EQ(decoded(sent.rawQuery()), c.query) << sent.rawQuery().toStdString();
        EXPECT_EQ(sent.header("Prefer"), c.prefer);
        EXPECT_EQ(sent.header("Accept").contains("vnd.pgrst.object"), !c.accept.isEmpty());
        // Both headers are checked each time, so a read that also sent the write header would
        // fail. Reads name their schema in Accept-Profile, writes in Content-Profile.
        for (const QByteArray& h : {QByteArray("Accept-Profile"), QByteArray("Content-Profile")}) {
            EXPECT_EQ(sent.header(h), h == c.profileHeader ? QByteArray("nursery") : QByteArray()) << h.toStdString();
        }
        EXPECT_EQ(sent.header("apikey"), "anon-key");
        // Without a session the anonymous key also serves as the bearer token.
        EXPECT_EQ(sent.header("Authorization"), "Bearer anon-key");
        if (c.body.isNull()) EXPECT_TRUE(sent.body.isEmpty());
        else EXPECT_EQ(sent.json(), c.body);
    }
}

TEST_F(PostgrestTest, EncodesEveryReservedCharacter) {
    server.expect("GET", "/rest/v1/t", Reply::json(200, QJsonArray()));
    runTask(client.from("t").eq("a", "x&y=z#w+v %").execute());
    // Compared raw, since decoding would hide the difference: a space is %20 and not a plus, a
    // plus is %2B and a percent sign %25. The dot after the operator stays plain.
    EXPECT_EQ(lastRequest().rawQuery(), "a=eq.x%26y%3Dz%23w%2Bv%20%25");
    // Column and table names are refused, not encoded. The exception comes while the query is
    // built, so no request is sent.
    EXPECT_THROW(client.from("t").eq("a,b", 1), std::invalid_argument);
    EXPECT_THROW(client.from("t/../x"), std::invalid_argument);
}

TEST_F(PostgrestTest, ReadsResultShapesAndCounts) {
    const QJsonArray rows{QJsonObject{{"id", 1}}, QJsonObject{{"id", 2}}};
    // The count is the number after the slash, 42, and not the two rows of this page.
    server.expect("GET", "/rest/v1/t", Reply::json(200, rows).withHeader("Content-Range", "0-1/42"));
    const auto response = runTask(client.from("t").select("id").count().executeResponse());
    EXPECT_EQ(response.data, rows);
    EXPECT_EQ(response.count, 42);
    // A HEAD reply has no body: the count comes from the header alone and data stays null. Here
    // the range is "*" and only the total can be read.
    server.expect("HEAD", "/rest/v1/t", Reply::empty(200).withHeader("Content-Range", "*/7"));
    const auto counted = runTask(client.from("t").select("id").count(supabase::CountMode::planned).head().executeResponse());
    EXPECT_EQ(counted.count, 7);
    EXPECT_TRUE(counted.data.isNull());
    EXPECT_EQ(lastRequest().header("Prefer"), "count=planned");

    struct Case {
        QJsonArray answer;
        QJsonValue expected;
    };
    // No row gives null and one row gives the row itself, taken out of its list.
    for (const Case& c : {Case{{}, QJsonValue::Null}, Case{{rows[0]}, rows[0]}}) {
        server.expect("GET", "/rest/v1/t", Reply::json(200, c.answer));
        EXPECT_EQ(runTask(client.from("t").select("id").maybeSingle().execute()), c.expected);
    }
    // Two rows are an error, not the first row. The reply is a normal 200, so the client itself
    // raises PGRST116.
    server.expect("GET", "/rest/v1/t", Reply::json(200, rows));
    try {
        runTask(client.from("t").select("id").maybeSingle().execute());
        FAIL();
    } catch (const supabase::PostgrestException& e) {
        EXPECT_EQ(e.code(), QStringLiteral("PGRST116"));
    }
    // An insert that reads nothing back gets an empty body, which becomes null and not a parse
    // error.
    server.expect("POST", "/rest/v1/t", Reply::empty(201));
    EXPECT_TRUE(runTask(client.from("t").insert(QJsonObject{{"id", 3}}).execute()).isNull());
}

TEST_F(PostgrestTest, RefusalsArriveAsTypedErrors) {
    struct Case {
        int status;
        QJsonObject body;
        QString code;
    };
    // The rules of the error mapping seen through a whole call: the expired token's code becomes
    // "401", the database codes are kept, and a body without a code falls back to the status.
    const Case cases[] = {
        {409, {{"code", "23505"}, {"message", "duplicate key value violates unique constraint"}, {"details", "Key (id)=(m1) already exists."}}, "23505"},
        {401, {{"code", "PGRST301"}, {"message", "JWT expired"}}, "401"},
        {403, {{"code", "42501"}, {"message", "permission denied"}}, "42501"},
        {503, {}, "503"},
    };
    for (const Case& c : cases) {
        server.expect("POST", "/rest/v1/messages", Reply::json(c.status, c.body));
        try {
            runTask(client.from("messages").insert(QJsonObject{{"id", "m1"}}).execute());
            FAIL() << c.status;
        } catch (const supabase::PostgrestException& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.status(), c.status);
        }
    }
}

TEST_F(PostgrestTest, RemoteProceduresTakeJsonArgumentsAndAnswerAnyJson) {
    struct Case {
        QString schema;
        QJsonObject args;
        Reply answer;
        QJsonValue expected;
    };
    const QJsonObject batch{{"success", true}, {"results", QJsonObject{{"failed", 0}}}};
    // The replies cover a bare boolean, an object, a bare string, no body and a list. None is
    // wrapped or unpacked, and a 204 reads as null.
    const Case cases[] = {
        {"", {{"p_username", "ann"}}, Reply::json(200, true), true},
        {"", {{"updates", QJsonArray{QJsonObject{{"message_id", "a"}}}}}, Reply::json(200, batch), batch},
        {"", {}, Reply::json(200, "5f0c"), "5f0c"},
        {"", {}, Reply::empty(204), QJsonValue::Null},
        {"nursery", {{"p", 1}}, Reply::json(200, QJsonArray{1, 2}), QJsonArray{1, 2}},
    };
    for (const Case& c : cases) {
        server.expect("POST", "/rest/v1/rpc/is_username_available", c.answer);
        // An empty schema stands for the client's default one, reached through rest().
        const auto rest = c.schema.isEmpty() ? client.rest() : client.schema(c.schema);
        EXPECT_EQ(runTask(rest.rpc("is_username_available", c.args)), c.expected);
        EXPECT_EQ(lastRequest().json(), c.args);
        EXPECT_EQ(lastRequest().header("Content-Type"), "application/json");
        // For the default schema this compares with an empty value, so the header must not name a
        // schema then.
        EXPECT_EQ(lastRequest().header("Content-Profile"), c.schema.toUtf8());
    }
    // P0001 is what PostgreSQL reports for an exception raised by a procedure. The raised text has
    // to survive into toString(), where the velm_code can be found.
    server.expect("POST", "/rest/v1/rpc/f", Reply::json(400, QJsonObject{{"code", "P0001"}, {"message", "velm_code=unknown_device"}}));
    try {
        runTask(client.rpc("f"));
        FAIL();
    } catch (const supabase::PostgrestException& e) {
        EXPECT_EQ(e.code(), QStringLiteral("P0001"));
        EXPECT_TRUE(e.toString().contains(QLatin1String("velm_code=unknown_device")));
    }
    // Throws while the call is being made, before there is a task to run, so a slash in a name
    // never reaches the path.
    EXPECT_THROW(client.rpc("a/../b"), std::invalid_argument);
}

}  // namespace
}  // namespace velm::test
