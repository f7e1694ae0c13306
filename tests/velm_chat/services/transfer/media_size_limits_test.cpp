#include "velm_chat/services/transfer/media_size_limits.h"

#include "velm_chat/crypto/media_container.h"
#include "velm_chat/crypto/secure_bytes.h"

#include <QBuffer>

#include <gtest/gtest.h>

using namespace velm::chat;
namespace limits = velm::chat::media_size_limits;

namespace {

constexpr qint64 kMiB = limits::kMegabyte;

// Each kind at its limit and one byte either side: a file of exactly the stated megabytes
// passes, and whatever passes still fits one stored object once sealed.
TEST(MediaSizeLimits, EachKindPassesUpToItsStatedMegabytesAndFitsOneStoredObjectSealed) {
    const struct {
        const char* type;
        qint64 megabytes;
        const char* refusalOfOneByteMore;
    } kinds[] = {
        {"image", 30, "The image (30.0 MB) exceeds the maximum size of 30 MB."},
        {"video", 50, "The video (50.0 MB) exceeds the maximum of 50 MB."},
        {"document", 45, "The selected document (45.0 MB) exceeds the maximum size of 45 MB."},
        {"voice", 50, "The file (50.0 MB) exceeds the maximum size of 50 MB."},
        {"audio", 50, "The file (50.0 MB) exceeds the maximum size of 50 MB."},
        {"sticker", 50, "The file (50.0 MB) exceeds the maximum size of 50 MB."},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.type);
        const auto limit = limits::limitFor(k.type);
        ASSERT_TRUE(limit);
        EXPECT_EQ(limit->megabytes, k.megabytes);
        EXPECT_EQ(limit->bytes, k.megabytes * kMiB);
        EXPECT_FALSE(limits::refusalFor(k.type, limit->bytes - 1));
        EXPECT_FALSE(limits::refusalFor(k.type, limit->bytes));
        EXPECT_EQ(limits::refusalFor(k.type, limit->bytes + 1).value_or(QString()), QString::fromUtf8(k.refusalOfOneByteMore));
        EXPECT_LE(limits::sealedBytes(limit->bytes), limits::kStoredObjectBytes);
    }
    // The bucket holds the largest sealed file and nothing larger is stored or fetched.
    EXPECT_EQ(limits::kStoredObjectBytes, limits::sealedBytes(50 * kMiB));
    EXPECT_EQ(limits::largestStoredBytes(), limits::kStoredObjectBytes);
    for (const char* notMedia : {"text", "system", "../x", ""}) {
        EXPECT_FALSE(limits::limitFor(notMedia));
        EXPECT_FALSE(limits::refusalFor(notMedia, 500 * kMiB));
    }
}

// The table's sealed size is what the container's writer writes, at and around a segment's
// boundary.
TEST(MediaSizeLimits, TheSealedSizeIsWhatTheWriterWrites) {
    namespace mc = crypto::media_container;
    const crypto::SecureBytes key(QByteArray(32, '\x07'));
    const QByteArray salt(mc::kSaltBytes, '\x01');
    const QByteArray prefix(mc::kNoncePrefixBytes, '\x02');
    for (const qint64 n : {qint64(0), qint64(1), kMiB - 1, kMiB, kMiB + 1, 2 * kMiB}) {
        SCOPED_TRACE(n);
        QByteArray plain(int(n), 'p');
        QBuffer in(&plain);
        in.open(QIODevice::ReadOnly);
        QByteArray sealed;
        QBuffer out(&sealed);
        out.open(QIODevice::WriteOnly);
        mc::writeStreamContainer(in, n, key, salt, prefix, mc::kWriterSegmentBytes, out);
        EXPECT_EQ(sealed.size(), limits::sealedBytes(n));
    }
}

}  // namespace
