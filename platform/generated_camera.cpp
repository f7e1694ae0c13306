#include "platform/generated_camera.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QPen>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include <cmath>
#include <stdexcept>

namespace velm::platform {

bool generatedCameraAsked() { return qEnvironmentVariable("VELM_CAMERA") == QLatin1String("generated"); }

QStringList generatedCameraList() { return {QStringLiteral("Generated camera")}; }

GeneratedCamera::GeneratedCamera(QObject* parent) : LiveCamera(parent) {}

GeneratedCamera::~GeneratedCamera() {
    if (writer_.isOpen()) {
        writer_.finish();
        QFile::remove(recordingPath_);
    }
}

void GeneratedCamera::start() {
    drawNext();
    frames_ = core::clock().repeating(1000 / kFps, [this]() { drawNext(); });
}

void GeneratedCamera::drawNext() {
    QImage picture(kWidth, kHeight, QImage::Format_RGB32);
    QPainter p(&picture);
    QLinearGradient sky(0, 0, 0, kHeight);
    sky.setColorAt(0, QColor(0x1E, 0x3A, 0x5F));
    sky.setColorAt(1, QColor(0x4A, 0x7A, 0x5C));
    p.fillRect(picture.rect(), sky);
    // Colour bars along the bottom show which way up the picture stands.
    const QColor bars[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green, Qt::magenta, Qt::red, Qt::blue};
    const int barWidth = kWidth / 7 + 1;
    for (int i = 0; i < 7; ++i) p.fillRect(i * barWidth, kHeight - 60, barWidth, 60, bars[i]);
    const double t = double(shown_) / kFps;
    const QPointF ball(kWidth / 2 + std::sin(t * 1.3) * 220, kHeight / 2 - 40 + std::cos(t * 2.1) * 110);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xFF, 0xB3, 0x00));
    p.drawEllipse(ball, 42, 42);
    // A clock face whose hand goes round once a minute by the clock's time (no fonts needed).
    const QPointF centre(kWidth - 70, 70);
    p.setPen(QPen(Qt::white, 4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre, 44, 44);
    const double turn = double(core::clock().nowMs() % 60000) / 60000 * 2 * M_PI;
    p.drawLine(centre, centre + QPointF(std::sin(turn) * 38, -std::cos(turn) * 38));
    p.end();
    ++shown_;
    if (writer_.isOpen()) writer_.write(picture);
    showFrame(std::move(picture));
}

void GeneratedCamera::takePhoto(const QString& path) {
    const QImage picture = lastFrame();
    const bool saved = !picture.isNull() && picture.save(path, "JPG", 92);
    // Answered on the next turn, as a real camera answers.
    answer_ = core::clock().singleShot(0, [this, saved, path]() {
        if (saved) Q_EMIT photoSaved(path);
        else Q_EMIT photoFailed(QStringLiteral("the picture could not be written"));
    });
}

QCoro::Task<> GeneratedCamera::startRecording() {
    if (writer_.isOpen()) throw std::runtime_error("already recording");
    recordingPath_ = QDir::temp().filePath(QStringLiteral("velm_camera_") + QString::number(core::clock().nowMs()) +
                                           QStringLiteral(".mp4"));
    if (!writer_.open(recordingPath_, QSize(kWidth, kHeight), kFps))
        throw std::runtime_error("cannot write " + recordingPath_.toStdString());
    co_return;
}

QCoro::Task<QString> GeneratedCamera::stopRecording() {
    if (!writer_.isOpen()) throw std::runtime_error("not recording");
    // A press shorter than one picture still leaves a picture in the file.
    writer_.write(lastFrame());
    if (!writer_.finish()) throw std::runtime_error("cannot finish " + recordingPath_.toStdString());
    co_return recordingPath_;
}

}  // namespace velm::platform
