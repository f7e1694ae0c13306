#pragma once

#include <QQuickPaintedItem>
#include <QUrl>

#include <memory>

class QMovie;

namespace velm::app {

// An animated picture from a local file, cropped to fill its box (cover) and clipped to
// rounded corners; it plays while `playing`. `status` follows Image's values (Null, Ready,
// Loading, Error). QML: "import velm.widgets 1.0", RoundedMovie.
// A file whose frames are larger than kMaxFramePixels is not decoded: Error.
class RoundedMovie : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
    Q_PROPERTY(bool playing READ playing WRITE setPlaying NOTIFY playingChanged)
    Q_PROPERTY(int status READ status NOTIFY statusChanged)

public:
    enum Status { Null = 0, Ready = 1, Loading = 2, Error = 3 };
    Q_ENUM(Status)
    static constexpr qint64 kMaxFramePixels = 4096 * 4096;

    explicit RoundedMovie(QQuickItem* parent = nullptr);
    ~RoundedMovie() override;

    QUrl source() const { return source_; }
    void setSource(const QUrl& source);
    qreal radius() const { return radius_; }
    void setRadius(qreal radius);
    bool playing() const { return playing_; }
    void setPlaying(bool playing);
    int status() const { return status_; }

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void sourceChanged();
    void radiusChanged();
    void playingChanged();
    void statusChanged();

private:
    void setStatus(Status status);
    void follow();

    QUrl source_;
    qreal radius_ = 12;
    bool playing_ = true;
    Status status_ = Null;
    std::unique_ptr<QMovie> movie_;
};

}  // namespace velm::app
