#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::platform {

// One open camera: its picture frame by frame, a photo saved to a file, and a video
// recorded to a file. Everything arrives on the thread that made it.
class LiveCamera : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~LiveCamera() override;

    // Starts the picture; failed() follows when the camera cannot be opened.
    virtual void start() = 0;
    // Saves the next picture as a JPEG; photoSaved() or photoFailed() answers.
    virtual void takePhoto(const QString& path) = 0;
    // Starts a video into a file of its own choosing; throws std::runtime_error when it cannot.
    virtual QCoro::Task<> startRecording() = 0;
    // Ends the running video and answers its file; throws std::runtime_error when it cannot.
    virtual QCoro::Task<QString> stopRecording() = 0;
    virtual bool isRecording() const = 0;
    QImage lastFrame() const { return frame_; }

Q_SIGNALS:
    void frameChanged();
    void failed(QString error);
    void photoSaved(QString path);
    void photoFailed(QString error);

protected:
    void showFrame(QImage frame);

private:
    QImage frame_;
};

// The camera at that position of listCameras(): Qt Multimedia's, or with
// VELM_CAMERA=generated (machines without one) a drawn test picture.
std::unique_ptr<LiveCamera> openLiveCamera(int index);

}  // namespace velm::platform
