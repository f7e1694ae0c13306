#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::chat {
struct Message;
}

namespace velm::app {

// What a sticker row shows in its 128 box: the picture ("image"), a download under way
// ("progress"), "download" or "retry"; the user's own stickers always show the picture.
// Its controls call the background downloads and only log a failure.
class StickerBubbleModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString content READ content CONSTANT)
    Q_PROPERTY(double progress READ progress CONSTANT)

public:
    StickerBubbleModel(const chat::Message& message, bool isMe, QObject* parent = nullptr);

    QString content() const { return content_; }
    // 0 … 1; 0 spins.
    double progress() const { return progress_; }

    Q_INVOKABLE void startDownload();
    Q_INVOKABLE void retryDownload();
    Q_INVOKABLE void cancelDownload();

    static QCoro::Task<> startStickerDownload(QString messageId);
    static QCoro::Task<> retryStickerDownload(QString messageId);
    static QCoro::Task<> cancelStickerDownload(QString messageId);

private:
    QString messageId_;
    QString content_;
    double progress_ = 0;
};

}  // namespace velm::app
