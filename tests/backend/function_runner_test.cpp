/*
 * Tests FunctionRunner through run(), which hands an HttpReply to a callback, and through its two
 * static checks on function names and body nesting. The run() tests write an index.js below a
 * temporary folder, point a runner at that folder and keep the reply in an optional, so an empty
 * optional means no answer yet. The time-out test moves a fake clock by hand; the output test
 * waits for the script to finish.
 */
#include "backend/devserver/function_runner.h"
#include "backend/devserver/http_exchange.h"
#include "backend/devserver/jwt.h"

#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <optional>

using namespace velm;
using namespace velm::devserver;

namespace {

const QByteArray kSecret = "a-test-signing-secret-of-enough-length";

HttpCall callWithKey() {
    HttpCall call;
    call.method = "POST";
    // The expiry counts seconds since 1970 and falls at the start of 2100; it does not fit a
    // 32-bit int, hence qint64.
    call.headers = {{"apikey", signJwt(QJsonObject{{"role", "anon"}, {"exp", qint64(4102444800)}}, kSecret)}};
    return call;
}

// WriteOnly truncates, so writing the same name again replaces the earlier script. A failed ASSERT
// leaves only this helper, not the calling test.
void writeFunction(const QString& folder, const QString& name, const QByteArray& script) {
    QDir().mkpath(folder + "/" + name);
    QFile file(folder + "/" + name + "/index.js");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(script);
}

}  // namespace

TEST(FunctionRunner, KillsARunPastItsTimeOut) {
    test::FakeClockScope clock;
    test::TempDir dir;
    // The interval keeps the script running, so it does not end by itself before the limit.
    writeFunction(dir.path(), "stuck", "setInterval(() => {}, 1000);");
    FunctionRunner runner(dir.path(), kSecret, 5000);
    std::optional<HttpReply> reply;
    runner.run(callWithKey(), "stuck", [&](HttpReply r) { reply = std::move(r); });
    // The limit is 5000 ms: 4999 must bring no reply, and the one millisecond more must bring it
    // before advance returns.
    clock.clock.advance(4999);
    EXPECT_FALSE(reply);
    clock.clock.advance(1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 504);
}

TEST(FunctionRunner, AnswersWithWhatTheFunctionWrites) {
    test::TempDir dir;
    struct Case {
        const char* name;
        QByteArray script;
        int status;
    };
    const QList<Case> cases{
        {"answer", R"(process.stdout.write(JSON.stringify({status: 201, headers: {"X-A": "b", "Bad\r\nHeader": "x"}, body: "made"}));)", 201},
        {"not json", R"(process.stdout.write("hello");)", 502},
        {"bad status", R"(process.stdout.write(JSON.stringify({status: 99}));)", 502},
        {"exit code", R"(process.exit(2);)", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFunction(dir.path(), "f", c.script);
        FunctionRunner runner(dir.path(), kSecret, 30000);
        std::optional<HttpReply> reply;
        runner.run(callWithKey(), "f", [&](HttpReply r) { reply = std::move(r); });
        // This wait is shorter than the runner's 30000 ms, so a hanging script fails here and not
        // through a time-out reply.
        ASSERT_TRUE(test::waitUntil([&]() { return reply.has_value(); }, 20000));
        EXPECT_EQ(reply->status, c.status);
        if (c.status == 201) {
            EXPECT_EQ(reply->body, "made");
            // The script also sent a header with a line break in its name; exact equality shows
            // that it was dropped and X-A kept.
            EXPECT_EQ(reply->headers, (QList<QPair<QByteArray, QByteArray>>{{"X-A", "b"}}));
        }
    }
}

TEST(FunctionRunner, RefusesNamesThatAreNotPlainFolderNames) {
    for (const char* name : {"", "..", "../x", "a/b", "A", "-a", "a b", "a\\b", "a.js"}) {
        EXPECT_FALSE(FunctionRunner::isFunctionName(name)) << name;
    }
    for (const char* name : {"echo", "delete-account", "a_1"}) EXPECT_TRUE(FunctionRunner::isFunctionName(name)) << name;
}

TEST(FunctionRunner, MeasuresHowDeepABodyNests) {
    struct Case {
        const char* name;
        QByteArray body;
        bool deeper;
    };
    // The bound is 3. The flat body already reaches it with {, [ and {, while brackets after the
    // escaped quote still belong to the string and add nothing.
    const QList<Case> cases{
        {"flat", R"({"a":[1,2,{"b":3}]})", false},
        {"at the bound", QByteArray(3, '[') + QByteArray(3, ']'), false},
        {"past the bound", QByteArray(4, '{') + QByteArray(4, '}'), true},
        {"brackets inside a string", R"({"a":"[[[[[[\"[[[["})", false},
        {"not closed", QByteArray(4, '['), true},
        {"closings first", QByteArray(10, ']') + QByteArray(3, '['), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FunctionRunner::nestsDeeperThan(c.body, 3), c.deeper) << c.name;
    }
}
