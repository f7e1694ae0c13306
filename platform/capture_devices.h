#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::platform {

// The cameras Qt Multimedia lists on this machine, by their description; a desktop without
// one lists none.
QStringList listCameras();

// The system's own image picker asked for a photo or a video from the camera: the picked
// file, none when the user cancelled; it throws when it cannot capture at all.
class SystemImagePicker {
public:
    virtual ~SystemImagePicker() = default;
    virtual QCoro::Task<std::optional<QString>> pickPhotoFromCamera(int maxWidth, int maxHeight, int quality) = 0;
    virtual QCoro::Task<std::optional<QString>> pickVideoFromCamera() = 0;
};

// This desktop's picker: it offers no camera, so both calls throw.
std::shared_ptr<SystemImagePicker> systemImagePicker();

// The accelerometer's readings (m/s², gravity included) while something listens; failed()
// ends them. This desktop has none.
class Accelerometer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void reading(double x, double y, double z);
    void failed(QString error);
};

// The machine's accelerometer, none on this desktop.
std::shared_ptr<Accelerometer> systemAccelerometer();

}  // namespace velm::platform
