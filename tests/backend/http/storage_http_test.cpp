/*
 * Drives the object store over HTTP: uploading, replacing, reading and removing, with two
 * accounts, one that owns the objects and one that tries to get at them. The helpers join bucket
 * and name into the address unchanged and send the given account's token, so a test that needs
 * special characters encodes them itself. Access hangs on the account id inside the object's name,
 * whose place differs by bucket. Two tests also look behind the interface: one lists the server's
 * data directory, the other alters a stored type directly in the database.
 */
#include "backend/devserver/pg_connection.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/local_server.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendClient;
using test::BackendUser;

namespace {

const QString kPrivate = "devserver_test_private";

class BackendStorage : public ::testing::Test {
protected:
    void SetUp() override {
        owner = backend.signUp("St");
        hostile = backend.signUp("StHostile");
    }

    // Without upsert a name already in use answers 409. The type is sent as given, even when
    // empty, because the server's treatment of it is tested too.
    test::BackendResponse upload(const BackendUser& as, const QString& bucket, const QString& name, const QByteArray& bytes,
                                 bool upsert = false, const QByteArray& type = "application/octet-stream") {
        return backend.send("POST", "/storage/v1/object/" + bucket + "/" + name, bytes,
                            {{"Content-Type", type}, {"x-upsert", upsert ? "true" : "false"}}, as.accessToken);
    }
    test::BackendResponse download(const BackendUser& as, const QString& bucket, const QString& name) {
        return backend.send("GET", "/storage/v1/object/" + bucket + "/" + name, {}, {}, as.accessToken);
    }
    // The names travel in a JSON body and not in the address, so they need no percent-encoding.
    // The answer lists the objects really removed; one the account may not remove is simply
    // absent, with the status still 200.
    test::BackendResponse remove(const BackendUser& as, const QString& bucket, const QStringList& names) {
        const QJsonObject body{{"prefixes", QJsonArray::fromStringList(names)}};
        return backend.send("DELETE", "/storage/v1/object/" + bucket, QJsonDocument(body).toJson(), {}, as.accessToken);
    }

    BackendClient backend;
    BackendUser owner, hostile;
};

}  // namespace

TEST_F(BackendStorage, OwnerUploadsDownloadsAndRemoves) {
    const QString name = owner.id + "/notes/first.bin";
    // The length is given because the data begins with a zero byte, where a plain C string would
    // end. The comparison below then shows that binary content survives unchanged.
    const QByteArray bytes("\x00\x01binary\xff", 9);
    auto up = upload(owner, kPrivate, name, bytes);
    ASSERT_EQ(up.status, 200) << up.body.toStdString();
    EXPECT_EQ(up.json["Key"].toString(), kPrivate + "/" + name);

    auto down = download(owner, kPrivate, name);
    EXPECT_EQ(down.status, 200);
    EXPECT_EQ(down.body, bytes);
    EXPECT_EQ(backend.send("HEAD", "/storage/v1/object/" + kPrivate + "/" + name, {}, {}, owner.accessToken).status, 200);

    // A second upload under the name is refused unless it asks to replace.
    EXPECT_EQ(upload(owner, kPrivate, name, "other").status, 409);
    EXPECT_EQ(upload(owner, kPrivate, name, "replaced", true).status, 200);
    EXPECT_EQ(download(owner, kPrivate, name).body, "replaced");

    auto removed = remove(owner, kPrivate, {name});
    ASSERT_EQ(removed.status, 200);
    ASSERT_EQ(removed.json.toArray().size(), 1);
    EXPECT_EQ(removed.json.toArray().at(0).toObject()["name"].toString(), name);
    // The list above only claims the removal; this read confirms it.
    EXPECT_EQ(download(owner, kPrivate, name).status, 404);
}

TEST_F(BackendStorage, AnotherAccountCannotReadReplaceOrRemove) {
    const QString name = owner.id + "/secret.bin";
    ASSERT_EQ(upload(owner, kPrivate, name, "owner's").status, 200);

    // The same 404 as for an object that does not exist, so the answer does not tell a stranger
    // that the name is in use.
    EXPECT_EQ(download(hostile, kPrivate, name).status, 404);
    EXPECT_EQ(backend.send("GET", "/storage/v1/object/public/" + kPrivate + "/" + name).status, 400);
    // Asking to replace must not get round the ownership. Only success is ruled out, the exact
    // refusal is left open.
    EXPECT_NE(upload(hostile, kPrivate, name, "hostile's", true).status, 200);
    EXPECT_EQ(upload(hostile, kPrivate, owner.id + "/planted.bin", "hostile's").status, 403);
    // Removal answers 200 with an empty list, so the status alone says nothing; the owner's read
    // below shows the object is intact.
    auto removed = remove(hostile, kPrivate, {name});
    EXPECT_EQ(removed.status, 200);
    EXPECT_TRUE(removed.json.toArray().isEmpty());
    EXPECT_EQ(download(owner, kPrivate, name).body, "owner's");
    EXPECT_EQ(backend.send("GET", "/storage/v1/object/" + kPrivate + "/" + name).status, 404);  // anonymous
}

