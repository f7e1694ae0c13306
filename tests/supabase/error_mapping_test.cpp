/*
 * Checks how a refused HTTP response becomes a typed exception, without a network: a response is
 * made from a status and a body and passed straight to the mapping function. There is one mapping
 * each for the REST, auth and storage services, since their error bodies name their fields
 * differently. Callers decide by these codes, so the tables fix which source wins when status and
 * body disagree.
 */
#include "supabase/error_mapping.h"
#include "supabase/http_transport.h"

#include <gtest/gtest.h>

namespace velm::supabase {
namespace {

HttpResponse answer(int status, const QByteArray& body) {
    HttpResponse r;
    r.status = status;
    r.body = body;
    return r;
}

TEST(ErrorMapping, RestRefusalsCarryTheCodesTheRetryRulesExpect) {
    struct Case {
        int status;
        QByteArray body;
        QString code, message, details, hint;
    };
    // In the 401 and 403 rows a PGRST code gives way to the HTTP status, while a database code
    // such as 42501 is kept. Without a JSON body the code is the status as text. The message is
    // then the raw body, or "HTTP 500" and the like when the body is empty. A null or absent hint
    // reads as an empty string.
    const Case cases[] = {
        {409, R"({"code":"23505","message":"duplicate key value","details":"Key (id)=(1) already exists.","hint":null})",
         "23505", "duplicate key value", "Key (id)=(1) already exists.", ""},
        {401, R"({"code":"PGRST301","message":"JWT expired"})", "401", "JWT expired", "", ""},
        {401, "", "401", "HTTP 401", "", ""},
        {403, R"({"code":"42501","message":"new row violates row-level security policy"})", "42501",
         "new row violates row-level security policy", "", ""},
        {403, R"({"code":"PGRST302","message":"forbidden"})", "403", "forbidden", "", ""},
        {403, "<html>denied</html>", "403", "<html>denied</html>", "", ""},
        {500, "", "500", "HTTP 500", "", ""},
        {502, "Bad Gateway", "502", "Bad Gateway", "", ""},
        {503, R"({"code":"57014","message":"canceling statement due to statement timeout"})", "57014",
         "canceling statement due to statement timeout", "", ""},
        {400, R"({"code":"23503","message":"fk","details":"d","hint":"h"})", "23503", "fk", "d", "h"},
    };
    for (const Case& c : cases) {
        const PostgrestException e = postgrestError(answer(c.status, c.body));
        EXPECT_EQ(e.code(), c.code) << c.status << " " << c.body.toStdString();
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.details(), c.details);
        EXPECT_EQ(e.hint(), c.hint);
        EXPECT_EQ(e.status(), c.status);
        EXPECT_TRUE(e.toString().startsWith(QLatin1String("PostgrestError(message: ")));
    }
}

TEST(ErrorMapping, AuthAndStorageRefusals) {
    struct AuthCase {
        int status;
        QByteArray body;
        QString message, code;
    };
    // The text code in error_code wins over the numeric code field. The second row has the OAuth
    // shape, where error is the code and error_description the message. A body with only a message
    // leaves the code empty, and the status is not put in its place.
    const AuthCase authCases[] = {
        {400, R"({"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"})",
         "Invalid login credentials", "invalid_credentials"},
        {400, R"({"error":"invalid_grant","error_description":"Invalid Refresh Token: Already Used"})",
         "Invalid Refresh Token: Already Used", "invalid_grant"},
        {422, R"({"message":"Password should be at least 6 characters"})", "Password should be at least 6 characters", ""},
        {500, "", "HTTP 500", ""},
    };
    for (const AuthCase& c : authCases) {
        const AuthException e = authError(answer(c.status, c.body));
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.statusCode(), c.status);
        EXPECT_TRUE(e.toString().startsWith(QLatin1String("AuthError: ") + c.message));
    }
    const AuthException spent = authError(
        answer(400, R"({"error_code":"refresh_token_already_used","msg":"Invalid Refresh Token: Already Used"})"));
    // The message spells it "Already Used", so this matches only because the code is part of the
    // text.
    EXPECT_TRUE(spent.toString().contains(QLatin1String("already_used")));

    // The body's statusCode wins over the HTTP status: a 400 that carries "404" is reported as the
    // number 404.
    const StorageException missing = storageError(answer(400, R"({"statusCode":"404","error":"not_found","message":"Object not found"})"));
    EXPECT_EQ(missing.statusCode(), 404);
    EXPECT_EQ(missing.error(), QStringLiteral("not_found"));
    EXPECT_EQ(missing.toString(), QStringLiteral("StorageError: Object not found"));
}

}  // namespace
}  // namespace velm::supabase
