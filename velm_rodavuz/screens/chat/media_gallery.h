#pragma once

#include "core/date_time.h"
#include "velm_chat/database/media_window_query.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_rodavuz/utils/chat_media_save_helper.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class ChatSession;
}

namespace velm::app {

// One picture or video of the gallery.
struct MediaItem {
    QString messageId;
    QString path;  // absolute
    bool isVideo = false;
    std::optional<QString> caption;
    core::DateTime createdAt;
    bool operator==(const MediaItem&) const = default;
};

class DialogService;
class MediaGalleryZoom;

// The gallery's delete confirmation, asked for whichever screen opened it: true for "Delete".
QCoro::Task<bool> askGalleryDelete(QPointer<DialogService> dialogs);

// The one video player of the process as the gallery's pages use it (the libmpv player the
// full-screen views share unless a test gives another).
struct GalleryVideoPlayer {
    std::function<bool()> exists;
    // The player a video surface draws; made on first use.
    std::function<QObject*()> player;
    // Loads the file paused; throws when it cannot.
    std::function<QCoro::Task<>(QString path)> open;
    // Plays at rate 1.0.
    std::function<void()> play;
    std::function<void()> togglePause;
    // Back to rate 1.0, then stopped (kept for the next video).
    std::function<void()> stop;
    // Dropped after a failed opening; the next video makes a new one.
    std::function<void()> destroy;
};

// Where the gallery reads from: the conversation's pictures and videos around the tapped
// one (none when it is no picture or video of the conversation) and past an end it holds,
// both under the session the gallery was opened in and off the UI thread (oldest first;
// they throw on failure); the absolute path of a stored media path, the video player, and
// the image editor (answers the edited copy's path, or nothing; the window's editor unless
// given).
struct MediaGalleryServices {
    std::function<QCoro::Task<std::optional<chat::MediaWindow>>(std::shared_ptr<chat::ChatSession> session,
                                                                QString chatId, QString messageId)>
        around;
    std::function<QCoro::Task<chat::MediaWindow>(std::shared_ptr<chat::ChatSession> session, QString chatId,
                                                 chat::InstantPlace edge, bool newer)>
        beyond;
    std::function<QString(const QString& stored)> resolve;
    GalleryVideoPlayer video;
    std::function<QCoro::Task<std::optional<QString>>(QString path)> edit;
};
MediaGalleryServices withDefaultGallery(MediaGalleryServices services);

// The full-screen gallery a tapped image opens: the conversation's images and videos,
// oldest first, on the tapped one (however old) with kPageSize on either side, and further
// pages read at either end as the user nears it. A
// picture zooms and pans in its page (swiping pages only while it is not zoomed); a video
// plays in its page as soon as the page shows and stops when it leaves. The bars save,
// edit, share, forward and delete; a delete closes it and the screen removes the message.
class MediaGallery final : public QObject {
    Q_OBJECT
    // "closed", "loading", "failed" or "viewer".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    // {"id", "source", "isVideo", "caption"} per item.
    Q_PROPERTY(QVariantList items READ itemList NOTIFY itemsChanged)
    Q_PROPERTY(int index READ index NOTIFY changed)
    Q_PROPERTY(QString counter READ counter NOTIFY changed)
    Q_PROPERTY(QString caption READ caption NOTIFY changed)
    Q_PROPERTY(bool barsVisible READ barsVisible NOTIFY changed)
    Q_PROPERTY(bool canEdit READ canEdit NOTIFY changed)
    // The opener forwards: without it the bar offers no Forward.
    Q_PROPERTY(bool canForward READ canForward NOTIFY changed)
    // The current video is open and playing in the shared player.
    Q_PROPERTY(bool videoReady READ videoReady NOTIFY changed)
    // The shared player while the current page is a video; its surface draws it.
    Q_PROPERTY(QObject* player READ player NOTIFY changed)
    Q_PROPERTY(QObject* zoom READ zoomObject CONSTANT)
    // Bumped when an edited copy takes a picture's place (sourceAt answers it).
    Q_PROPERTY(int editRevision READ editRevision NOTIFY editRevisionChanged)

public:
    // Rows read on either side of the tapped one, and per page past an end.
    static constexpr int kPageSize = 100;
    // The viewer reads the next page this close to an end of its list.
    static constexpr int kLoadMoreWithin = 3;
    // The bottom bar's height above the page's bottom edge.
    static constexpr double kBottomBarExtent = 80;
    // A video tap this close to the picture's centre, either way, plays or pauses.
    static constexpr double kPlayPauseReach = 60;
    // A drag over the video of a quarter of the page, or a fling this fast (px/s), pages.
    static constexpr double kVideoDragShare = 0.25;
    static constexpr double kVideoFlingSpeed = 700;

