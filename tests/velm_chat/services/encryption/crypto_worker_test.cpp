#include "velm_chat/services/encryption/crypto_worker.h"

#include "velm_chat/crypto/aes_gcm.h"
#include "velm_chat/services/encryption/media_file_crypto.h"
#include "velm_chat/utils/state_error.h"
#include "tests/support/encryption_accounts.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_encryption_backend.h"
#include "tests/support/task_runner.h"
#include "tests/support/thread_run.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace velm;
using chat::encryption::CryptoJob;
using chat::encryption::CryptoOp;
using chat::encryption::CryptoReply;
using chat::encryption::CryptoWorker;
using chat::crypto::SecureBytes;

namespace {

const SecureBytes kKey(QByteArray(32, '\x2a'));

// A job whose input is a named pipe holds its worker in the open until the test opens the
// pipe's other end: a long file job whose end the test chooses. Nothing is written: a pipe
// reads as empty, so the job may close its end at once, and a write would then raise SIGPIPE.
class HeldInput {
public:
    explicit HeldInput(const QString& path) : path_(path) { EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); }
    ~HeldInput() { release(); }
    const QString& path() const { return path_; }
    void release() {
        if (released_) return;
        released_ = true;
        const int fd = ::open(QFile::encodeName(path_).constData(), O_WRONLY);
        if (fd >= 0) ::close(fd);
    }

private:
    QString path_;
    bool released_ = false;
};

CryptoJob encryptJob(const QString& in, const QString& out) {
    CryptoJob job;
    job.operation = CryptoOp::encryptFile;
    job.inputPath = in;
    job.outputPath = out;
    job.key = kKey;
    return job;
}

CryptoJob bytesJob(const QByteArray& sealed, const QByteArray& nonce) {
    CryptoJob job;
    job.operation = CryptoOp::decryptBytes;
    job.data = QString::fromLatin1(sealed.toBase64());
    job.key = kKey;
    job.nonce = nonce;
    return job;
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Finishes a task in the background and notes the order in which tasks finished.
struct Finisher {
    std::vector<QString> order;
    std::map<QString, CryptoReply> replies;
    QCoro::Task<> finish(QString name, QCoro::Task<CryptoReply> task) {
        CryptoReply reply = co_await std::move(task);
        replies[name] = std::move(reply);
        order.push_back(name);
    }
};

void spinUntil(const std::function<bool()>& done) { ASSERT_TRUE(test::waitUntil(done, 30000)); }

class CryptoWorkerTest : public test::SessionUpkeepTest {
protected:
    ~CryptoWorkerTest() override { CryptoWorker::failStartsForTests(false); }
};

}  // namespace

// A byte job (a voice note being played) is answered while a long file job holds the bulk
// worker; file jobs wait their turn in the order they came.
TEST_F(CryptoWorkerTest, ByteJobsDoNotWaitBehindFileJobsWhichRunInOrder) {
    HeldInput held(dirs.file("held"));
    writeFile(dirs.file("b"), "second");
    writeFile(dirs.file("c"), "third");
    Finisher finisher;
    auto first = finisher.finish("first", CryptoWorker::run(encryptJob(held.path(), dirs.file("first.enc"))));
    auto second = finisher.finish("second", CryptoWorker::run(encryptJob(dirs.file("b"), dirs.file("second.enc"))));
    auto third = finisher.finish("third", CryptoWorker::run(encryptJob(dirs.file("c"), dirs.file("third.enc"))));
    EXPECT_TRUE(CryptoWorker::bulk().busy());
    EXPECT_EQ(CryptoWorker::bulk().queued(), 2);

    const QByteArray nonce(12, '\x01');
    const QByteArray sealed = chat::crypto::aes_gcm::sealWithIv(kKey, nonce, "voice note");
    const CryptoReply small = test::runTask(CryptoWorker::run(bytesJob(sealed, nonce)));
    ASSERT_TRUE(small.success) << small.error.toStdString();
    EXPECT_TRUE(small.data->view() == QByteArrayView("voice note"));
    EXPECT_TRUE(finisher.order.empty()) << "the file jobs are still waiting for the held one";
    EXPECT_TRUE(CryptoWorker::bulk().busy());

    held.release();
    spinUntil([&] { return finisher.order.size() == 3; });
    EXPECT_EQ(finisher.order, (std::vector<QString>{"first", "second", "third"}));
    for (const auto& [name, reply] : finisher.replies) EXPECT_TRUE(reply.success) << name.toStdString();
    EXPECT_FALSE(CryptoWorker::bulk().busy());
}

