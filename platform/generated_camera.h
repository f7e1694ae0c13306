#pragma once

#include "core/clock.h"
#include "platform/live_camera.h"
#include "platform/video_file_writer.h"

#include <QString>
#include <QStringList>

namespace velm::platform {

// VELM_CAMERA=generated asks for the generated camera in place of the machine's (machines
// without one).
bool generatedCameraAsked();
// The one camera listed then.
QStringList generatedCameraList();

// A camera whose picture is drawn: a moving ball over colour bars and a clock face whose
// hand follows the clock's time, ten pictures a second. Its photo is the picture shown;
// its video the pictures shown while it records, without sound.
class GeneratedCamera final : public LiveCamera {
    Q_OBJECT
public:
    static constexpr int kFps = 10;
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 480;

    explicit GeneratedCamera(QObject* parent = nullptr);
    ~GeneratedCamera() override;

    void start() override;
    void takePhoto(const QString& path) override;
    QCoro::Task<> startRecording() override;
    QCoro::Task<QString> stopRecording() override;
    bool isRecording() const override { return writer_.isOpen(); }

private:
    void drawNext();

    core::TimerHandle frames_;
    core::TimerHandle answer_;
    VideoFileWriter writer_;
    QString recordingPath_;
    qint64 shown_ = 0;
};

}  // namespace velm::platform
