#include "velm_chat/services/inbound/voice_file_decryption.h"

#include "velm_chat/crypto/aes_gcm.h"
#include "velm_chat/crypto/media_container.h"
#include "velm_chat/services/encryption/crypto_worker.h"

#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include <QBuffer>
#include <QFile>

#include <gtest/gtest.h>

namespace velm::chat {
namespace {

// A voice note on disk still encrypted, opened with the key its row and the server name.
struct Opening {
    test::TempDir dir;
    test::LogCapture logs;
    Message row;
    EpochAnswer epoch{std::nullopt, true};
    bool group = false;
    QStringList calls;
    voice_file_decryption::Deps deps;

    Opening() {
        row.id = "v1";
        row.conversationId = "c1";
        row.senderId = "me";  // sent from another device of the account
        row.type = "voice";
        row.isEncrypted = true;
        row.iv = "aXY=";
        deps.currentUserId = [] { return std::optional<QString>("me"); };
        deps.messageById = [this](const QString& id) { return id == row.id ? std::optional<Message>(row) : std::nullopt; };
        deps.provablyGroup = [this](const QString&) { return group; };
        deps.epochOf = [this](QString) -> QCoro::Task<EpochAnswer> { co_return epoch; };
        deps.groupKey = [this](QString conversationId, QString userId, qint64 e) -> QCoro::Task<crypto::SecureBytes> {
            calls << "key " + conversationId + " " + userId + " " + QString::number(e);
            co_return crypto::SecureBytes(QByteArray(32, 'k'));
        };
        deps.peerOf = [this](QString, QString, QString senderId) -> QCoro::Task<std::optional<QString>> {
            calls << "peer of " + senderId;
            co_return std::optional<QString>("ada");
        };
        // The fakes "decrypt" by reversing the bytes, so that what they were given shows.
        deps.decryptPairwise = [this](EncryptedData data, QString userId, QString peerId,
                                      QString conversationId) -> QCoro::Task<crypto::SecureBytes> {
            calls << "pairwise " + userId + " " + peerId + " " + conversationId + " " + data.iv;
            QByteArray b = QByteArray::fromBase64(data.encryptedContent.toLatin1());
            std::reverse(b.begin(), b.end());
            co_return crypto::SecureBytes(b);
        };
        deps.decryptGroup = [this](EncryptedData data, crypto::SecureBytes key) -> QCoro::Task<crypto::SecureBytes> {
            calls << "group " + QString::number(key.size());
            QByteArray b = QByteArray::fromBase64(data.encryptedContent.toLatin1());
            std::reverse(b.begin(), b.end());
            co_return crypto::SecureBytes(b);
        };
    }
    QString encryptedFile(const QByteArray& bytes) {
        const QString path = dir.file("note.m4a.enc");
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    std::optional<QString> open(const QString& path) { return test::runTask(voice_file_decryption::decrypt(deps, row.id, path)); }
    static QByteArray read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

TEST(VoiceFileDecryption, OpensWithTheKeyItsRowAndTheServerName) {
    {
        SCOPED_TRACE("direct: the pairwise key with the chat's other member");
        Opening o;
        const auto out = o.open(o.encryptedFile("cba"));
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, o.dir.file("decrypted_note.m4a.m4a"));
        EXPECT_EQ(Opening::read(*out), "abc");
        EXPECT_EQ(o.calls, QStringList({"peer of me", "pairwise me ada c1 aXY="}));
    }
    {
        SCOPED_TRACE("group: the key of the epoch the server names");
        Opening o;
        o.group = true;
        o.epoch = {3, true};
        const auto out = o.open(o.encryptedFile("zyx"));
        ASSERT_TRUE(out);
        EXPECT_EQ(Opening::read(*out), "xyz");
        EXPECT_EQ(o.calls, QStringList({"key c1 me 3", "group 32"}));
    }
    {
        SCOPED_TRACE("not encrypted: the bytes as they are");
        Opening o;
        o.row.isEncrypted = false;
        const auto out = o.open(o.encryptedFile("plain"));
        ASSERT_TRUE(out);
        EXPECT_EQ(Opening::read(*out), "plain");
        EXPECT_TRUE(o.calls.isEmpty());
        EXPECT_TRUE(o.logs.contains("VOICE MANAGER: Plaintext voice — skipping decryption"));
    }
}

TEST(VoiceFileDecryption, RefusesWhatItCannotOpenSafely) {
    {
        SCOPED_TRACE("a group note whose epoch the server did not answer is never tried with the 1:1 key");
        Opening o;
        o.group = true;
        o.epoch = {std::nullopt, false};
        EXPECT_FALSE(o.open(o.encryptedFile("x")));
        EXPECT_TRUE(o.calls.isEmpty());
        EXPECT_TRUE(o.logs.contains("VOICE MANAGER: epoch unresolved for group message v1 — refusing to decrypt with the "
                                    "1:1 key; leaving it retryable"));
    }
    {
        SCOPED_TRACE("no IV");
        Opening o;
        o.row.iv.reset();
        EXPECT_FALSE(o.open(o.encryptedFile("x")));
        EXPECT_TRUE(o.logs.contains("VOICE MANAGER: Encrypted message missing IV"));
    }
    {
        SCOPED_TRACE("no file, no row, a failing key");
        Opening o;
        EXPECT_FALSE(o.open(o.dir.file("gone.enc")));
        EXPECT_TRUE(o.logs.contains("VOICE MANAGER: Encrypted file does not exist: " + o.dir.file("gone.enc")));
        const QString path = o.encryptedFile("x");
        o.row.id = "other";
        EXPECT_FALSE(test::runTask(voice_file_decryption::decrypt(o.deps, "v1", path)));
        EXPECT_TRUE(o.logs.contains("VOICE MANAGER: Could not find message v1 in local database"));
        o.row.id = "v1";
        o.deps.decryptPairwise = [](EncryptedData, QString, QString, QString) -> QCoro::Task<crypto::SecureBytes> {
            throw std::runtime_error("bad tag");
            co_return crypto::SecureBytes();
        };
        EXPECT_FALSE(o.open(path));
        EXPECT_TRUE(o.logs.contains("VOICE MANAGER: Error decrypting voice file v1: "));
        EXPECT_FALSE(QFile::exists(o.dir.file("decrypted_note.m4a.m4a")));
    }
}


// The bytes as the backend stores them: the segmented stream every upload writes and the
// older one-piece form, opened by the crypto worker's byte job that the pairwise and group
// decryption run; a cut or changed stream opens to nothing and leaves no file to play.
TEST(VoiceFileDecryption, OpensBothStoredFormsAndRefusesADamagedStream) {
    const crypto::SecureBytes key(QByteArray(32, '\x42'));
    const QByteArray nonce(12, '\x07');
    QByteArray plain;
    for (int i = 0; plain.size() < 1536 * 1024; ++i) plain.append(QByteArray::number(i)).append(' ');
    // What the real decryption does with the key it derived.
    auto withKey = [&](Opening& o) {
        o.row.iv = QString::fromLatin1(nonce.toBase64());
        o.deps.decryptPairwise = [key](EncryptedData data, QString, QString, QString) -> QCoro::Task<crypto::SecureBytes> {
            encryption::CryptoJob job;
            job.operation = encryption::CryptoOp::decryptBytes;
            job.data = data.encryptedContent;
            job.key = key;
            job.nonce = QByteArray::fromBase64(data.iv.toLatin1());
            encryption::CryptoReply reply = encryption::runCryptoJob(job);
            if (!reply.success) throw std::runtime_error(reply.error.toStdString());
            co_return std::move(*reply.data);
        };
    };
    QBuffer in(&plain);
    in.open(QIODevice::ReadOnly);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    crypto::media_container::writeStreamContainer(in, plain.size(), key, QByteArray(32, '\x22'), QByteArray(7, '\x33'),
                                                  crypto::media_container::kWriterSegmentBytes, out);
    const QByteArray stream = out.data();
    ASSERT_TRUE(crypto::media_container::isStreamHeader(stream));
    ASSERT_GT(stream.size(), qsizetype(crypto::media_container::kWriterSegmentBytes)) << "more than one segment";
    QByteArray tampered = stream;
    tampered[crypto::media_container::kHeaderBytes + 100] = char(tampered[crypto::media_container::kHeaderBytes + 100] ^ 1);

    struct Case {
        const char* what;
        QByteArray bytes;
        bool opens;
    } cases[] = {
        {"the segmented stream", stream, true},
        {"the one-piece form", crypto::aes_gcm::sealWithIv(key, nonce, plain), true},
        {"a stream cut inside its last segment", stream.left(stream.size() - 10), false},
        {"a stream cut after its first segment", stream.left(crypto::media_container::kHeaderBytes +
                                                             qsizetype(crypto::media_container::kWriterSegmentBytes) +
                                                             crypto::media_container::kTagBytes),
         false},
        {"a stream with one changed byte", tampered, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opening o;
        withKey(o);
        const QString out = o.dir.file("decrypted_note.m4a.m4a");
        const auto opened = o.open(o.encryptedFile(c.bytes));
        if (c.opens) {
            ASSERT_TRUE(opened);
            EXPECT_TRUE(Opening::read(*opened) == plain);
        } else {
            EXPECT_FALSE(opened);
            EXPECT_TRUE(o.logs.contains("VOICE MANAGER: Error decrypting voice file v1: "));
            EXPECT_FALSE(QFile::exists(out)) << "nothing is left to play";
        }
    }
}

}  // namespace
}  // namespace velm::chat
