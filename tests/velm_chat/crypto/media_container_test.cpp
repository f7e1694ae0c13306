/*
 * Tests the segmented media container: a 53-byte header followed by AES-GCM segments, each with
 * its own tag. A second reader and writer built directly on OpenSSL serves as the yardstick, so a
 * mistake in the tested code is not hidden by its own inverse. Fixed key, salt and prefix make the
 * output comparable byte for byte, while the file tests go through encryptFileSegmented and
 * runCryptoJob. Those also check what stays on disk after success and failure.
 */
#include "velm_chat/crypto/media_container.h"

#include "velm_chat/crypto/aes_gcm.h"
#include "velm_chat/services/encryption/crypto_worker.h"
#include "tests/support/temp_dir.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <gtest/gtest.h>

#include <functional>

using namespace velm::chat;
using namespace velm::chat::crypto;
namespace mc = velm::chat::crypto::media_container;

namespace {

// 1 MiB, the plaintext bytes per segment in most of these tests.
constexpr qint64 S = 1 << 20;

// The format read and written again straight from its definition, with OpenSSL's own HKDF
// and GCM and none of the code under test.
namespace reference {

// Gives 32 bytes, the size of an AES-256 key. It throws on failure, so that a broken yardstick is
// not taken for a result.
QByteArray hkdf(const QByteArray& ikm, const QByteArray& salt, const QByteArray& info) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), size_t(ikm.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), size_t(salt.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), size_t(info.size())),
        OSSL_PARAM_construct_end()};
    QByteArray out(32, '\0');
    const int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), 32, params);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    if (ok != 1) throw std::runtime_error("reference HKDF failed");
    return out;
}

// Most significant byte first: 0x00100000 becomes 00 10 00 00.
QByteArray be32(quint32 v) {
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = char(v >> (24 - 8 * i));
    return b;
}

// The info ends with the header's first 14 bytes, so changing the segment size in a header also
// changes the key. The two bytes after the magic need an explicit length, as one of them is zero.
QByteArray fileKey(const QByteArray& key, const QByteArray& salt, quint32 s) {
    return hkdf(key, salt, QByteArray("velm-media-file-kdf1") + "VELMENC1" + QByteArray("\x01\x00", 2) + be32(s));
}

// 7 + 4 + 1 = 12 bytes. The index ties a segment to its place, and the closing flag marks the last
// one, so a reordered or shortened file fails its tags.
QByteArray nonce(const QByteArray& prefix, quint32 i, bool last) { return prefix + be32(i) + char(last ? 1 : 0); }

// ciphertext + tag, or none when the tag fails.
std::optional<QByteArray> gcm(bool encrypt, const QByteArray& key, const QByteArray& iv, const QByteArray& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* n = reinterpret_cast<const unsigned char*>(iv.data());
    QByteArray out(in.size() + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    bool ok;
    if (encrypt) {
        // GCM is a stream mode: the update writes as many bytes as it reads and the final call
        // adds none, so the tag goes right behind the text.
        ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, n) == 1 &&
             EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(in.data()), int(in.size())) == 1 &&
             EVP_EncryptFinal_ex(ctx, o + len, &len) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + in.size()) == 1;
    } else {
        // Negative when the input is shorter than a tag; the check below then stops before OpenSSL
        // is called.
        const int body = int(in.size()) - 16;
        QByteArray tag = in.right(16);
        // The expected tag has to be set before the final call, which is where it is compared.
        ok = body >= 0 && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, n) == 1 &&
             EVP_DecryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(in.data()), body) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
             EVP_DecryptFinal_ex(ctx, o + len, &len) == 1;
        // Drops the tag's room, leaving only the plaintext.
        out.truncate(std::max(body, 0));
    }
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return out;
}

QByteArray encrypt(const QByteArray& key, const QByteArray& salt, const QByteArray& prefix, quint32 s,
                   const QByteArray& plain) {
    // Header layout: magic at 0, two bytes at 8, segment size at 10, salt at 14, nonce prefix at
    // 46, and the first segment at 53.
    QByteArray out = QByteArray("VELMENC1") + QByteArray("\x01\x00", 2) + be32(s) + salt + prefix;
    const QByteArray k = fileKey(key, salt, s);
    // Rounded up, and at least one: empty input still gets a segment that holds just a tag, so
    // even an empty file is authenticated.
    const qint64 count = plain.isEmpty() ? 1 : (plain.size() + s - 1) / s;
    for (qint64 i = 0; i < count; ++i) {
        out += *gcm(true, k, nonce(prefix, quint32(i), i == count - 1), plain.mid(i * s, s));
    }
    return out;
}

