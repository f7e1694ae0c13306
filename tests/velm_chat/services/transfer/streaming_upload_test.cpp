#include "velm_chat/services/transfer/streaming_upload.h"

#include "tests/support/encryption_accounts.h"
#include "tests/support/scripted_server.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/services/messaging/message_service.h"

#include <QFile>

#include <gtest/gtest.h>

#include <stdexcept>

namespace velm::chat {
namespace {

using Reply = test::ScriptedServer::Reply;

QString fileOf(const test::TempDir& dir, const QByteArray& bytes) {
    const QString path = dir.file("work.rewrap.enc");
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

TEST(StreamingUpload, SendsTheFileWithItsLengthAndTellsEachFailure) {
    test::TempDir dir;
    QByteArray bytes(3 * 1024 * 1024 + 17, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31 + 7);
    const QString path = fileOf(dir, bytes);
    const QString objectPath = "encrypted_video_messages/u1/m1.enc";
    const struct {
        const char* name;
        Reply reply;
        QString failure;
    } cases[] = {
        {"stored", Reply::json(200, QJsonObject{{"Key", "media_files/" + objectPath}}), "no error"},
        {"refused", Reply{400, {}, "{\"error\":\"Duplicate\"}"}, "Storage upload failed (400): {\"error\":\"Duplicate\"}"},
        {"server error", Reply{503, {}, "down"}, "Storage upload failed (503): down"},
        {"answer not UTF-8", Reply{200, {}, "\xff\xfe\xfd"}, "Storage upload failed: the answer is not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedServer server;
        server.expect("POST", "/storage/v1/object/media_files/" + objectPath, c.reply);
        const QUrl url(server.url().toString() + "/storage/v1/object/media_files/" + objectPath);
        EXPECT_EQ(test::errorOf(streaming_upload::postFile(url, {{"authorization", "Bearer t1"}, {"apikey", "anon"}}, path)),
                  c.failure);
        ASSERT_EQ(server.requests().size(), 1);
        const auto& sent = server.requests().first();
        EXPECT_EQ(sent.body, bytes);
        EXPECT_EQ(sent.header("content-length"), QByteArray::number(bytes.size()));
        EXPECT_EQ(sent.header("authorization"), "Bearer t1");
        EXPECT_EQ(sent.header("apikey"), "anon");
    }
}

TEST(StreamingUpload, AMissingFileOrSignInSendsNothing) {
    test::TempDir dir;
    test::ScriptedServer server;
    const QUrl url(server.url().toString() + "/storage/v1/object/media_files/x.enc");
    EXPECT_TRUE(test::errorOf(streaming_upload::postFile(url, {}, dir.file("gone.enc"))).startsWith("cannot read "));
    // Nobody is signed in here.
    EXPECT_EQ(test::errorOf(MessageService::uploadEncryptedFileStreaming(fileOf(dir, "abc"), "encrypted_image_messages/u/m.enc")),
              QStringLiteral("No active session — cannot upload rewrapped media"));
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST(StreamingUpload, BucketPathsFollowTheType) {
    const struct { const char* type; std::optional<QString> path; } cases[] = {
        {"audio", "encrypted_voice_messages/u1/m1.enc"},  {"voice", "encrypted_voice_messages/u1/m1.enc"},
        {"image", "encrypted_image_messages/u1/m1.enc"},  {"video", "encrypted_video_messages/u1/m1.enc"},
        {"document", "encrypted_document_messages/u1/m1.enc"}, {"sticker", "encrypted_sticker_messages/u1/m1.enc"},
        {"gif", std::nullopt}, {"Image", std::nullopt}, {"text", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MessageService::mediaStorageBucketPath("m1", c.type, "u1"), c.path) << c.type;
        EXPECT_EQ(MessageService::storagePathFor(c.type, "u1", "m1"), c.path.value_or(QString())) << c.type;
    }
}

}  // namespace
}  // namespace velm::chat
