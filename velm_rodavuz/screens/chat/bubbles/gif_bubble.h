#pragma once

#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class OutsidePictureCache;

// A GIF message's content: {"url", "preview", "w", "h"}, read in that order; a member of
// the wrong kind ends the reading, so it and the members after it count as absent.
struct GifContent {
    std::optional<QString> url;
    std::optional<QString> preview;
    std::optional<double> w;
    std::optional<double> h;
};
GifContent parseGifContent(const std::optional<QString>& content);
// 65 % of the screen, held to 160 … 280, at the picture's own aspect (square without one).
QSizeF gifDisplaySize(qreal screenWidth, const GifContent& content);

// The GIF pictures: "gif_pictures", 200 files of at most 8 MiB, from any public web
// address, as the link previews' pictures are fetched.
OutsidePictureCache& gifPictureCache();

// The picture of a GIF message: its size, its local file once fetched (the preview's
// first while the animation loads), and whether it failed.
class GifBubbleModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasUrl READ hasUrl CONSTANT)
    Q_PROPERTY(qreal width READ width CONSTANT)
    Q_PROPERTY(qreal height READ height CONSTANT)
    Q_PROPERTY(QString source READ source NOTIFY changed)
    Q_PROPERTY(QString previewSource READ previewSource NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)

public:
    GifBubbleModel(const std::optional<QString>& content, qreal screenWidth, QObject* parent = nullptr);

    bool hasUrl() const { return content_.url.has_value(); }
    qreal width() const { return size_.width(); }
    qreal height() const { return size_.height(); }
    QString source() const { return source_; }
    QString previewSource() const { return previewSource_; }
    bool failed() const { return failed_; }
    // Whether a separate preview is loaded (present and not the picture itself).
    bool loadsPreview() const;

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<> load(QPointer<GifBubbleModel> self, QString address, bool preview);

    GifContent content_;
    QSizeF size_;
    QString source_;
    QString previewSource_;
    bool failed_ = false;
};

}  // namespace velm::app
