#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <openssl/rand.h>

#include <algorithm>

namespace velm::bench {

// The media benches' working folder: VELM_BENCH_MEDIA_DIR when set, else the temporary folder.
inline QString mediaBenchFolder() {
    static QTemporaryDir dir(qEnvironmentVariableIsSet("VELM_BENCH_MEDIA_DIR")
                                 ? qEnvironmentVariable("VELM_BENCH_MEDIA_DIR") + QStringLiteral("/media-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/velm-media-bench-XXXXXX"));
    return dir.path();
}

// A file of random bytes in that folder, made once per size.
inline QString randomPlainFile(qint64 bytes) {
    constexpr qint64 kChunk = 1 << 20;
    const QString path = mediaBenchFolder() + QStringLiteral("/plain-%1").arg(bytes);
    if (QFileInfo(path).size() == bytes) return path;
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    QByteArray chunk(kChunk, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char*>(chunk.data()), int(chunk.size()));
    for (qint64 done = 0; done < bytes; done += kChunk) f.write(chunk.constData(), std::min(kChunk, bytes - done));
    return path;
}

}  // namespace velm::bench
