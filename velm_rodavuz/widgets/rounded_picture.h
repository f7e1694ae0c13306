#pragma once

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QUrl>

namespace velm::app {

// A local picture clipped to a box with rounded corners: fitted inside it (contain) or
// cropping to fill it (cover), decoded at a reduced size. The decode and the rounding run on
// a worker, so making many at once (a list's screen of rows) holds the UI thread for none of
// them. Until the picture is there the box shows its backing colour; `failed` tells a file
// that could not be decoded. QML: "import velm.widgets 1.0", RoundedPicture.
class RoundedPicture : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(int decodeSize READ decodeSize WRITE setDecodeSize NOTIFY lookChanged)
    Q_PROPERTY(bool cover READ cover WRITE setCover NOTIFY lookChanged)
    Q_PROPERTY(QColor backing READ backing WRITE setBacking NOTIFY lookChanged)
    Q_PROPERTY(qreal radiusTop READ radiusTop WRITE setRadiusTop NOTIFY lookChanged)
    Q_PROPERTY(qreal radiusBottom READ radiusBottom WRITE setRadiusBottom NOTIFY lookChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY statusChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY statusChanged)

public:
    explicit RoundedPicture(QQuickItem* parent = nullptr);
    ~RoundedPicture() override;

    QUrl source() const { return source_; }
    void setSource(const QUrl& source);
    int decodeSize() const { return decodeSize_; }
    void setDecodeSize(int size);
    bool cover() const { return cover_; }
    void setCover(bool cover);
    QColor backing() const { return backing_; }
    void setBacking(const QColor& color);
    qreal radiusTop() const { return radiusTop_; }
    void setRadiusTop(qreal r);
    qreal radiusBottom() const { return radiusBottom_; }
    void setRadiusBottom(qreal r);
    bool failed() const { return status_ == Status::Failed; }
    bool ready() const { return status_ == Status::Ready; }

    // What a worker makes of a decoded picture: the box's pixels, the picture placed in it
    // over the backing, outside the rounded corners clear.
    struct Look {
        QSize pixels;
        bool cover = false;
        QColor backing;
        qreal radiusTop = 0;
        qreal radiusBottom = 0;
        bool operator==(const Look&) const = default;
    };
    static QImage compose(const QImage& picture, const Look& look);
    // The file's picture at most `decodeSize` on its longer side (never enlarged); null when
    // it cannot be read.
    static QImage decode(const QUrl& source, int decodeSize);

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void sourceChanged();
    void lookChanged();
    void statusChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void componentComplete() override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    enum class Status { Empty, Loading, Ready, Failed };
    void setStatus(Status status);
    void schedule();
    void start();
    Look wantedLook() const;

    QUrl source_;
    int decodeSize_ = 560;
    bool cover_ = false;
    QColor backing_ = Qt::transparent;
    qreal radiusTop_ = 16;
    qreal radiusBottom_ = 16;
    Status status_ = Status::Empty;

    QImage composed_;  // what is drawn
    Look composedLook_;
    bool scheduled_ = false;
    // Answers of jobs begun before the inputs last changed are dropped.
    quint64 generation_ = 0;
};

}  // namespace velm::app
