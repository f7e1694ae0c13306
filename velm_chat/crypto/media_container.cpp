/*
 * Turns plaintext into the segmented container and back, for files, QIODevice streams and memory.
 * Writing derives a file key from the conversation key and header, then reads, encrypts in place
 * and writes one segment after another. Both container readers parse the header and pass a read
 * and a sink callback to openSegments, which owns the segment arithmetic, nonces and decryption.
 * Stream output is written as segments verify, so an exception partway leaves a partial result
 * that the caller must discard. decryptFileOneShot bypasses the container and decrypts the whole
 * file in one call.
 */
#include "velm_chat/crypto/media_container.h"

#include "core/clock.h"
#include "platform/private_files.h"
#include "velm_chat/crypto/aes_gcm.h"
#include "velm_chat/crypto/derivation_labels.h"
#include "velm_chat/crypto/gcm_segments.h"
#include "velm_chat/crypto/hkdf.h"
#include "velm_chat/crypto/secure_random.h"

#include <QBuffer>
#include <QFile>

#include <array>
#include <atomic>
#include <cstring>

namespace velm::chat::crypto::media_container {

namespace {

// Atomic, so two scratch paths made in the same microsecond on different threads still differ.
std::atomic<quint64> scratchCounter{0};

quint32 readBigEndian32(const char* p) {
    // Unsigned, because a plain char above 0x7F could widen with its sign bits and spoil the OR.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return quint32(u[0]) << 24 | quint32(u[1]) << 16 | quint32(u[2]) << 8 | quint32(u[3]);
}

void writeBigEndian32(char* p, quint32 v) {
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
}

bool isAcceptedSegmentSize(quint32 s) {
    // The last test leaves powers of two: 65536 & 65535 is 0, while 98304 & 98303 is 65536, so 96
    // KiB is refused though in range.
    return s >= kMinSegmentBytes && s <= kMaxSegmentBytes && (s & (s - 1)) == 0;
}

// The first 14 header bytes for segment size s.
std::array<char, kPrefixBytes> headerPrefix(quint32 segmentSize) {
    std::array<char, kPrefixBytes> p{};
    std::memcpy(p.data(), kMagic, kMagicBytes);
    p[8] = 1;
    p[9] = 0;
    writeBigEndian32(p.data() + 10, segmentSize);
    return p;
}

// Fills the 12 bytes as 7 of prefix, 4 of index and 1 flag: index 2 as the last segment ends in 00
// 00 00 02 01. Each index occurs once per file, so no nonce repeats within it.
std::array<char, aes_gcm::kIvBytes> segmentNonce(QByteArrayView prefix, quint32 index, bool last) {
    std::array<char, aes_gcm::kIvBytes> n{};
    std::memcpy(n.data(), prefix.data(), kNoncePrefixBytes);
    writeBigEndian32(n.data() + kNoncePrefixBytes, index);
    n[11] = last ? 1 : 0;
    return n;
}

// Reads exactly len bytes; a read that yields nothing (or fails) first is the given error.
void readFully(QIODevice& in, char* into, qint64 len, const char* eofError) {
    qint64 got = 0;
    while (got < len) {
        const qint64 n = in.read(into + got, len - got);
        if (n <= 0) throw FormatError(eofError);
        got += n;
    }
}

void writeFully(QIODevice& out, const char* from, qint64 len) {
    qint64 put = 0;
    while (put < len) {
        const qint64 n = out.write(from + put, len - put);
        if (n <= 0) throw std::runtime_error(("Could not write the output file: " + out.errorString()).toStdString());
        put += n;
    }
}

void openForReading(QFile& file) {
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw std::runtime_error(("Cannot open " + file.fileName() + ": " + file.errorString()).toStdString());
    }
}

// Created at 0600, or emptied when present: decrypted media are the account's alone, and a
// rename keeps the mode.
void openForWriting(QFile& file) {
    if (!platform::ensurePrivateFile(file.fileName()) ||
        !file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        throw std::runtime_error(("Cannot write " + file.fileName() + ": " + file.errorString()).toStdString());
    }
}

// Segment size, salt and nonce prefix of a header whose prefix was sniffed.
struct Header {
    quint32 segmentSize;
    QByteArrayView salt;
    QByteArrayView noncePrefix;
};

// The two views point into h, so the caller's header bytes must outlive the Header.
Header headerOf(QByteArrayView h) {
    return Header{readBigEndian32(h.data() + 10), h.sliced(kPrefixBytes, kSaltBytes),
                  h.sliced(kPrefixBytes + kSaltBytes, kNoncePrefixBytes)};
}

// Decrypts `body` segment by segment, handing each plaintext to sink. bodyBytes >= 16.
template <typename ReadSegment, typename Sink>
qint64 openSegments(const Header& h, const SecureBytes& key, qint64 bodyBytes, ReadSegment&& readSegment,
                    Sink&& sink, const Progress& progress) {
    const qint64 stride = qint64(h.segmentSize) + kTagBytes;
    // Rounds up to whole segments. With S 65536 the stride is 65552; a body of 65569 gives 2
    // segments, the last of 17 bytes holding 1 byte of plaintext, and plainTotal is 65569 - 32 =
    // 65537.
    const qint64 count = (bodyBytes + stride - 1) / stride;
    // The nonce has 32 bits for the index, so 4294967296 segments is the most that can be numbered
    // without repeating.
    if (count > qint64(0xFFFFFFFFu) + 1) throw FormatError("not a velm stream container");
    // A last segment shorter than its tag is refused before any segment is read or written.
    if (bodyBytes - (count - 1) * stride < kTagBytes) throw FormatError("truncated velm stream segment");
    aes_gcm::SegmentCipher cipher(streamFileKey(key, h.salt, h.segmentSize));
    const qint64 plainTotal = bodyBytes - kTagBytes * count;
    qint64 left = bodyBytes;
    qint64 written = 0;
    for (qint64 i = 0; i < count; ++i) {
        const qint64 len = std::min(stride, left);
        unsigned char* segment = readSegment(len);
        // The last flag comes from the body length, not from a stored field, so a file cut at a
        // segment boundary marks an earlier segment as last and its tag fails.
        const auto nonce = segmentNonce(h.noncePrefix, quint32(i), i == count - 1);
        cipher.openInPlace(QByteArrayView(nonce.data(), nonce.size()), segment, len);
        sink(segment, len - kTagBytes);
        left -= len;
        written += len - kTagBytes;
        if (progress) progress(written, plainTotal);
    }
    return written;
}

}  // namespace