std::optional<QByteArray> decrypt(const QByteArray& key, const QByteArray& file) {
    // 69 = 53 bytes of header + 16 of tag, the size of an empty file's container.
    if (file.size() < 69 || !file.startsWith("VELMENC1")) return std::nullopt;
    quint32 s = 0;
    for (int i = 0; i < 4; ++i) s = s << 8 | quint8(file[10 + i]);
    const QByteArray k = fileKey(key, file.mid(14, 32), s);
    const QByteArray prefix = file.mid(46, 7);
    const QByteArray body = file.mid(53);
    // Rounds up over segments with their tags. For S + 1 bytes of plaintext the body is S + 33
    // bytes, which gives 2.
    const qint64 count = (body.size() + s + 15) / (s + 16);
    QByteArray plain;
    for (qint64 i = 0; i < count; ++i) {
        // The last flag comes from the file's length. Cut at a segment boundary, the file makes an
        // earlier segment the last; that one was sealed with flag 0, so its tag fails.
        auto part = gcm(false, k, nonce(prefix, quint32(i), i == count - 1), body.mid(i * (s + 16), s + 16));
        if (!part) return std::nullopt;
        plain += *part;
    }
    return plain;
}

}  // namespace reference

// The pattern repeats every 1792 bytes, which does not divide S, so neighbouring segments differ
// and a swapped or repeated one shows in the content.
QByteArray patterned(qint64 n) {
    QByteArray b(n, '\0');
    for (qint64 i = 0; i < n; ++i) b[i] = char((i * 131 + i / 7) & 0xFF);
    return b;
}

const QByteArray kKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const QByteArray kSalt = QByteArray::fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
const QByteArray kPrefix = QByteArray::fromHex("c0c1c2c3c4c5c6");

// Runs the writer under test in memory with the fixed salt and prefix, so equal input gives equal
// bytes. The writer answers the number of plaintext bytes, not the container's size.
QByteArray written(const QByteArray& plain, quint32 s = S) {
    QBuffer in;
    in.setData(plain);
    in.open(QIODevice::ReadOnly);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    EXPECT_EQ(mc::writeStreamContainer(in, plain.size(), SecureBytes(kKey), kSalt, kPrefix, s, out), plain.size());
    return out.data();
}

// A failed ASSERT leaves only this helper, not the test that called it.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A missing file and an empty one both read as empty, so tests that care use QFile::exists.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The nonce matters only for one-shot files. A segmented container brings its own prefix, so the
// default does for it.
encryption::CryptoReply decryptFileJob(const QString& in, const QString& out, QByteArray nonce = QByteArray(12, '\0')) {
    encryption::CryptoJob job;
    job.operation = encryption::CryptoOp::decryptFile;
    job.inputPath = in;
    job.outputPath = out;
    job.key = SecureBytes(kKey);
    job.nonce = nonce;
    return encryption::runCryptoJob(job);
}

// The names under which unfinished output is looked for; after a job, good or bad, the tests
// expect none.
QStringList scratchFiles(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral("*.velmpart")}, QDir::Files);
}

}  // namespace

// Byte for byte what an independent writer of the format produces, at the sizes around the
// segment boundaries; and read back by both readers.
TEST(MediaContainer, WritesTheFormatByteForByteAtSegmentBoundaries) {
    // No bytes, one byte, one below, at and above a segment, and whole segments: the places where
    // the segment count or the last flag could be off by one.
    for (const qint64 n : {qint64(0), qint64(1), S - 1, S, S + 1, 3 * S}) {
        SCOPED_TRACE(n);
        const QByteArray plain = patterned(n);
        const QByteArray ours = written(plain);
        const qint64 segments = n == 0 ? 1 : (n + S - 1) / S;
        // For S + 1 bytes there are two segments: 53 + 1048577 + 32 = 1048662.
        EXPECT_EQ(ours.size(), 53 + n + 16 * segments);
        EXPECT_EQ(ours.left(14).toHex(), QByteArray("56454c4d454e43310100") + "00100000");
        EXPECT_TRUE(ours == reference::encrypt(kKey, kSalt, kPrefix, S, plain));
        EXPECT_EQ(reference::decrypt(kKey, ours), plain);
        EXPECT_TRUE(mc::decryptBytesSegmented(ours, SecureBytes(kKey)).view() == plain);
    }
    // Pinned (a third reading of the format, in Python's cryptography package, gives the same),
    // so that a change made to both sides at once still shows.
    EXPECT_EQ(QCryptographicHash::hash(written(patterned(1)), QCryptographicHash::Sha256).toHex(),
              QByteArray("44953a279dec78d1142edd69fb82f3fa351baa8e053612fed07f159006737fb2"));
}

