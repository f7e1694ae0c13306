#pragma once

#include "velm_rodavuz/screens/chat/gallery_media_item.h"
#include "velm_rodavuz/screens/chat/send_previews.h"

#include <QHash>
#include <QPointer>
#include <QVariantList>

#include <memory>
#include <vector>

namespace velm::platform {
class VideoTranscoder;
}

namespace velm::app {

class DialogService;
class MpvPlayer;

// Several pictures and videos before they are sent: paged one at a time, each removable,
// more added through the opener; one caption, which goes with the first item, view once for
// the whole send, HD or Standard for the pictures and a quality for each video. On send each
// picture is compressed, each video over 1 MiB that its quality asks to shrink is
// transcoded, and the items go to the two callbacks one by one, in list order.
class GalleryMediaPreviewScreen final : public SendPreviewPage {
    Q_OBJECT
    Q_PROPERTY(QVariantList items READ itemList NOTIFY changed)
    Q_PROPERTY(int currentIndex READ currentIndex WRITE setCurrentIndex NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(QString heading READ heading NOTIFY changed)
    Q_PROPERTY(bool hd READ hd NOTIFY changed)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY changed)
    // The quality chip: shown on a video's page.
    Q_PROPERTY(bool qualityShown READ qualityShown NOTIFY changed)
    Q_PROPERTY(QString qualityText READ qualityText NOTIFY changed)
    Q_PROPERTY(QString qualityTooltip READ qualityTooltip CONSTANT)
    // The player of the current video's page while it has that video open (or opens it).
    Q_PROPERTY(QObject* heroPlayer READ heroPlayerObject NOTIFY heroChanged)
    Q_PROPERTY(bool heroLoading READ heroLoading NOTIFY heroChanged)
    Q_PROPERTY(bool heroReady READ heroReady NOTIFY heroChanged)
    Q_PROPERTY(bool markerShown READ markerShown CONSTANT)

public:
    static constexpr qint64 kTranscodeOverBytes = 1048576;

    using OnAddMore = std::function<QCoro::Task<std::vector<GalleryMediaItem>>()>;
    using OnSendImage = std::function<void(QString path, std::optional<QString> caption, bool viewOnce)>;
    using OnSendVideo = std::function<void(QString path, std::optional<QString> caption, bool viewOnce,
                                           std::optional<QString> thumbnailSourceVideoPath)>;
    // The image editor in its marker-only form: the path of an edited copy, or none.
    using OpenImageEditor = std::function<QCoro::Task<std::optional<QString>>(QString path)>;
    // The player a video's page opens its video in; none where nothing can draw one.
    using PlayerSource = std::function<MpvPlayer*()>;

    struct Services {
        SnackBarHost& snackBars;
        DialogService* dialogs = nullptr;
        std::shared_ptr<platform::VideoTranscoder> transcoder{};
    };

    GalleryMediaPreviewScreen(std::vector<GalleryMediaItem> items, OnAddMore onAddMore, OnSendImage onSendImage,
                              OnSendVideo onSendVideo, FrameScheduler& frames, Services services,
                              QObject* parent = nullptr);
    ~GalleryMediaPreviewScreen() override;

    const std::vector<GalleryMediaItem>& items() const { return items_; }
    // Each item as {"path", "url", "isImage", "name", "thumbnail" (a URL or ""), "thumbnailLoading"}.
    QVariantList itemList() const;
    int currentIndex() const { return current_; }
    void setCurrentIndex(int index);
    int count() const { return int(items_.size()); }
    // "Send 3 items", "Send 1 item".
    QString heading() const;
    bool hd() const { return hd_; }
    bool hasImage() const;
    bool qualityShown() const;
    // "Video quality: Medium".
    QString qualityText() const;
    QString qualityTooltip() const;
    // "medium" unless chosen otherwise.
    QString qualityOf(const QString& path) const { return quality_.value(path, QStringLiteral("medium")); }
    std::optional<QString> thumbnailOf(const QString& path) const;

    Q_INVOKABLE void toggleHd();
    // medium -> low -> high -> medium, for the current video.
    Q_INVOKABLE void cycleVideoQuality();
    // Removing the last item leaves nothing to send: the page closes.
    Q_INVOKABLE void removeItem(int index);
    Q_INVOKABLE void addMore();
    Q_INVOKABLE void cropImage(int index);
    Q_INVOKABLE void openMarkerEditor(int index);
    // The view says a video surface exists to draw the current video's player on.
    Q_INVOKABLE void setVideoSurfaceAvailable(bool available);

    // Where the image editor plugs in: Marker shows once it is set.
    void setImageEditor(OpenImageEditor editor) { imageEditor_ = std::move(editor); }
    bool markerShown() const { return bool(imageEditor_); }
    void setPlayerSource(PlayerSource source) { playerSource_ = std::move(source); }
    MpvPlayer* heroPlayer() const;
    bool heroLoading() const { return heroLoading_; }
    bool heroReady() const;

    // The thumbnail width of a video: the larger of the page's and the strip's decode widths.
    static int videoThumbDecodePixels(double shortestSide, double devicePixelRatio);
    // "gprev_<hash>_<width>.jpg".
    static QString thumbnailFileName(const QString& videoPath, int width);

Q_SIGNALS:
    void heroChanged();

private:
    QObject* heroPlayerObject() const;
    static QCoro::Task<> addMoreSteps(QPointer<GalleryMediaPreviewScreen> self, OnAddMore onAddMore);
    static QCoro::Task<> loadVideoThumbnail(QPointer<GalleryMediaPreviewScreen> self, QString path, int width);
    static QCoro::Task<> syncHeroVideoPlayer(QPointer<GalleryMediaPreviewScreen> self);
    static QCoro::Task<> markerSteps(QPointer<GalleryMediaPreviewScreen> self, OpenImageEditor editor, int index,
                                     QString path);
    void startThumbnails(const std::vector<GalleryMediaItem>& videos);
    void startHeroSync();
    void releaseHeroPlayer();
    QCoro::Task<std::function<void()>> prepare() override;

    std::vector<GalleryMediaItem> items_;
    OnAddMore onAddMore_;
    OnSendImage onSendImage_;
    OnSendVideo onSendVideo_;
    Services services_;
    OpenImageEditor imageEditor_;
    PlayerSource playerSource_;
    int current_ = 0;
    bool hd_ = false;
    QHash<QString, QString> quality_;
    QHash<QString, QString> thumbnails_;
    QHash<QString, bool> thumbnailLoading_;
    QPointer<MpvPlayer> heroPlayer_;
    QString heroPath_;
    bool heroLoading_ = false;
    bool surface_ = false;
    quint64 heroGeneration_ = 0;
};

}  // namespace velm::app
