#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <memory>

class QCamera;
class QImageCapture;
class QMediaCaptureSession;
class QVideoFrame;
class QVideoSink;

namespace velm::platform {

// One of the machine's cameras through Qt Multimedia: its picture frame by frame and a
// photo saved to a file. Everything arrives on the thread that made it.
class LiveCamera : public QObject {
    Q_OBJECT
public:
    // The camera at that position of listCameras().
    explicit LiveCamera(int index, QObject* parent = nullptr);
    ~LiveCamera() override;

    // Starts the picture; failed() follows when the camera cannot be opened.
    void start();
    // Saves the next picture as a JPEG; photoSaved() or photoFailed() answers.
    void takePhoto(const QString& path);
    QImage lastFrame() const { return frame_; }

Q_SIGNALS:
    void frameChanged();
    void failed(QString error);
    void photoSaved(QString path);
    void photoFailed(QString error);

private:
    void onFrame(const QVideoFrame& frame);

    std::unique_ptr<QCamera> camera_;
    std::unique_ptr<QImageCapture> capture_;
    std::unique_ptr<QVideoSink> sink_;
    std::unique_ptr<QMediaCaptureSession> session_;
    QImage frame_;
};

}  // namespace velm::platform
