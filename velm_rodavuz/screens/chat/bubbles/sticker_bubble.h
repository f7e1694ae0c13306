#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::chat {
struct Message;
}

namespace velm::app {

class OutsidePictureCache;

// Stickers named by a web address: "sticker_pictures", 200 files of at most 2 MiB, fetched
// under the outbound fetch policy.
OutsidePictureCache& stickerPictureCache();

// What a sticker row shows in its 128 box: the picture ("image"), a download under way
// ("progress"), "download" or "retry"; the user's own stickers always show the picture.
// Its controls call the background downloads and only log a failure. The picture is the
// local file, or for a web address the copy fetched under the outbound policy; none: the
// placeholder face.
class StickerBubbleModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString content READ content CONSTANT)
    Q_PROPERTY(double progress READ progress CONSTANT)
    Q_PROPERTY(QString source READ source NOTIFY changed)

public:
    // localSource: the file address of the stored path when it is on this device.
    StickerBubbleModel(const chat::Message& message, bool isMe, QString localSource = QString(),
                       QObject* parent = nullptr);

    QString content() const { return content_; }
    // 0 … 1; 0 spins.
    double progress() const { return progress_; }
    QString source() const { return source_; }

    Q_INVOKABLE void startDownload();
    Q_INVOKABLE void retryDownload();
    Q_INVOKABLE void cancelDownload();

    static QCoro::Task<> startStickerDownload(QString messageId);
    static QCoro::Task<> retryStickerDownload(QString messageId);
    static QCoro::Task<> cancelStickerDownload(QString messageId);

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<> fetch(QPointer<StickerBubbleModel> self, QString address);

    QString messageId_;
    QString source_;
    QString content_;
    double progress_ = 0;
};

}  // namespace velm::app
