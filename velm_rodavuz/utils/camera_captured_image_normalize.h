#pragma once

#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::platform {
class Accelerometer;
}

namespace velm::app {

// How the device stood when it captured, as the camera reports it.
enum class DeviceOrientation { portraitUp, landscapeLeft, portraitDown, landscapeRight };

// One accelerometer reading at the moment of capture: the device held sideways when |x| > |y|.
struct PhysicalLandscapeCaptureHint {
    bool physicallyLandscape = false;
    double xAcceleration = 0;
    bool operator==(const PhysicalLandscapeCaptureHint&) const = default;
};

// The first reading with |x| + |y| over 2 m/s² within 400 ms, or none: the device lying
// flat, a failing or missing accelerometer. Never throws.
QCoro::Task<std::optional<PhysicalLandscapeCaptureHint>> samplePhysicalLandscapeForCapture(
    std::shared_ptr<platform::Accelerometer> accelerometer);

// The extra quarter turn of a portrait-shaped capture: -90, 0 or +90 (clockwise).
int extraRotationFor(std::optional<DeviceOrientation> deviceOrientationAtCapture, bool physicallyLandscape,
                     std::optional<double> accelerometerXAtCapture);

// The photo rewritten upright as a JPEG of quality 92 in the temporary folder
// ("<name>_baked_<ms>.jpg"): turned as its EXIF orientation says, then by the extra turn
// when it is taller than wide. The given path when no copy could be made. Never throws.
QCoro::Task<QString> normalizeCameraCaptureImage(QString path,
                                                 std::optional<DeviceOrientation> deviceOrientationAtCapture = {},
                                                 bool physicallyLandscape = false,
                                                 std::optional<double> accelerometerXAtCapture = {});

// The worker's step: the JPEG bytes of the upright picture, none when they are no picture.
std::optional<QByteArray> normalizeCaptureBytes(QByteArray bytes, int extraRotationDegrees);

// A recorded video is handed on as it is.
QCoro::Task<QString> normalizeCameraCapturedVideo(QString path, std::optional<DeviceOrientation> orientationAtStart,
                                                  bool physicallyLandscape);

}  // namespace velm::app