TEST_F(CryptoWorkerTest, AWorkerThatCannotStartRunsTheJobOnThePool) {
    // A context of its own, whose workers have not started yet.
    test::runOnThreads({[&] {
        CryptoWorker::failStartsForTests(true);
        writeFile(dirs.file("plain"), "picture");
        CryptoReply reply = test::runTask(CryptoWorker::run(encryptJob(dirs.file("plain"), dirs.file("out.enc"))));
        EXPECT_TRUE(reply.success) << reply.error.toStdString();
        EXPECT_EQ(reply.bytes, 7);
        CryptoWorker::failStartsForTests(false);
        reply = test::runTask(CryptoWorker::run(encryptJob(dirs.file("missing"), dirs.file("none.enc"))));
        EXPECT_FALSE(reply.success);
        EXPECT_FALSE(QFile::exists(dirs.file("none.enc")));
    }});
    EXPECT_EQ(QFileInfo(dirs.file("out.enc")).size(), 53 + 7 + 16);
}

// What a job wrote for one session never reaches the next: signing out while the job runs
// removes its output and fails the call.
TEST_F(CryptoWorkerTest, AJobThatOutlivesItsSessionLeavesNothing) {
    chat::MediaFileCrypto service(std::make_shared<test::FakeEncryptionBackend>());
    HeldInput held(dirs.file("held"));
    std::optional<QString> failure;
    bool done = false;
    auto encrypting = [&]() -> QCoro::Task<> {
        try {
            co_await service.encryptFileToFileWithGroupKey(kKey, held.path(), dirs.file("upload.enc"));
        } catch (const chat::StateError& e) {
            failure = QString::fromUtf8(e.what());
        }
        done = true;
    };
    auto task = encrypting();
    signOut();
    held.release();
    spinUntil([&] { return done; });
    ASSERT_TRUE(failure);
    EXPECT_FALSE(QFile::exists(dirs.file("upload.enc")));
    EXPECT_TRUE(QDir(dirs.path()).entryList({"*.velmpart"}).isEmpty());
}

TEST_F(CryptoWorkerTest, GroupFileFormsRoundTripAndFailuresNameTheirForm) {
    chat::MediaFileCrypto service(std::make_shared<test::FakeEncryptionBackend>());
    writeFile(dirs.file("photo.jpg"), QByteArray(3 * 1024 * 1024 + 7, 'p'));
    const chat::EncryptedData sent =
        test::runTask(service.encryptFileToFileWithGroupKey(kKey, dirs.file("photo.jpg"), dirs.file("up.enc")));
    EXPECT_TRUE(sent.encryptedContent.isEmpty());
    EXPECT_EQ(QByteArray::fromBase64(sent.iv.toLatin1()).size(), 12);
    EXPECT_EQ(chat::MediaFileCrypto::toJsonMediaMetadata(sent).toJsonString(), QStringLiteral(R"({"iv":")") + sent.iv +
                                                           QStringLiteral(R"(","algorithm":"AES-GCM"})"));
    // The stream form ignores the iv: any valid one reads it.
    test::runTask(service.decryptFileToFileWithGroupKey(dirs.file("up.enc"), kKey, "AAAAAAAAAAAAAAAA", dirs.file("down.jpg")));
    QFile down(dirs.file("down.jpg"));
    ASSERT_TRUE(down.open(QIODevice::ReadOnly));
    EXPECT_EQ(down.readAll(), QByteArray(3 * 1024 * 1024 + 7, 'p'));

    try {
        test::runTask(service.decryptFileToFileWithGroupKey(dirs.file("up.enc"), SecureBytes(QByteArray(32, '\x01')),
                                                            sent.iv, dirs.file("wrong.jpg")));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Isolate group-key file-to-file decryption failed: AES-GCM authentication failed");
    }
    EXPECT_FALSE(QFile::exists(dirs.file("wrong.jpg")));

    const QByteArray nonce(12, '\x03');
    const chat::EncryptedData voice{QString::fromLatin1(chat::crypto::aes_gcm::sealWithIv(kKey, nonce, "hello").toBase64()),
                                    QString::fromLatin1(nonce.toBase64()), std::nullopt};
    EXPECT_TRUE(test::runTask(service.decryptFileDataWithGroupKey(voice, kKey)).view() == QByteArrayView("hello"));
}

