#include "velm_rodavuz/utils/image_send_compressor.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/worker.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>

#include <optional>

namespace velm::app::image_send_compressor {

namespace {

const QString kPrefix = QStringLiteral("send_std_");

QString megabytes(qint64 bytes) { return QString::number(double(bytes) / 1048576.0, 'f', 2); }

// Off the interface's thread: the picture decoded by its content, shrunk when larger than
// the limit, written as JPEG. None when it is no picture or cannot be written.
std::optional<QString> encode(const QString& source, const QString& output) {
    QImageReader reader(source);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    if (std::max(image.width(), image.height()) > kMaxEdge)
        image = image.width() < image.height() ? image.scaledToHeight(kMaxEdge, Qt::SmoothTransformation)
                                               : image.scaledToWidth(kMaxEdge, Qt::SmoothTransformation);
    if (!image.convertToFormat(QImage::Format_RGB32).save(output, "JPEG", kQuality)) return std::nullopt;
    return output;
}

}  // namespace

QCoro::Task<QString> compress(QString path) {
    const QFileInfo source(path);
    if (!source.exists()) co_return path;
    if (source.fileName().startsWith(kPrefix)) {
        Logger::info(QStringLiteral("ImageSendCompressor: ") + path + QStringLiteral(" is already within ") +
                     QString::number(kMaxEdge) + QStringLiteral(" px — sending as-is"));
        co_return path;
    }
    try {
        const QString output = QDir(chat::MediaPathResolver::cachePath()).filePath(kPrefix + QString::number(core::clock().nowMs()) +
                                                               QLatin1Char('_') + source.completeBaseName() +
                                                               QStringLiteral(".jpg"));
        auto encoding = core::runOnWorker([path, output]() { return encode(path, output); });
        const std::optional<QString> written = co_await std::move(encoding);
        if (!written) {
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
        Logger::info(QStringLiteral("ImageSendCompressor: Standard ") + megabytes(before) + QStringLiteral("MB -> ") +
                     megabytes(after) + QStringLiteral("MB (maxEdge=") + QString::number(kMaxEdge) +
                     QStringLiteral(" q=") + QString::number(kQuality) + QStringLiteral(")"));
        co_return output;
    } catch (...) {
        Logger::error(QStringLiteral("ImageSendCompressor: failed (") + core::currentExceptionText() +
                      QStringLiteral(") — sending original"));
    }
    co_return path;
}

}  // namespace velm::app::image_send_compressor
