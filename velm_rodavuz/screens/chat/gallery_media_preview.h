#pragma once

#include "velm_rodavuz/screens/chat/send_previews.h"

#include <QVariantList>

#include <vector>

namespace velm::app {

// One picture or video of a multi-item send.
struct GalleryMediaItem {
    QString path;
    bool isImage = true;
    bool operator==(const GalleryMediaItem&) const = default;
};

// Several pictures and videos before they are sent: paged one at a time, each removable,
// more added through the opener; one caption, which goes with the first item, view once for
// the whole send and the HD switch for the pictures (off: each goes through the standard
// compression). On send the items go to the two callbacks one by one, in list order.
class GalleryMediaPreviewScreen final : public SendPreviewPage {
    Q_OBJECT
    Q_PROPERTY(QVariantList items READ itemList NOTIFY changed)
    Q_PROPERTY(int currentIndex READ currentIndex WRITE setCurrentIndex NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(QString counter READ counter NOTIFY changed)
    Q_PROPERTY(bool hd READ hd NOTIFY changed)

public:
    using OnAddMore = std::function<QCoro::Task<std::vector<GalleryMediaItem>>()>;
    using OnSendImage = std::function<void(QString path, std::optional<QString> caption, bool viewOnce)>;
    using OnSendVideo = std::function<void(QString path, std::optional<QString> caption, bool viewOnce,
                                           std::optional<QString> thumbnailSourceVideoPath)>;
    GalleryMediaPreviewScreen(std::vector<GalleryMediaItem> items, OnAddMore onAddMore, OnSendImage onSendImage,
                              OnSendVideo onSendVideo, FrameScheduler& frames, QObject* parent = nullptr);

    const std::vector<GalleryMediaItem>& items() const { return items_; }
    // Each item as {"path", "url", "isImage", "name"}.
    QVariantList itemList() const;
    int currentIndex() const { return current_; }
    void setCurrentIndex(int index);
    int count() const { return int(items_.size()); }
    // "2 / 3".
    QString counter() const;
    bool hd() const { return hd_; }
    Q_INVOKABLE void toggleHd();
    // Removing the last item leaves nothing to send: the page closes.
    Q_INVOKABLE void removeItem(int index);
    Q_INVOKABLE void addMore();

private:
    static QCoro::Task<> addMoreSteps(QPointer<GalleryMediaPreviewScreen> self, OnAddMore onAddMore);
    QCoro::Task<std::function<void()>> prepare() override;

    std::vector<GalleryMediaItem> items_;
    OnAddMore onAddMore_;
    OnSendImage onSendImage_;
    OnSendVideo onSendVideo_;
    int current_ = 0;
    bool hd_ = false;
};

}  // namespace velm::app
