#pragma once

#include "core/date_time.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_rodavuz/utils/chat_media_save_helper.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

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

// Where the gallery reads from: one page of the conversation's media rows of the types
// (newest first, at most 500 after skipping offset rows; throws on failure), and the
// absolute path of a stored media path.
struct MediaGalleryServices {
    std::function<std::vector<chat::Message>(const QString& chatId, const QStringList& types, int offset)> mediaPage;
    std::function<QString(const QString& stored)> resolve;
};
MediaGalleryServices withDefaultGallery(MediaGalleryServices services);

// The full-screen gallery a tapped image opens: the conversation's images and videos,
// oldest first, on the tapped one, with older pages read as the user nears the end. Its
// pages hand a picture to the zoom view (save, forward) and a video to the player; the
// gallery forwards and deletes. A delete closes it and the screen removes the message.
class MediaGallery final : public QObject {
    Q_OBJECT
    // "closed", "loading", "failed" or "viewer".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    // {"id", "source", "isVideo", "caption"} per item.
    Q_PROPERTY(QVariantList items READ itemList NOTIFY itemsChanged)
    Q_PROPERTY(int index READ index NOTIFY changed)
    Q_PROPERTY(QString counter READ counter NOTIFY changed)

public:
    static constexpr int kPageSize = 500;
    // The viewer asks for more this close to the end of its list.
    static constexpr int kLoadMoreWithin = 3;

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
    int nextOffset() const { return nextOffset_; }

    // The shown page changed; near the end the next older page is read (one read at a time,
    // none after an empty one).
    Q_INVOKABLE void setIndex(int index);
    Q_INVOKABLE void close();
    // The page's picture in the zoom view, or its video in the player.
    Q_INVOKABLE void viewCurrent();
    Q_INVOKABLE void forwardCurrent();
    // A copy of the current image or video in Downloads/velm.
    Q_INVOKABLE bool saveCurrent();
    // The current item's file to the desktop's share.
    Q_INVOKABLE void shareCurrent();
    Q_INVOKABLE void deleteCurrent();

Q_SIGNALS:
    void changed();
    // The list itself changed (opened, grown, closed); the view keeps its page.
    void itemsChanged();

private:
    std::vector<MediaItem> loadMore();
    static QCoro::Task<> confirmAndDelete(QPointer<MediaGallery> self, QString messageId, int generation);

    MediaGalleryServices services_;
    Opening opening_;
    QString state_ = QStringLiteral("closed");
    std::vector<MediaItem> items_;
    int index_ = 0;
    int nextOffset_ = kPageSize;
    bool exhausted_ = false;
    int generation_ = 0;
};

}  // namespace velm::app
