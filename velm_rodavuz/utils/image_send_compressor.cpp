#include "velm_rodavuz/utils/image_send_compressor.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/worker.h"
#include "platform/private_files.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QThreadPool>

namespace velm::app::image_send_compressor {

namespace {

QString megabytes(qint64 bytes) { return QString::number(double(bytes) / 1048576.0, 'f', 2); }

// Qt's smooth scaling spreads its rows over the global pool, but from one of that pool's own
// threads it works alone: a picture is compressed on a pool of its own. Kept for the whole
// process.
QThreadPool* compressionWorkers() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(2);
        return p;
    }();
    return pool;
}

}  // namespace

bool alreadyCompressedWithin(const QString& path, int maxEdge) {
    const QString name = QFileInfo(path).fileName();
    if (name.startsWith(QLatin1String("send_std_"))) return maxEdge >= kStandard.maxEdge;
    if (name.startsWith(QLatin1String("send_hd_"))) return maxEdge >= kHd.maxEdge;
    return false;
}

bool encodeFile(const QString& source, const QString& output, int maxEdge, int quality) {
    // Read from the file itself: a copy of its bytes would stand beside the decoded pixels.
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly)) return false;
    QImageReader reader(&file);
    reader.setDecideFormatFromContent(true);
    // The pixels stand as the camera's orientation tag says: the JPEG carries no tag.
    reader.setAutoTransform(true);
    QImage image = reader.read();
    file.close();
    if (image.isNull()) return false;
    // Smooth scaling of a reduction averages the source area behind each pixel.
    if (std::max(image.width(), image.height()) > maxEdge)
        image = image.width() < image.height() ? image.scaledToHeight(maxEdge, Qt::SmoothTransformation)
                                               : image.scaledToWidth(maxEdge, Qt::SmoothTransformation);
    if (image.hasAlphaChannel()) image = image.convertToFormat(QImage::Format_RGB32);
    // Made at 0600 first: the writer keeps the mode of the file it truncates.
    return platform::ensurePrivateFile(output) && image.save(output, "JPEG", quality);
}

QCoro::Task<QString> compress(QString path, bool hd) {
    const QFileInfo source(path);
    if (!source.exists()) co_return path;
    const Tier& tier = tierFor(hd);
    if (alreadyCompressedWithin(path, tier.maxEdge)) {
        Logger::info(QStringLiteral("ImageSendCompressor: ") + path + QStringLiteral(" is already within ") +
                     QString::number(tier.maxEdge) + QStringLiteral(" px — sending as-is"));
        co_return path;
    }
    try {
        const QString output = QDir(chat::MediaPathResolver::cachePath())
                                   .filePath(QLatin1String(chat::MediaPathResolver::kSendCopyPrefix) + QLatin1String(tier.fileWord) + QLatin1Char('_') +
                                             QString::number(core::clock().nowMs()) + QLatin1Char('_') +
                                             source.completeBaseName() + QStringLiteral(".jpg"));
        const int maxEdge = tier.maxEdge, quality = tier.quality;
        auto encoding = core::runOnWorker([path, output, maxEdge, quality]() {
            return encodeFile(path, output, maxEdge, quality);
        }, compressionWorkers());
        const bool written = co_await std::move(encoding);
        if (!written) {
            QFile::remove(output);
            Logger::warning(QStringLiteral("ImageSendCompressor: compress returned null for ") + path +
                            QStringLiteral(" — sending original"));
            co_return path;
        }
        const qint64 before = QFileInfo(path).size();
        const qint64 after = QFileInfo(output).size();
        if (after >= before) {
            Logger::info(QStringLiteral("ImageSendCompressor: output (") + QString::number(after) +
                         QStringLiteral(" B) not smaller than source (") + QString::number(before) +
                         QStringLiteral(" B) — sending original"));
            QFile::remove(output);
            co_return path;
        }
        Logger::info(QStringLiteral("ImageSendCompressor: ") + QLatin1String(tier.logWord) + QLatin1Char(' ') +
                     megabytes(before) + QStringLiteral("MB -> ") + megabytes(after) + QStringLiteral("MB (maxEdge=") +
                     QString::number(tier.maxEdge) + QStringLiteral(" q=") + QString::number(tier.quality) +
                     QStringLiteral(")"));
        co_return output;
    } catch (...) {
        Logger::error(QStringLiteral("ImageSendCompressor: failed (") + core::currentExceptionText() +
                      QStringLiteral(") — sending original"));
    }
    co_return path;
}

}  // namespace velm::app::image_send_compressor
