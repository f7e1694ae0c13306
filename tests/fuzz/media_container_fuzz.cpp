// Fuzz target: encrypted media files from the network, through the header sniff, the
// in-memory reader and the streaming reader. Three shapes of input, picked by a hash of the
// whole input (so that any mutation may change the shape): the raw bytes; the bytes behind a valid header (so the segment walk runs); and a
// valid container of the bytes, then cut, extended, bit-flipped or with two segments
// swapped as the input says (cuts near segment boundaries are favoured). Whatever the shape, a reader either fails with its own
// errors or answers the exact plaintext of an unchanged container.
#include "velm_chat/crypto/aes_gcm.h"
#include "velm_chat/crypto/media_container.h"

#include <QBuffer>
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace mc = velm::chat::crypto::media_container;
using velm::chat::crypto::SecureBytes;

namespace {

const SecureBytes& key() {
    static const SecureBytes k(QByteArray(32, '\x5c'));
    return k;
}

QByteArray header(quint32 segmentSize) {
    QByteArray h("VELMENC1\x01\x00", 10);
    for (int i = 3; i >= 0; --i) h.append(char(segmentSize >> (8 * i)));
    h.append(QByteArray(39, '\x11'));
    return h;
}

QByteArray container(const QByteArray& plain) {
    QBuffer in;
    in.setData(plain);
    in.open(QIODevice::ReadOnly);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    mc::writeStreamContainer(in, plain.size(), key(), QByteArray(32, '\x22'), QByteArray(7, '\x33'), mc::kMinSegmentBytes,
                             out);
    return out.data();
}

// The input's plaintext, spread to a few segments: each input byte stands for 1 KiB.
QByteArray plaintextOf(const uint8_t* data, size_t size) {
    QByteArray plain;
    for (size_t i = 0; i < size && plain.size() < 4 * qsizetype(mc::kMinSegmentBytes); ++i) {
        plain.append(QByteArray(1024, char(data[i])));
    }
    return plain;
}

size_t hashOf(const uint8_t* data, size_t size) {
    size_t h = 1469598103u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

QByteArray damaged(QByteArray bytes, const uint8_t* data, size_t size, size_t shape) {
    const qsizetype stride = mc::kMinSegmentBytes + mc::kTagBytes;
    auto at = [&](size_t i) { return i < size ? size_t(data[i]) : size_t(0); };
    switch (shape % 6) {
    case 0: bytes.truncate(qsizetype((at(1) << 16 | at(2) << 8 | at(3)) % size_t(bytes.size() + 1))); break;
    case 5: {
        // Cut a few bytes either side of a segment boundary, where the length rules bite.
        const qsizetype boundary = mc::kHeaderBytes + stride * qsizetype(at(1) % 4);
        bytes.truncate(std::clamp<qsizetype>(boundary + qsizetype(at(2) % 41) - 20, 0, bytes.size()));
        break;
    }
    case 1: bytes.append(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size))); break;
    case 2: {
        const qsizetype pos = qsizetype((at(1) << 16 | at(2) << 8 | at(3)) % size_t(bytes.size()));
        bytes[pos] = char(bytes[pos] ^ (1 << (at(4) % 8)));
        break;
    }
    case 3: {
        const qsizetype segments = (bytes.size() - mc::kHeaderBytes + stride - 1) / stride;
        if (segments >= 2) {
            const qsizetype a = mc::kHeaderBytes + stride * qsizetype(at(1) % size_t(segments - 1));
            const QByteArray first = bytes.mid(a, stride);
            bytes.replace(a, stride, bytes.mid(a + stride, stride));
            bytes.replace(a + stride, first.size(), first);
        }
        break;
    }
    default: break;  // unchanged
    }
    return bytes;
}

void readAll(const QByteArray& bytes, const QByteArray* expected) {
    std::optional<QByteArray> inMemory;
    try {
        if (mc::isStreamHeader(bytes)) {
            const SecureBytes plain = mc::decryptBytesSegmented(bytes, key());
            inMemory = QByteArray(reinterpret_cast<const char*>(plain.data()), plain.size());
        }
    } catch (const mc::FormatError&) {
    } catch (const velm::chat::crypto::aes_gcm::AuthenticationError&) {
    }
    std::optional<QByteArray> streamed;
    QBuffer in;
    in.setData(bytes);
    in.open(QIODevice::ReadOnly);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    try {
        const qint64 n = mc::readStreamContainer(in, bytes.size(), key(), out);
        if (n != out.data().size()) std::abort();
        streamed = out.data();
    } catch (const mc::FormatError&) {
    } catch (const velm::chat::crypto::aes_gcm::AuthenticationError&) {
    }
    // The two readers agree, and a changed container never reads.
    if (inMemory.has_value() != streamed.has_value() || (inMemory && *inMemory != *streamed)) std::abort();
    if (expected) {
        if (!streamed || *streamed != *expected) std::abort();
    } else if (streamed) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const size_t shape = hashOf(data, size);
    switch (shape % 3) {
    case 0:
        // Raw bytes: a forged tag is out of reach, so nothing may read.
        readAll(rest, nullptr);
        break;
    case 1: {
        const quint32 sizes[] = {mc::kMinSegmentBytes, mc::kMinSegmentBytes << 1, mc::kMaxSegmentBytes,
                                 mc::kMinSegmentBytes - 1, 0, 0xFFFFFFFFu};
        readAll(header(sizes[(shape / 3) % 6]) + rest, nullptr);
        break;
    }
    default: {
        const QByteArray plain = plaintextOf(data + 1, std::min<size_t>(size - 1, 200));
        const QByteArray good = container(plain);
        const QByteArray bytes = damaged(good, data + 1, size - 1, shape / 3);
        readAll(bytes, bytes == good ? &plain : nullptr);
        break;
    }
    }
    return 0;
}
