/*
 * Exercises the functions served under /functions/v1 through a running backend: who a function
 * sees as its caller, which names and bodies are refused, and what account deletion may touch.
 * Each test makes its own BackendClient and signs up fresh users, whose access tokens go in as the
 * last argument of send; leaving that argument out makes a request without a caller. The deletion
 * test judges by effect as well as by status, through signInStatus, which shows whether an account
 * still exists.
 */
#include "tests/backend/http/backend_client.h"

#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendClient;
using test::BackendUser;

TEST(BackendFunctions, RunsTheFunctionAsTheCaller) {
    BackendClient backend;
    const BackendUser user = backend.signUp("Fn");
    auto r = backend.send("POST", "/functions/v1/echo", R"({"hello":"world"})", {}, user.accessToken);
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    // The echo function reports what it was handed, so a matching id shows that the caller came
    // from the bearer token: the body sent holds no id at all.
    EXPECT_EQ(r.json["sub"].toString(), user.id);
    EXPECT_EQ(r.json["role"].toString(), "authenticated");
    EXPECT_EQ(r.json["received"].toObject(), (QJsonObject{{"hello", "world"}}));
    EXPECT_EQ(r.json["path"].toString(), "/echo");
    // The function chooses its status.
    EXPECT_EQ(backend.send("POST", "/functions/v1/echo", R"({"status":418})", {}, user.accessToken).status, 418);
}

TEST(BackendFunctions, RefusesBadNamesCallersAndFailures) {
    BackendClient backend;
    const BackendUser user = backend.signUp("Fn");
    struct Case {
        const char* name;
        QString path;
        QByteArray body;
        QString bearer;
        int status;
    };
    // A refused name answers 404, as an unknown one does; "..%2Fdevserver" decodes to
    // "../devserver". The two nested bodies bracket the depth bound: 64 levels pass and 10,000 do
    // not.
    const QList<Case> cases{
        {"unknown function", "/functions/v1/no-such-function", "{}", user.accessToken, 404},
        {"path escape", "/functions/v1/..%2Fdevserver", "{}", user.accessToken, 404},
        {"upper case", "/functions/v1/Echo", "{}", user.accessToken, 404},
        {"bad token", "/functions/v1/echo", "{}", "not-a-token", 401},
        {"function fails", "/functions/v1/echo", R"({"fail":true})", user.accessToken, 500},
        {"a body nested 10,000 deep", "/functions/v1/echo", QByteArray(10000, '[') + QByteArray(10000, ']'),
         user.accessToken, 400},
        {"a body nested within the bound", "/functions/v1/echo", QByteArray(64, '[') + QByteArray(64, ']'),
         user.accessToken, 200},
    };
    for (const auto& c : cases) {
        auto r = backend.send("POST", c.path, c.body, {}, c.bearer);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.toStdString();
    }
    // A function that crashes answers that it failed, and nothing of what ran it.
    const auto crashed = backend.send("POST", "/functions/v1/echo", R"({"fail":true})", {}, user.accessToken);
    // Comparing the whole object makes an extra key, such as a stack trace or a path, fail the
    // test.
    EXPECT_EQ(crashed.json.toObject(), (QJsonObject{{"code", "FUNCTION_ERROR"}, {"message", "The function failed"}}));
}

namespace {

// Returns 200 as long as the account exists with its original password, so it serves as the probe
// for whether a deletion happened.
int signInStatus(BackendClient& backend, const BackendUser& user) {
    const QByteArray body = QJsonDocument(QJsonObject{{"email", user.email}, {"password", user.password}})
                                .toJson(QJsonDocument::Compact);
    return backend.send("POST", "/auth/v1/token?grant_type=password", body).status;
}

}  // namespace

// The account deleted is the token's subject: a hostile caller naming another account's
// "user_id" is refused and that account lives on; the owner's own call removes it.
TEST(BackendFunctions, DeleteAccountRemovesOnlyTheCallersOwnAccount) {
    BackendClient backend;
    const BackendUser victim = backend.signUp("DelV");
    const BackendUser hostile = backend.signUp("DelH");
    // One body serves the hostile, the anonymous and the owner's call below, so the token alone
    // explains their different answers.
    const QString victimBody = QStringLiteral(R"({"user_id":"%1"})").arg(victim.id);

    auto refused = backend.send("POST", "/functions/v1/delete-account", victimBody.toUtf8(), {}, hostile.accessToken);
    EXPECT_EQ(refused.status, 403) << refused.body.toStdString();
    EXPECT_FALSE(refused.json["error"].toString().isEmpty());
    EXPECT_EQ(signInStatus(backend, victim), 200) << "the named account is untouched";
    EXPECT_EQ(signInStatus(backend, hostile), 200) << "a refused call deletes nobody";

    // Nor can the procedure behind it be asked for another account directly.
    auto direct = backend.send("POST", "/rest/v1/rpc/delete_own_account",
                               QStringLiteral(R"({"p_user_id":"%1"})").arg(victim.id).toUtf8(), {},
                               hostile.accessToken);
    EXPECT_GE(direct.status, 400) << direct.body.toStdString();
    // The status above may be any refusal; this sign-in is what shows that the victim's account
    // survived it.
    EXPECT_EQ(signInStatus(backend, victim), 200);
    EXPECT_EQ(backend.send("POST", "/functions/v1/delete-account", victimBody.toUtf8()).status, 401)
        << "no caller, no deletion";

    auto deleted = backend.send("POST", "/functions/v1/delete-account", victimBody.toUtf8(), {}, victim.accessToken);
    ASSERT_EQ(deleted.status, 200) << deleted.body.toStdString();
    EXPECT_NE(signInStatus(backend, victim), 200) << "a deleted account cannot sign in";
    // The surviving account does the reading, because the deleted one can no longer sign in.
    auto profile = backend.send("GET", "/rest/v1/profiles?select=id&id=eq." + victim.id, {}, {}, hostile.accessToken);
    EXPECT_EQ(profile.json.toArray().size(), 0) << profile.body.toStdString();
    EXPECT_EQ(signInStatus(backend, hostile), 200);
}