bool isStreamHeader(QByteArrayView bytes) {
    if (bytes.size() < kPrefixBytes) return false;
    if (std::memcmp(bytes.data(), kMagic, kMagicBytes) != 0) return false;
    if (bytes[8] != 1 || bytes[9] != 0) return false;
    return isAcceptedSegmentSize(readBigEndian32(bytes.data() + 10));
}

bool fileStartsWithStreamHeader(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    if (file.size() < kMinContainerBytes) return false;
    char prefix[kPrefixBytes];
    if (file.read(prefix, kPrefixBytes) != kPrefixBytes) return false;
    return isStreamHeader(QByteArrayView(prefix, kPrefixBytes));
}

SecureBytes streamFileKey(const SecureBytes& conversationKey, QByteArrayView salt, quint32 segmentSize) {
    const auto prefix = headerPrefix(segmentSize);
    // The array's terminating zero is left out: info is 20 label bytes and 14 header bytes. As the
    // segment size is among them, a header with another size yields another key.
    QByteArray info(labels::kMediaFileKeyLabel, sizeof(labels::kMediaFileKeyLabel) - 1);
    info.append(prefix.data(), prefix.size());
    return hkdfSha256Bytes(conversationKey.view(), salt, info);
}

qint64 writeStreamContainer(QIODevice& in, qint64 length, const SecureBytes& key, QByteArrayView salt,
                            QByteArrayView noncePrefix, quint32 segmentSize, QIODevice& out,
                            const Progress& progress) {
    if (salt.size() != kSaltBytes || noncePrefix.size() != kNoncePrefixBytes || !isAcceptedSegmentSize(segmentSize)) {
        throw std::invalid_argument("stream container: bad salt, nonce prefix or segment size");
    }
    const auto prefix = headerPrefix(segmentSize);
    QByteArray header(prefix.data(), prefix.size());
    header.append(salt);
    header.append(noncePrefix);
    writeFully(out, header.constData(), header.size());

    aes_gcm::SegmentCipher cipher(streamFileKey(key, salt, segmentSize));
    // An empty input still gets one segment, a bare tag, so the container is 69 bytes and its
    // emptiness is authenticated. An exact multiple of the segment size adds no empty segment:
    // 2097152 bytes at 1 MiB give 2.
    const qint64 count = length == 0 ? 1 : (length + segmentSize - 1) / segmentSize;
    // One buffer: the segment is read, encrypted in place and its tag appended.
    SecureBytes buffer(qsizetype(segmentSize) + kTagBytes);
    char* data = reinterpret_cast<char*>(buffer.data());
    qint64 done = 0;
    for (qint64 i = 0; i < count; ++i) {
        const qint64 len = std::min<qint64>(segmentSize, length - done);
        readFully(in, data, len, "unexpected EOF while encrypting");
        const auto nonce = segmentNonce(noncePrefix, quint32(i), i == count - 1);
        cipher.sealInPlace(QByteArrayView(nonce.data(), nonce.size()), buffer.data(), len);
        writeFully(out, data, len + kTagBytes);
        done += len;
        if (progress) progress(done, length);
    }
    return length;
}