// The direct forms: the peer reads the file with any valid iv; a secret derived from the
// peer's old key is refreshed once and the file read on the second try; a malformed iv fails
// before any refresh.
TEST_F(CryptoWorkerTest, DirectFileFormsRefreshAStaleSecretOnce) {
    auto backend = std::make_shared<test::FakeEncryptionBackend>();
    auto a = test::makeAccount(backend, QStringLiteral("user-a"));
    auto b = test::makeAccount(backend, QStringLiteral("user-b"));
    const QString conv = QStringLiteral("conv-ab");
    chat::MediaFileCrypto aFiles(backend, &a->store);
    chat::MediaFileCrypto bFiles(backend, &b->store);
    writeFile(dirs.file("note.m4a"), "spoken words");

    test::runTask(bFiles.encryptFileToFile(conv, b->id, dirs.file("note.m4a"), dirs.file("1.enc"), a->id));
    test::runTask(aFiles.decryptFileToFile(conv, a->id, dirs.file("1.enc"), "AAAAAAAAAAAAAAAA", dirs.file("1.m4a"), b->id));
    QFile first(dirs.file("1.m4a"));
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll(), "spoken words");
    EXPECT_FALSE(logs.contains("attempting key refresh"));

    // b moves to a new device; a still holds the secret of b's old key.
    auto b2 = test::republish(*b, 2);
    chat::MediaFileCrypto b2Files(backend, &b2->store);
    test::runTask(b2Files.encryptFileToFile(conv, b2->id, dirs.file("note.m4a"), dirs.file("2.enc"), a->id));
    test::runTask(aFiles.decryptFileToFile(conv, a->id, dirs.file("2.enc"), "AAAAAAAAAAAAAAAA", dirs.file("2.m4a"), b->id));
    EXPECT_EQ(logs.summaries().filter("Initial file-to-file decryption failed, attempting key refresh...").size(), 1);
    EXPECT_TRUE(QFile::exists(dirs.file("2.m4a")));

    EXPECT_NE(test::errorOf(aFiles.decryptFileToFile(conv, a->id, dirs.file("2.enc"), "not base64!", dirs.file("3.m4a"), b->id)),
              "no error");
    EXPECT_EQ(logs.summaries().filter("attempting key refresh").size(), 1) << "a malformed iv is not retried";
    EXPECT_FALSE(QFile::exists(dirs.file("3.m4a")));

    // A file that never opens does not drop the secret and fetch b's key on every try: once
    // per interval at most.
    writeFile(dirs.file("garbage.enc"), QByteArray(4096, 'x'));
    const int reads = backend->keyReads.value(b->id);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(test::errorOf(aFiles.decryptFileToFile(conv, a->id, dirs.file("garbage.enc"), "AAAAAAAAAAAAAAAA",
                                                         dirs.file("4.m4a"), b->id)),
                  "no error");
    }
    EXPECT_EQ(backend->keyReads.value(b->id), reads);
    clock.clock.advance(chat::encryption::PeerRefreshLimiter::kIntervalMs);
    EXPECT_NE(test::errorOf(aFiles.decryptFileToFile(conv, a->id, dirs.file("garbage.enc"), "AAAAAAAAAAAAAAAA",
                                                     dirs.file("4.m4a"), b->id)),
              "no error");
    EXPECT_EQ(backend->keyReads.value(b->id), reads + 1);
    EXPECT_FALSE(QFile::exists(dirs.file("4.m4a")));
    // The secret still opens b's real file.
    test::runTask(aFiles.decryptFileToFile(conv, a->id, dirs.file("2.enc"), "AAAAAAAAAAAAAAAA", dirs.file("5.m4a"), b->id));
    EXPECT_TRUE(QFile::exists(dirs.file("5.m4a")));
}
