#include "platform/capture_devices.h"

#include "platform/generated_camera.h"

#include <QCameraDevice>
#include <QMediaDevices>

#include <stdexcept>

namespace velm::platform {

namespace {

class DesktopImagePicker final : public SystemImagePicker {
public:
    QCoro::Task<std::optional<QString>> pickPhotoFromCamera(int, int, int) override {
        throw std::runtime_error("the system image picker of this desktop has no camera");
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> pickVideoFromCamera() override {
        throw std::runtime_error("the system image picker of this desktop has no camera");
        co_return std::nullopt;
    }
};

}  // namespace

QStringList listCameras() {
    if (generatedCameraAsked()) return generatedCameraList();
    QStringList out;
    for (const QCameraDevice& camera : QMediaDevices::videoInputs()) out << camera.description();
    return out;
}

std::shared_ptr<SystemImagePicker> systemImagePicker() {
    static const std::shared_ptr<SystemImagePicker> picker = std::make_shared<DesktopImagePicker>();
    return picker;
}

std::shared_ptr<Accelerometer> systemAccelerometer() { return nullptr; }

}  // namespace velm::platform