qint64 readStreamContainer(QIODevice& in, qint64 length, const SecureBytes& key, QIODevice& out,
                           const Progress& progress) {
    if (length < kHeaderBytes) throw FormatError("truncated velm stream header");
    char header[kHeaderBytes];
    readFully(in, header, kHeaderBytes, "truncated velm stream header");
    if (!isStreamHeader(QByteArrayView(header, kHeaderBytes))) throw FormatError("not a velm stream container");
    const Header h = headerOf(QByteArrayView(header, kHeaderBytes));
    const qint64 body = length - kHeaderBytes;
    // Even an empty plaintext has one tag; openSegments relies on this for a count of at least 1.
    if (body < kTagBytes) throw FormatError("truncated velm stream body");
    // isStreamHeader has bounded the size, so this allocates at most 8 MiB and 16 bytes whatever
    // the file claims.
    SecureBytes buffer(qsizetype(h.segmentSize) + kTagBytes);
    auto readSegment = [&](qint64 len) {
        readFully(in, reinterpret_cast<char*>(buffer.data()), len, "truncated velm stream segment");
        return buffer.data();
    };
    auto sink = [&](const unsigned char* plain, qint64 len) {
        writeFully(out, reinterpret_cast<const char*>(plain), len);
    };
    return openSegments(h, key, body, readSegment, sink, progress);
}

qint64 encryptFileSegmented(const QString& inputPath, const SecureBytes& key, const Progress& progress,
                            const QString& outputPath) {
    QFile in(inputPath);
    openForReading(in);
    const qint64 length = in.size();
    // A fresh salt gives each file its own key, so segment indices starting at 0 again don't
    // repeat a nonce under an earlier key.
    const SecureBytes salt = secureRandomBytes(kSaltBytes);
    const SecureBytes noncePrefix = secureRandomBytes(kNoncePrefixBytes);
    QFile out(outputPath);
    openForWriting(out);
    const qint64 n = writeStreamContainer(in, length, key, salt.view(), noncePrefix.view(), kWriterSegmentBytes, out,
                                          progress);
    if (!out.flush()) throw std::runtime_error(("Could not write " + outputPath).toStdString());
    return n;
}

qint64 decryptFileSegmented(const QString& inputPath, const SecureBytes& key, const Progress& progress,
                            const QString& outputPath) {
    QFile in(inputPath);
    openForReading(in);
    const qint64 length = in.size();
    QFile out(outputPath);
    // Opening empties outputPath before any segment is checked, so it must not be the input's path
    // or a file still needed.
    openForWriting(out);
    const qint64 n = readStreamContainer(in, length, key, out, progress);
    if (!out.flush()) throw std::runtime_error(("Could not write " + outputPath).toStdString());
    return n;
}

qint64 decryptFileOneShot(const QString& inputPath, QByteArrayView nonce, const SecureBytes& key,
                          const Progress& progress, const QString& outputPath) {
    QFile in(inputPath);
    openForReading(in);
    QByteArray sealed = in.readAll();
    // readAll returns what it got even after an error, so the error state has to be asked
    // separately.
    if (in.error() != QFileDevice::NoError) {
        throw std::runtime_error(("Cannot read " + inputPath + ": " + in.errorString()).toStdString());
    }
    // Decrypted before the output is opened, so a failed tag leaves outputPath untouched.
    // Ciphertext and plaintext are both held whole in memory here.
    const SecureBytes plain = aes_gcm::open(key, nonce, sealed);
    QFile out(outputPath);
    openForWriting(out);
    writeFully(out, reinterpret_cast<const char*>(plain.data()), plain.size());
    if (!out.flush()) throw std::runtime_error(("Could not write " + outputPath).toStdString());
    if (progress) progress(plain.size(), plain.size());
    return plain.size();
}

SecureBytes decryptBytesSegmented(QByteArrayView container, const SecureBytes& key) {
    if (container.size() < kMinContainerBytes) throw FormatError("truncated velm stream container");
    // The caller sniffed; a size this reader cannot use is still refused rather than divided by.
    if (!isStreamHeader(container)) throw FormatError("not a velm stream container");
    const Header h = headerOf(container.first(kHeaderBytes));
    const qint64 body = container.size() - kHeaderBytes;
    const qint64 stride = qint64(h.segmentSize) + kTagBytes;
    const qint64 count = (body + stride - 1) / stride;
    // Not negative: one segment has at least its 16 bytes, and a further one is counted only after
    // a full stride. A last segment shorter than its tag is refused in openSegments.
    SecureBytes plain(body - kTagBytes * count);
    // The container is a read-only view and openInPlace decrypts over its input, so each segment
    // is copied here first; a small body needs less than a stride.
    SecureBytes segment(std::min(stride, body));
    qint64 offset = kHeaderBytes;
    qint64 filled = 0;
    auto readSegment = [&](qint64 len) {
        std::memcpy(segment.data(), container.data() + offset, size_t(len));
        offset += len;
        return segment.data();
    };
    auto sink = [&](const unsigned char* p, qint64 len) {
        if (len == 0) return;  // an empty plaintext has no buffer to copy into
        std::memcpy(plain.data() + filled, p, size_t(len));
        filled += len;
    };
    openSegments(h, key, body, readSegment, sink, {});
    return plain;
}

// Stays in the output's directory, so a later rename needn't cross file systems; the first path a
// process makes ends in _1.velmpart.
QString cryptoScratchPath(const QString& outputPath) {
    return outputPath + QLatin1Char('.') + QString::number(core::clock().nowMicros()) + QLatin1Char('_') +
           QString::number(scratchCounter.fetch_add(1) + 1) + QStringLiteral(".velmpart");
}

}  // namespace velm::chat::crypto::media_container