TEST_F(BackendStorage, HostileNamesStayInsideTheBucket) {
    // The test looks into the server's own directory, so both must run on the same file system
    // with this variable set.
    const QString dataDir = QDir(qEnvironmentVariable("VELM_DEVBACKEND_DIR")).filePath("server");
    // Taken before the first upload, to be compared with the listing after the attempts.
    const QStringList before = QDir(dataDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    // Percent-encoded so that the client does not tidy the path before it leaves.
    const QStringList names{
        "..%2F..%2Fjwt_secret",
        owner.id + "%2F..%2F..%2F..%2Fescaped",
        "%2Fetc%2Fpasswd",
        owner.id + "%2F%2Fdouble",
        owner.id + "%2F.%2Fdot",
        owner.id + "%5Cback",
        owner.id + "%2Fnul%00byte",
    };
    // The names try climbing out, an absolute path, an empty part, a dot part, a backslash and a
    // zero byte. Several begin with the owner's own id, so a check of the first folder alone would
    // let them pass. Reading must refuse them as writing does.
    for (const auto& n : names) {
        SCOPED_TRACE(n.toStdString());
        auto r = upload(owner, kPrivate, n, "payload");
        EXPECT_EQ(r.status, 400) << r.body.toStdString();
        EXPECT_EQ(download(owner, kPrivate, n).status, 400);
    }
    // The bucket's part of the address is held to the same rule as the name.
    EXPECT_EQ(backend.send("GET", "/storage/v1/object/..%2F" + kPrivate + "/x", {}, {}, owner.accessToken).status, 400);
    // Plain dots and slash here, because the name is in the body, where no client tidies it.
    EXPECT_EQ(remove(owner, kPrivate, {"../x"}).status, 400);
    // Nothing new beside the object store, and the store holds only object ids.
    EXPECT_EQ(QDir(dataDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    // Anchored at both ends, so a file name with anything before or after the id fails.
    static const QRegularExpression uuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    for (const auto& f : QDir(QDir(dataDir).filePath("storage")).entryList(QDir::Files | QDir::NoDotAndDotDot)) {
        EXPECT_TRUE(uuid.match(f).hasMatch()) << f.toStdString();
    }
    // An odd but harmless name is only a key.
    const QString odd = owner.id + "/a%20b%C3%A9%25.enc";
    // Decoded, the name ends in "a bé%.enc". The %25 stands for a percent sign, so decoding the
    // name a second time would spoil it.
    ASSERT_EQ(upload(owner, kPrivate, odd, "odd").status, 200);
    EXPECT_EQ(download(owner, kPrivate, odd).body, "odd");
}

// In this bucket the account id is the second folder, below a folder for the kind of message. Both
// must fit: another's id in a right folder and the own id in a wrong one are each refused with
// 403.
TEST_F(BackendStorage, MediaBucketFollowsItsPolicies) {
    const QString own = "encrypted_image_messages/" + owner.id + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces) + ".enc";
    const QString foreign = "encrypted_image_messages/" + hostile.id + "/m.enc";
    ASSERT_EQ(upload(owner, "media_files", own, "cipher").status, 200);
    EXPECT_EQ(upload(owner, "media_files", foreign, "cipher").status, 403);
    EXPECT_EQ(upload(owner, "media_files", "elsewhere/" + owner.id + "/m.enc", "cipher").status, 403);
    // Public bucket: anyone with the address reads it, only the sender removes it.
    auto pub = backend.send("GET", "/storage/v1/object/public/media_files/" + own);
    EXPECT_EQ(pub.status, 200);
    EXPECT_EQ(pub.body, "cipher");
    // The stranger's removal yields an empty list and the owner's then yields one entry, which
    // also proves that the object was still there.
    EXPECT_TRUE(remove(hostile, "media_files", {own}).json.toArray().isEmpty());
    EXPECT_EQ(remove(owner, "media_files", {own}).json.toArray().size(), 1);
    EXPECT_EQ(backend.send("GET", "/storage/v1/object/public/media_files/" + own).status, 404);
    EXPECT_EQ(upload(owner, "no_such_bucket", own, "x").status, 404);

    // Here the account id is the first folder, unlike in the media bucket.
    ASSERT_EQ(upload(owner, "avatars", owner.id + "/avatar_1.jpg", "jpeg", false, "image/jpeg").status, 200);
    EXPECT_EQ(upload(hostile, "avatars", owner.id + "/avatar_2.jpg", "jpeg", false, "image/jpeg").status, 403);
}

// The public buckets are read without sign-in from the backend's own address: an uploader
// can put no page or script there that a reader's browser would run as the backend's.
TEST_F(BackendStorage, PublicBucketsTakeAndServeOnlyTheirOwnTypes) {
    const QString picture = hostile.id + "/avatar_1.jpg";
    const QString media = "encrypted_image_messages/" + hostile.id + "/m.enc";
    struct Case {
        const char* name;
        QString bucket;
        QString object;
        QByteArray type;
        bool accepted;
    };
    // The cases share object names and are uploaded with upsert, so the last accepted one decides
    // what is stored. For the picture that is "Image/JPEG; charset=binary", which the check after
    // the loop relies on; keep it behind the case with no type.
    const QList<Case> cases{
        {"a page as a picture", "avatars", picture, "text/html", false},
        {"a drawing with scripts as a picture", "avatars", picture, "image/svg+xml", false},
        {"no type given for a picture: plain bytes", "avatars", picture, "", true},
        {"a page as message media", "media_files", media, "text/html; charset=utf-8", false},
        {"a picture", "avatars", picture, "Image/JPEG; charset=binary", true},
        {"sealed message media", "media_files", media, "application/octet-stream", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The content is the same page in each case, so only the declared type can make the
        // difference between 200 and 415.
        const auto r = upload(hostile, c.bucket, c.object, "<html><script>alert(1)</script></html>", true, c.type);
        EXPECT_EQ(r.status == 200, c.accepted) << r.body.toStdString();
        if (!c.accepted) {
            EXPECT_EQ(r.status, 415) << r.body.toStdString();
        }
    }
    const auto served = backend.send("GET", "/storage/v1/object/public/avatars/" + picture);
    ASSERT_EQ(served.status, 200);
    // The type was sent in mixed case with a parameter and comes back in lower case without it.
    EXPECT_EQ(served.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(served.header("X-Content-Type-Options"), "nosniff");

    // An object stored with another type before the bucket had its types goes out as bytes.
    devserver::PgConnection db(test::LocalServer::ownerConninfo());
    db.exec("UPDATE storage.objects SET metadata = jsonb_set(metadata, '{mimetype}', '\"text/html\"')"
            " WHERE bucket_id = 'avatars' AND name = $1",
            {picture.toUtf8()});
    // Both the public and the signed-in address must fall back to plain bytes.
    for (const QString& path : {"/storage/v1/object/public/avatars/" + picture, "/storage/v1/object/avatars/" + picture}) {
        SCOPED_TRACE(path.toStdString());
        const auto old = backend.send("GET", path, {}, {}, hostile.accessToken);
        ASSERT_EQ(old.status, 200) << old.body.toStdString();
        EXPECT_EQ(old.header("Content-Type"), "application/octet-stream");
        // Tells the browser to keep to the declared type and not to guess a page from the content.
        EXPECT_EQ(old.header("X-Content-Type-Options"), "nosniff");
    }
}

// Runs the same attempts in each of the five media folders, so a rule that holds for one kind of
// message but not for another shows up under that folder's name.
TEST_F(BackendStorage, AnotherAccountCannotWriteOrOverwriteMediaObjects) {
    for (const QString folder : {"encrypted_image_messages", "encrypted_video_messages", "encrypted_voice_messages",
                                 "encrypted_document_messages", "encrypted_sticker_messages"}) {
        SCOPED_TRACE(folder.toStdString());
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString object = folder + "/" + owner.id + "/" + id + ".enc";
        // A name in the owner's folder that is never filled, so planting a new object is tested
        // apart from replacing an existing one.
        const QString unused = folder + "/" + owner.id + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces) + ".enc";
        ASSERT_EQ(upload(owner, "media_files", object, "owner's cipher").status, 200);

        // A second account may neither plant an object under the owner's folder nor replace one.
        EXPECT_EQ(upload(hostile, "media_files", unused, "planted").status, 403);
        // Tried without and with the wish to replace, since the two may be refused for different
        // reasons: the name is taken, or the folder is not the caller's.
        EXPECT_NE(upload(hostile, "media_files", object, "replaced").status, 200);
        EXPECT_NE(upload(hostile, "media_files", object, "replaced", true).status, 200);
        // Reads back through the public address: nothing was planted, and the owner's bytes are
        // still in place.
        EXPECT_EQ(backend.send("GET", "/storage/v1/object/public/media_files/" + unused).status, 404);
        EXPECT_EQ(backend.send("GET", "/storage/v1/object/public/media_files/" + object).body, "owner's cipher");

        // Without asking to replace, not even the owner overwrites; with it, the owner's rewrap goes through.
        EXPECT_EQ(upload(owner, "media_files", object, "again").status, 409);
        EXPECT_EQ(upload(owner, "media_files", object, "rewrapped", true).status, 200);
        EXPECT_EQ(backend.send("GET", "/storage/v1/object/public/media_files/" + object).body, "rewrapped");
    }
}