TEST(MediaContainer, FileRoundTripUsesFreshSaltAndPrefixAndEmptyInputGivesTheSmallestContainer) {
    velm::test::TempDir dir;
    for (const qint64 n : {qint64(0), S + 1}) {
        SCOPED_TRACE(n);
        const QByteArray plain = patterned(n);
        writeFile(dir.file("plain"), plain);
        ASSERT_EQ(mc::encryptFileSegmented(dir.file("plain"), SecureBytes(kKey), {}, dir.file("a.enc")), n);
        ASSERT_EQ(mc::encryptFileSegmented(dir.file("plain"), SecureBytes(kKey), {}, dir.file("b.enc")), n);
        const QByteArray a = readFile(dir.file("a.enc"));
        // Bytes 14 to 52 are the salt (32) and the prefix (7). They must differ between two runs
        // on the same file and key.
        EXPECT_NE(a.mid(14, 39), readFile(dir.file("b.enc")).mid(14, 39));
        EXPECT_EQ(reference::decrypt(kKey, a), plain);
        EXPECT_TRUE(mc::fileStartsWithStreamHeader(dir.file("a.enc")));
        const auto reply = decryptFileJob(dir.file("a.enc"), dir.file("out"));
        ASSERT_TRUE(reply.success) << reply.error.toStdString();
        EXPECT_EQ(reply.bytes, n);
        EXPECT_EQ(readFile(dir.file("out")), plain);
    }
    // a.enc is from the loop's last pass, S + 1 bytes, hence two tags.
    EXPECT_EQ(QFileInfo(dir.file("a.enc")).size(), 53 + S + 1 + 32);
    writeFile(dir.file("plain"), {});
    mc::encryptFileSegmented(dir.file("plain"), SecureBytes(kKey), {}, dir.file("empty.enc"));
    EXPECT_EQ(QFileInfo(dir.file("empty.enc")).size(), 69);
    EXPECT_TRUE(scratchFiles(dir.path()).isEmpty());
}

// Every damaged form fails whole: no output file appears, an existing one keeps its bytes,
// and no scratch file stays behind.
TEST(MediaContainer, DamagedContainersFailWithNoOutput) {
    velm::test::TempDir dir;
    // Three segments, the last with 5 bytes of text and its tag, so there is a first, a middle and
    // a short last one to damage.
    const QByteArray good = written(patterned(2 * S + 5));
    const qint64 seg = S + 16;
    // Works on a copy, so each case has a single fault. 53 + seg - 1 is the last byte of the first
    // tag, and good.size() - 17 the last byte of text before the final tag.
    auto flipped = [&](qint64 at) {
        QByteArray b = good;
        b[at] = char(b[at] ^ 0x01);
        return b;
    };
    QByteArray swapped = good;
    // Both pieces are seg bytes long, so the replacement moves nothing else; only the order is
    // wrong.
    swapped.replace(53, seg, good.mid(53 + seg, seg));
    swapped.replace(53 + seg, seg, good.mid(53, seg));
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"cut at the last segment boundary", good.left(53 + 2 * seg)},
        {"cut at the first segment boundary", good.left(53 + seg)},
        {"cut inside the last tag", good.chopped(1)},
        {"one byte appended", good + "x"},
        {"a tag's worth appended", good + QByteArray(16, '\0')},
        {"a segment repeated at the end", good + good.mid(53, seg)},
        {"segments swapped", swapped},
        {"bit flipped in the salt", flipped(20)},
        {"bit flipped in the nonce prefix", flipped(50)},
        {"bit flipped in a segment", flipped(53 + 1000)},
        {"bit flipped in a tag", flipped(53 + seg - 1)},
        {"bit flipped in the last segment", flipped(good.size() - 17)},
        {"header only", good.left(53)},
        {"body shorter than a tag", good.left(53 + 15)},
        {"cut inside the header, still a header prefix", good.left(40)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("in.enc"), c.bytes);
        // The independent reader must refuse the bytes as well, which shows that the case itself
        // is really damaged.
        EXPECT_FALSE(reference::decrypt(kKey, c.bytes).has_value());
        // Written anew for each case, so that a job that overwrote it cannot affect the next one.
        writeFile(dir.file("kept"), "earlier bytes");
        const auto reply = decryptFileJob(dir.file("in.enc"), dir.file("kept"));
        EXPECT_FALSE(reply.success);
        EXPECT_FALSE(reply.error.isEmpty());
        EXPECT_EQ(readFile(dir.file("kept")), QByteArray("earlier bytes"));
        // Run again with no earlier output: even the segments that decrypt correctly before the
        // damage must not appear as a file.
        EXPECT_FALSE(decryptFileJob(dir.file("in.enc"), dir.file("fresh")).success);
        EXPECT_FALSE(QFile::exists(dir.file("fresh")));
        EXPECT_TRUE(scratchFiles(dir.path()).isEmpty());
    }
}