    struct Opening {
        QString conversationId;
        QString messageId;
        std::optional<QString> ownId;
        // The forward sheet for the message, with the picture to send instead of the stored one.
        std::function<void(const QString& messageId, const QString& forwardImagePath)> forward;
        // The user confirmed a delete of this message in the viewer.
        std::function<void(const QString& messageId)> deleted;
        // The delete confirmation; true to delete.
        std::function<QCoro::Task<bool>()> confirmDelete;
        // Where Save and Share report.
        ChatMediaSaveHelper::Ui ui;
        // The desktop's share of one file; false when it failed.
        std::function<bool(const QString& path)> shareFile;
    };

    explicit MediaGallery(MediaGalleryServices services = {}, QObject* parent = nullptr);
    ~MediaGallery() override;

    // A row is shown when it has a media path and is one's own or its download completed (or
    // never had a status).
    static bool shows(const chat::Message& m, const std::optional<QString>& ownId);
    // None for a row whose stored path does not resolve inside the program's folders.
    std::optional<MediaItem> itemOf(const chat::Message& m) const;

    void open(Opening opening);
    // A list the opener made (an information screen's tab), on the item at start; no pages
    // are read.
    void showItems(std::vector<MediaItem> items, int start, Opening opening);
    QString state() const { return state_; }
    const std::vector<MediaItem>& items() const { return items_; }
    QVariantList itemList() const;
    int index() const { return index_; }
    QString counter() const;
    // The current item's caption, empty when it has none.
    QString caption() const;
    bool barsVisible() const { return barsVisible_; }
    bool canEdit() const;
    bool canForward() const { return current() && opening_.forward != nullptr; }
    bool videoReady() const { return videoReady_; }
    QObject* player() const;
    MediaGalleryZoom& zoom() { return *zoom_; }
    QObject* zoomObject() const;
    int editRevision() const { return editRevision_; }
    // The file a page shows, saves, shares and forwards: a picture's edited copy when it has
    // one, else its own file.
    QString displayPath(const MediaItem& item) const;
    Q_INVOKABLE QString sourceAt(int index) const;

    // The shown page changed: a video left stops, the zoom goes back to the fitted view, the
    // bars show, a video shown starts; near an end held the next page past it is read (none
    // once the reads found that end).
    Q_INVOKABLE void setIndex(int index);
    Q_INVOKABLE void close();
    Q_INVOKABLE void toggleBars();
    // A tap in a video page's upper part (page width and height): near the picture's centre
    // it plays or pauses, elsewhere it shows or hides the bars.
    Q_INVOKABLE void videoTap(double x, double y, double width, double height);
    // The page a horizontal drag over a video ends on: the next one after a quarter of the
    // page leftwards or a fast left fling, the previous one the other way, else this one.
    Q_INVOKABLE int videoDragTarget(double dx, double velocity, double width) const;
    // The image editor on the current picture; its edited copy takes the picture's place
    // while the gallery is open.
    Q_INVOKABLE void editCurrent();
    Q_INVOKABLE void forwardCurrent();
    // A copy of the current image or video in Downloads/velm.
    Q_INVOKABLE void saveCurrent();
    // The current item's file to the desktop's share.
    Q_INVOKABLE void shareCurrent();
    Q_INVOKABLE void deleteCurrent();

Q_SIGNALS:
    void changed();
    // The list itself changed (opened, grown, closed); the view keeps its page.
    void itemsChanged();
    void editRevisionChanged();

private:
    // The rows' items the gallery shows, in their order.
    std::vector<MediaItem> itemsOf(const std::vector<chat::Message>& rows) const;
    void readNearTheEnds();
    static QCoro::Task<> readAround(QPointer<MediaGallery> self, int generation);
    static QCoro::Task<> readBeyond(QPointer<MediaGallery> self, int generation, bool newer);
    const MediaItem* current() const;
    // The opened list's first page: its video starts.
    void shown();
    void startVideo(const QString& path);
    void stopVideo();
    static QCoro::Task<> openVideo(QPointer<MediaGallery> self, QString path, int videoGeneration);
    static QCoro::Task<> openEditor(QPointer<MediaGallery> self, QString messageId, QString path, int generation);
    static QCoro::Task<> confirmAndDelete(QPointer<MediaGallery> self, QString messageId, int generation);

    MediaGalleryServices services_;
    Opening opening_;
    QString state_ = QStringLiteral("closed");
    std::vector<MediaItem> items_;
    int index_ = 0;
    // The session the gallery was opened in: its pages are read from that account's file.
    std::shared_ptr<chat::ChatSession> session_;
    // The places of the oldest and newest rows read (shown or not), and what lies past them.
    chat::InstantPlace oldest_;
    chat::InstantPlace newest_;
    bool hasOlder_ = false;
    bool hasNewer_ = false;
    bool readingOlder_ = false;
    bool readingNewer_ = false;
    int generation_ = 0;
    bool barsVisible_ = true;
    bool videoReady_ = false;
    // Set while this gallery has the shared player open or opening.
    bool videoActive_ = false;
    int videoGeneration_ = 0;
    std::map<QString, QString> editedImages_;
    int editRevision_ = 0;
    std::unique_ptr<MediaGalleryZoom> zoom_;
};

}  // namespace velm::app
