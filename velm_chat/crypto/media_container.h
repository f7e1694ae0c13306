#pragma once

#include "velm_chat/crypto/secure_bytes.h"

#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <stdexcept>

class QIODevice;

// The byte format of an encrypted media file. The stream container: a 53-byte header
// ("VELMENC1", version 1, flags 0, segment size S big-endian, 32 salt bytes, 7 nonce-prefix
// bytes), then segments of S plaintext bytes (the last one shorter), each AES-256-GCM under
// a key derived from the conversation key and the header, followed by its tag. A segment's
// nonce is the prefix, its index big-endian and 1 for the last segment, 0 for the others, so
// a cut, extended or reordered file fails a tag. The one-shot form (no header, the whole file
// one ciphertext under the conversation key) is still read, never written.
// Every routine here is synchronous and holds one segment at a time; the crypto workers run
// them off the user interface's thread.
namespace velm::chat::crypto::media_container {

inline constexpr char kMagic[] = "VELMENC1";
inline constexpr int kMagicBytes = 8;
inline constexpr int kPrefixBytes = 14;  // magic, version, flags, segment size
inline constexpr int kSaltBytes = 32;
inline constexpr int kNoncePrefixBytes = 7;
inline constexpr int kHeaderBytes = kPrefixBytes + kSaltBytes + kNoncePrefixBytes;  // 53
inline constexpr int kTagBytes = 16;
inline constexpr int kMinContainerBytes = kHeaderBytes + kTagBytes;  // 69
inline constexpr quint32 kWriterSegmentBytes = 1u << 20;
inline constexpr quint32 kMinSegmentBytes = 1u << 16;
inline constexpr quint32 kMaxSegmentBytes = 1u << 23;

// Malformed input: the texts name what was wrong ("truncated velm stream header", …). A
// failed tag check is crypto::aes_gcm::AuthenticationError instead.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const char* what) : std::runtime_error(what) {}
};

// Told (bytes done, total bytes) after each segment; it may throw to stop the work.
using Progress = std::function<void(qint64 done, qint64 total)>;

// Whether the bytes begin with a header prefix this reader accepts: magic, version 1,
// flags 0, S a power of two from 64 KiB to 8 MiB. Salt and prefix are not looked at.
bool isStreamHeader(QByteArrayView bytes);
// Whether the file holds at least a header and one tag and begins with a valid prefix;
// false on any read error.
bool fileStartsWithStreamHeader(const QString& path);
// The 32-byte file key: HKDF-SHA256 of the conversation key with the header's salt and
// the media label followed by the header's first 14 bytes.
SecureBytes streamFileKey(const SecureBytes& conversationKey, QByteArrayView salt, quint32 segmentSize);

// Writes the container of length plaintext bytes read from in; answers length. Bytes the
// input gains past length are not read.
qint64 writeStreamContainer(QIODevice& in, qint64 length, const SecureBytes& key, QByteArrayView salt,
                            QByteArrayView noncePrefix, quint32 segmentSize, QIODevice& out,
                            const Progress& progress = {});
// Reads the container of length bytes from in into out; answers the plaintext bytes written.
qint64 readStreamContainer(QIODevice& in, qint64 length, const SecureBytes& key, QIODevice& out,
                           const Progress& progress = {});

// The file forms, with a fresh salt and prefix and S = 1 MiB for writing. The output is
// created or emptied; callers write through cryptoScratchPath and rename.
qint64 encryptFileSegmented(const QString& inputPath, const SecureBytes& key, const Progress& progress,
                            const QString& outputPath);
qint64 decryptFileSegmented(const QString& inputPath, const SecureBytes& key, const Progress& progress,
                            const QString& outputPath);
// The whole file as one AES-256-GCM ciphertext under key itself with the given nonce.
qint64 decryptFileOneShot(const QString& inputPath, QByteArrayView nonce, const SecureBytes& key,
                          const Progress& progress, const QString& outputPath);
// A container held in memory, header already sniffed.
SecureBytes decryptBytesSegmented(QByteArrayView container, const SecureBytes& key);

// output + "." + microseconds since the epoch + "_" + a counter of this process + ".velmpart".
QString cryptoScratchPath(const QString& outputPath);

}  // namespace velm::chat::crypto::media_container
