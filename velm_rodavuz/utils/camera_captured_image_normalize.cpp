#include "velm_rodavuz/utils/camera_captured_image_normalize.h"

#include "core/clock.h"
#include "core/completer.h"
#include "core/worker.h"
#include "platform/capture_devices.h"
#include "platform/private_files.h"
#include "velm_chat/services/transfer/media_path_resolver.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPointer>
#include <QSaveFile>
#include <QTransform>

#include <cmath>

namespace velm::app {

namespace {
constexpr qint64 kSampleWindowMs = 400;
constexpr double kFlatBelow = 2.0;
constexpr int kBakedQuality = 92;
}  // namespace

QCoro::Task<std::optional<PhysicalLandscapeCaptureHint>> samplePhysicalLandscapeForCapture(
    std::shared_ptr<platform::Accelerometer> accelerometer) {
    std::optional<PhysicalLandscapeCaptureHint> none;
    if (!accelerometer) co_return none;
    auto result = std::make_shared<core::Completer<std::optional<PhysicalLandscapeCaptureHint>>>();
    QObject listener;
    QObject::connect(accelerometer.get(), &platform::Accelerometer::reading, &listener,
                     [result](double x, double y, double) {
                         if (std::abs(x) + std::abs(y) <= kFlatBelow) return;
                         result->complete(PhysicalLandscapeCaptureHint{std::abs(x) > std::abs(y), x});
                     });
    QObject::connect(accelerometer.get(), &platform::Accelerometer::failed, &listener,
                     [result](const QString&) { result->complete(std::nullopt); });
    core::TimerHandle window = core::clock().singleShot(kSampleWindowMs, [result]() { result->complete(std::nullopt); });
    const std::optional<PhysicalLandscapeCaptureHint> hint = co_await result->wait();
    co_return hint;
}

int extraRotationFor(std::optional<DeviceOrientation> deviceOrientationAtCapture, bool physicallyLandscape,
                     std::optional<double> accelerometerXAtCapture) {
    if (deviceOrientationAtCapture == DeviceOrientation::landscapeRight) return -90;
    if (deviceOrientationAtCapture == DeviceOrientation::landscapeLeft) return 90;
    if (!physicallyLandscape) return 0;
    return accelerometerXAtCapture && *accelerometerXAtCapture > 0 ? -90 : 90;
}

std::optional<QByteArray> normalizeCaptureBytes(QByteArray bytes, int extraRotationDegrees) {
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    // The EXIF orientation turns and mirrors the pixels; the JPEG written below has no tag.
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    if (extraRotationDegrees != 0 && image.width() < image.height())
        image = image.transformed(QTransform().rotate(extraRotationDegrees));
    if (image.hasAlphaChannel()) image = image.convertToFormat(QImage::Format_RGB32);
    QByteArray out;
    QBuffer target(&out);
    target.open(QIODevice::WriteOnly);
    QImageWriter writer(&target, "jpeg");
    writer.setQuality(kBakedQuality);
    // Qt's writer keeps the colour profile; baseline with 4:2:0 subsampling is its default.
    if (!writer.write(image)) return std::nullopt;
    return out;
}

QCoro::Task<QString> normalizeCameraCaptureImage(QString path, std::optional<DeviceOrientation> deviceOrientationAtCapture,
                                                 bool physicallyLandscape, std::optional<double> accelerometerXAtCapture) {
    try {
        QFile file(path);
        if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) co_return path;
        QByteArray bytes = file.readAll();
        file.close();
        const int extra = extraRotationFor(deviceOrientationAtCapture, physicallyLandscape, accelerometerXAtCapture);
        // The baked copy goes to the folder of the account that took the picture.
        const QString folder = chat::MediaPathResolver::cachePath();
        auto baking = core::runOnWorker([bytes = std::move(bytes), extra]() mutable {
            return normalizeCaptureBytes(std::move(bytes), extra);
        });
        const std::optional<QByteArray> jpeg = co_await std::move(baking);
        if (!jpeg) co_return path;
        const QString output = QDir(folder).filePath(QFileInfo(path).completeBaseName() + QStringLiteral("_baked_") +
                                             QString::number(core::clock().nowMs()) + QStringLiteral(".jpg"));
        if (!platform::ensurePrivateFile(output)) co_return path;
        QSaveFile save(output);
        if (!save.open(QIODevice::WriteOnly) || save.write(*jpeg) != jpeg->size() || !save.commit()) co_return path;
        co_return output;
    } catch (...) {
    }
    co_return path;
}

QCoro::Task<QString> normalizeCameraCapturedVideo(QString path, std::optional<DeviceOrientation>, bool) {
    co_return path;
}

}  // namespace velm::app
