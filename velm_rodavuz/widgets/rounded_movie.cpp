#include "velm_rodavuz/widgets/rounded_movie.h"

#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <QMovie>
#include <QPainter>
#include <QPainterPath>
#include <QtQml/qqml.h>

#include <algorithm>

namespace velm::app {

namespace {

// The pixels a frame of the file takes once decoded: a small file may declare a huge
// frame. A GIF's frames are as large as its screen, which the reader's size leaves out.
qint64 declaredFramePixels(const QString& path) {
    QFile file(path);
    QByteArray head;
    if (file.open(QIODevice::ReadOnly)) head = file.read(10);
    const QSize frame = QImageReader(path).size();
    qint64 pixels = frame.isValid() ? qint64(frame.width()) * frame.height() : 0;
    if (head.size() == 10 && head.startsWith("GIF8")) {
        const auto at = [&head](int i) { return qint64(quint8(head[i])); };
        pixels = std::max(pixels, (at(6) | at(7) << 8) * (at(8) | at(9) << 8));
    }
    return pixels;
}

}  // namespace

namespace {
void registerRoundedMovie() { qmlRegisterType<RoundedMovie>("velm.widgets", 1, 0, "RoundedMovie"); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(registerRoundedMovie)

RoundedMovie::RoundedMovie(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

RoundedMovie::~RoundedMovie() = default;

void RoundedMovie::setSource(const QUrl& source) {
    if (source == source_) return;
    source_ = source;
    movie_.reset();
    if (source_.isEmpty()) {
        setStatus(Null);
    } else if (!source_.isLocalFile()) {
        // Only files already on this device: the fetch belongs to the caller's policy.
        setStatus(Error);
    } else {
        movie_ = std::make_unique<QMovie>(source_.toLocalFile());
        if (!movie_->isValid() || declaredFramePixels(source_.toLocalFile()) > kMaxFramePixels) {
            movie_.reset();
            setStatus(Error);
        } else {
            connect(movie_.get(), &QMovie::frameChanged, this, [this] {
                if (status_ != Ready) setStatus(Ready);
                update();
            });
            connect(movie_.get(), &QMovie::error, this, [this] { setStatus(Error); });
            setStatus(Loading);
            movie_->jumpToFrame(0);
            follow();
        }
    }
    Q_EMIT sourceChanged();
    update();
}

void RoundedMovie::setRadius(qreal radius) {
    if (qFuzzyCompare(radius, radius_)) return;
    radius_ = radius;
    Q_EMIT radiusChanged();
    update();
}

void RoundedMovie::setPlaying(bool playing) {
    if (playing == playing_) return;
    playing_ = playing;
    follow();
    Q_EMIT playingChanged();
}

void RoundedMovie::follow() {
    if (!movie_) return;
    if (!playing_) {
        if (movie_->state() == QMovie::Running) movie_->setPaused(true);
    } else if (movie_->state() == QMovie::Paused) {
        movie_->setPaused(false);
    } else if (movie_->state() == QMovie::NotRunning && movie_->frameCount() != 1) {
        movie_->start();
    }
}

void RoundedMovie::setStatus(Status status) {
    if (status == status_) return;
    status_ = status;
    Q_EMIT statusChanged();
}

void RoundedMovie::paint(QPainter* painter) {
    if (!movie_ || status_ != Ready) return;
    const QImage frame = movie_->currentImage();
    if (frame.isNull() || width() <= 0 || height() <= 0) return;
    // Cover: the frame's middle part that has the box's shape, scaled to fill it.
    const qreal scale = std::max(width() / frame.width(), height() / frame.height());
    const QSizeF part(width() / scale, height() / scale);
    const QRectF from((frame.width() - part.width()) / 2, (frame.height() - part.height()) / 2, part.width(), part.height());
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, width(), height()), radius_, radius_);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setClipPath(clip);
    painter->drawImage(QRectF(0, 0, width(), height()), frame, from);
}

}  // namespace velm::app
