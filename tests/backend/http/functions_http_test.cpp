#include "tests/backend/http/backend_client.h"

#include <QJsonDocument>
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
    const QList<Case> cases{
        {"unknown function", "/functions/v1/no-such-function", "{}", user.accessToken, 404},
        {"path escape", "/functions/v1/..%2Fdevserver", "{}", user.accessToken, 404},
        {"upper case", "/functions/v1/Echo", "{}", user.accessToken, 404},
        {"bad token", "/functions/v1/echo", "{}", "not-a-token", 401},
        {"function fails", "/functions/v1/echo", R"({"fail":true})", user.accessToken, 500},
    };
    for (const auto& c : cases) {
        auto r = backend.send("POST", c.path, c.body, {}, c.bearer);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.toStdString();
    }
}
