/*
 * Checks storage calls, function calls and the shared client instance against the scripted HTTP
 * server. A test queues the expected request with its reply, runs the call to its end, and then
 * compares the result and the request that was recorded. The queueing has to come first, since the
 * fixture fails a test whose server got a request it did not expect.
 */
#include "tests/support/backend_fixture.h"

#include "supabase/errors.h"

#include <QJsonArray>

namespace velm::test {
namespace {

class StorageFunctionsTest : public BackendTest {};

TEST_F(StorageFunctionsTest, UploadSendsTheBytesAndOptions) {
    struct Case {
        supabase::UploadOptions options;
        // The header values expected for these options.
        QByteArray upsert, cache, type;
    };
    supabase::UploadOptions overwrite;
    overwrite.upsert = true;
    overwrite.cacheControl = "60";
    overwrite.contentType = "image/jpeg";
    // The first case leaves all options at their defaults, the second sets each one. The cache
    // option is a bare number of seconds: "60" goes out as "max-age=60".
    for (const Case& c : {Case{{}, "false", "max-age=3600", "application/octet-stream"}, Case{overwrite, "true", "max-age=60", "image/jpeg"}}) {
        // The expectation is written with a plain space, while the recorded target below has it
        // encoded as %20.
        server.expect("POST", "/storage/v1/object/media_files/encrypted_image_messages/u1/m 1.enc",
                      Reply::json(200, QJsonObject{{"Key", "media_files/encrypted_image_messages/u1/m 1.enc"}}));
        // The literal becomes a two-byte array. A QByteArray made this way ends at the first zero
        // byte, so test data with a zero in it would need an explicit length.
        const QString key = runTask(client.storage().upload("media_files", "encrypted_image_messages/u1/m 1.enc", "\x01\x02", c.options));
        EXPECT_EQ(key, QStringLiteral("media_files/encrypted_image_messages/u1/m 1.enc"));
        const auto& sent = lastRequest();
        EXPECT_EQ(sent.target, "/storage/v1/object/media_files/encrypted_image_messages/u1/m%201.enc");
        EXPECT_EQ(sent.body, QByteArray("\x01\x02"));
        EXPECT_EQ(sent.header("x-upsert"), c.upsert);
        EXPECT_EQ(sent.header("cache-control"), c.cache);
        EXPECT_EQ(sent.header("Content-Type"), c.type);
        EXPECT_EQ(sent.header("apikey"), "anon-key");
        EXPECT_EQ(sent.header("Authorization"), "Bearer anon-key");
    }
}

TEST_F(StorageFunctionsTest, DownloadRemoveExistsAndRefusals) {
    // The reply is the JSON text of a string, quotes included. download must return those three
    // bytes untouched instead of parsing them.
    server.expect("GET", "/storage/v1/object/task_attachments/a/b.pdf", Reply::json(200, "x"));
    EXPECT_EQ(runTask(client.storage().download("task_attachments", "a/b.pdf")), QByteArray("\"x\""));

    // The paths travel in the request body, not in the URL. The reply lists just one of the two
    // files, and the call still completes without an error.
    server.expect("DELETE", "/storage/v1/object/media_files", Reply::json(200, QJsonArray{QJsonObject{{"name", "a.enc"}}}));
    runTask(client.storage().remove("media_files", {"a.enc", "b.enc"}));
    EXPECT_EQ(lastRequest().json(), (QJsonObject{{"prefixes", QJsonArray{"a.enc", "b.enc"}}}));

    struct Case {
        int status;
        bool exists;
    };
    // A 400 counts as "does not exist", just like a 404, and neither throws.
    for (const Case& c : {Case{200, true}, Case{400, false}, Case{404, false}}) {
        server.expect("HEAD", "/storage/v1/object/media_files/x.enc", Reply::empty(c.status));
        EXPECT_EQ(runTask(client.storage().exists("media_files", "x.enc")), c.exists);
    }

    // The HTTP status is 400 but the body says "404". The exception must report the number from
    // the body, converted from text.
    server.expect("GET", "/storage/v1/object/avatars/u1/a.jpg",
                  Reply::json(400, QJsonObject{{"statusCode", "404"}, {"error", "not_found"}, {"message", "Object not found"}}));
    try {
        runTask(client.storage().download("avatars", "u1/a.jpg"));
        FAIL();
    } catch (const supabase::StorageException& e) {
        EXPECT_EQ(e.statusCode(), 404);
        EXPECT_EQ(e.error(), QStringLiteral("not_found"));
    }
    // These are a parent step, an empty segment, a dot segment and an empty path. No request is
    // queued for them, so they must be refused before anything is sent.
    for (const char* bad : {"../rest/v1/x", "a//b", "a/./b", ""}) {
        EXPECT_THROW(runTask(client.storage().download("avatars", bad)), std::invalid_argument) << bad;
        EXPECT_THROW(runTask(client.storage().downloadPublic("avatars", bad)), std::invalid_argument) << bad;
    }
    // Built directly and not through the JSON helper, so the body has no quotes around it.
    server.expect("GET", "/storage/v1/object/public/avatars/u1/avatar_1.jpg", Reply{200, {}, "jpeg"});
    EXPECT_EQ(runTask(client.storage().downloadPublic("avatars", "u1/avatar_1.jpg")), QByteArray("jpeg"));
    EXPECT_EQ(client.storage().publicUrl("avatars", "u1/avatar_1.jpg").toString(),
              server.url().toString() + "/storage/v1/object/public/avatars/u1/avatar_1.jpg");
}

// A refusal by the function is an ordinary result: 403 comes back with its parsed body, and the
// caller has to look at the status.
TEST_F(StorageFunctionsTest, FunctionsTakeAJsonBodyAndAnswerAnyStatus) {
    struct Case {
        Reply answer;
        int status;
        QJsonValue data;
    };
    const Case cases[] = {
        {Reply::json(200, QJsonObject{{"ok", true}}), 200, QJsonObject{{"ok", true}}},
        {Reply::json(403, QJsonObject{{"error", "not allowed"}}), 403, QJsonObject{{"error", "not allowed"}}},
    };
    for (const Case& c : cases) {
        server.expect("POST", "/functions/v1/delete-account", c.answer);
        const auto response = runTask(client.functions().invoke("delete-account", QJsonObject{{"user_id", "u1"}}));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.data, c.data);
        EXPECT_EQ(lastRequest().json(), (QJsonObject{{"user_id", "u1"}}));
        EXPECT_EQ(lastRequest().header("Content-Type"), "application/json");
    }
}

TEST_F(StorageFunctionsTest, OneClientPerThread) {
    // Clears any instance left by earlier code, so the checks start from a known state.
    supabase::SupabaseClient::dispose();
    EXPECT_FALSE(supabase::SupabaseClient::isInitialized());
    EXPECT_THROW(supabase::SupabaseClient::instance(), std::logic_error);
    supabase::SupabaseClientOptions options{client.transport(), &store};
    auto* first = runTask(supabase::SupabaseClient::initialize(server.url(), "anon-key", options));
    // A second initialize returns the existing client and ignores the new address and key, as the
    // url check below shows.
    auto* again = runTask(supabase::SupabaseClient::initialize(QUrl("http://other.example"), "other", options));
    EXPECT_EQ(first, again);
    EXPECT_EQ(&supabase::SupabaseClient::instance(), first);
    EXPECT_EQ(first->url(), server.url());
    // Stops the test here if there is no state, because the next line dereferences it.
    ASSERT_TRUE(first->auth().lastState());
    EXPECT_EQ(first->auth().lastState()->event, supabase::AuthChangeEvent::initialSession);
    // The options point at the fixture's store, so the shared instance must be gone before the
    // fixture is destroyed.
    supabase::SupabaseClient::dispose();
}

}  // namespace
}  // namespace velm::test