TEST(MediaContainer, ReadsOtherSegmentSizesAndFallsBackToTheOneShotForm) {
    velm::test::TempDir dir;
    // Another writer's 64 KiB segments.
    const QByteArray plain = patterned(200000);
    // 200000 bytes make three full segments of 65536 and one of 3392. The reader has to take the
    // size from the header, not assume its own.
    writeFile(dir.file("small.enc"), written(plain, 1 << 16));
    auto reply = decryptFileJob(dir.file("small.enc"), dir.file("out"));
    ASSERT_TRUE(reply.success) << reply.error.toStdString();
    EXPECT_EQ(readFile(dir.file("out")), plain);

    // Sizes this reader refuses make the sniff fail, so the file is read as one-shot.
    for (const quint32 s : {1u << 15, 1u << 24, (1u << 20) + 1}) {
        QByteArray bytes = written(patterned(10));
        // Only the size field is overwritten, with 32 KiB, 16 MiB or 1 MiB + 1; the rest of the
        // header stays valid.
        bytes.replace(10, 4, reference::be32(s));
        EXPECT_FALSE(mc::isStreamHeader(bytes)) << s;
        writeFile(dir.file("odd.enc"), bytes);
        EXPECT_FALSE(mc::fileStartsWithStreamHeader(dir.file("odd.enc")));
        reply = decryptFileJob(dir.file("odd.enc"), dir.file("odd"));
        EXPECT_FALSE(reply.success);
        // This is the message of a failed tag, not of a bad format, and so shows that the one-shot
        // path was taken.
        EXPECT_EQ(reply.error, QStringLiteral("AES-GCM authentication failed"));
    }
    // 68 bytes under a valid header are read as one-shot; so is a true one-shot file.
    writeFile(dir.file("short.enc"), written(QByteArray()).left(68));
    EXPECT_FALSE(mc::fileStartsWithStreamHeader(dir.file("short.enc")));
    const QByteArray nonce = QByteArray::fromHex("0102030405060708090a0b0c");
    // The one-shot form is just ciphertext and tag with no header, so the nonce has to come with
    // the job.
    writeFile(dir.file("oneshot.enc"), aes_gcm::sealWithIv(SecureBytes(kKey), nonce, "legacy picture"));
    reply = decryptFileJob(dir.file("oneshot.enc"), dir.file("legacy"), nonce);
    ASSERT_TRUE(reply.success) << reply.error.toStdString();
    EXPECT_EQ(readFile(dir.file("legacy")), QByteArray("legacy picture"));
    EXPECT_FALSE(decryptFileJob(dir.file("oneshot.enc"), dir.file("wrong"), QByteArray(12, '\x07')).success);
    EXPECT_FALSE(QFile::exists(dir.file("wrong")));
}

TEST(MediaContainer, InMemoryReaderNamesWhatIsMissing) {
    // 20 bytes are enough for the header check but not for the 53-byte header, so the reader has
    // to report the cut itself.
    const QByteArray header = written(QByteArray()).left(20);
    ASSERT_TRUE(mc::isStreamHeader(header));
    try {
        mc::decryptBytesSegmented(header, SecureBytes(kKey));
        // Reached when nothing was thrown; without it the test would pass in silence.
        FAIL();
    } catch (const mc::FormatError& e) {
        EXPECT_STREQ(e.what(), "truncated velm stream container");
    }
    // The second segment has 20 bytes of text and 16 of tag; taking 21 away leaves 15.
    QByteArray cut = written(patterned(S + 20));
    cut.chop(21);  // the last segment keeps 15 bytes: less than its tag
    EXPECT_THROW(mc::decryptBytesSegmented(cut, SecureBytes(kKey)), mc::FormatError);
    const QByteArray wrongKey(32, '\x01');
    // An intact container under the wrong key is an authentication failure, not a format error;
    // callers can tell the two apart.
    EXPECT_THROW(mc::decryptBytesSegmented(written(patterned(5)), SecureBytes(wrongKey)), aes_gcm::AuthenticationError);
}

TEST(MediaContainer, EncryptingAMissingFileFailsAndWritesNothing) {
    velm::test::TempDir dir;
    encryption::CryptoJob job;
    job.operation = encryption::CryptoOp::encryptFile;
    job.inputPath = dir.file("missing");
    job.outputPath = dir.file("out.enc");
    job.key = SecureBytes(kKey);
    const auto reply = encryption::runCryptoJob(job);
    EXPECT_FALSE(reply.success);
    // The word looked for is the input's file name, so the message has to say which file could not
    // be read.
    EXPECT_TRUE(reply.error.contains(QStringLiteral("missing"))) << reply.error.toStdString();
    EXPECT_FALSE(QFile::exists(dir.file("out.enc")));
    EXPECT_TRUE(scratchFiles(dir.path()).isEmpty());
}
