#pragma once

#include "velm_rodavuz/screens/contact_info/profile_media.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QHash>
#include <QObject>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::app {

class DialogService;
class MediaGallery;
class ProfileMediaTabModel;
class SnackBarHost;

// Where the floating item menu goes (logical pixels of the window): 260 wide, 48 per row,
// a divider when there are destructive rows; below the pressed item when it fits, else
// above, else centred; kept 12 inside the window and its system bars.
struct GalleryMenuPlacement {
    QSizeF window;
    double topPadding = 0, bottomPadding = 0, bottomInset = 0;
    std::optional<QRectF> anchor;
    int entries = 0;
    bool anyDestructive = false;
};
QRectF placeGalleryMenu(const GalleryMenuPlacement& p);

// The tab label's count: the number below 100, "99+" from 100 on, nothing at 0.
QString profileTabCountText(int count);

// The thumbnail decode width of a three-column grid: width / 3 x pixel ratio, 120 to 420.
int profileGridDecodePx(double logicalWidth, double devicePixelRatio);

// What the tabs read and change: this device's database and files, the desktop's handlers.
struct ProfileMediaServices {
    // The lists, read off the UI thread (profile_media::readMedia); throws when the database
    // cannot be read.
    std::function<QCoro::Task<profile_media::Lists>(QString conversationId, std::optional<QString> ownId)> loadMedia;
    // The links tab's list, read off the UI thread (profile_media::readLinks); none keeps the
    // links loadMedia gave.
    std::function<QCoro::Task<std::vector<profile_media::LinkItem>>(QString conversationId, std::optional<QString> ownId)>
        loadLinks;
    std::function<std::optional<QString>()> currentUserId;
    std::function<bool(const QString& path)> fileExists;
    // The absolute path of a stored media path; empty when it is none of ours.
    std::function<QString(const QString& stored)> resolve;
    std::function<bool(const QString& path)> openFile;
    std::function<bool(const QUrl& url)> launch;
    // Removes the message from this device only; throws on failure.
    std::function<QCoro::Task<>(QString messageId)> hardDelete;
    // Tells the conversation list and the open conversation that messages changed.
    std::function<void()> notifyMessagesChanged;
    // The desktop's share of one file, of a text; false when it failed.
    std::function<bool(const QString& path)> shareFile;
    std::function<bool(const QString& text)> shareText;
};
ProfileMediaServices withDefaultProfileMedia(ProfileMediaServices services);

// The images, videos, documents and links tabs of the contact and group details pages:
// what each lists, opening an item (the gallery, the default application, a link after
// asking), the selection with its bulk save and delete, and the item menus (save, share,
// forward, select, go to message, delete).
class ProfileMediaTabs final : public QObject {
    Q_OBJECT
    Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY changed)
    // [{"key", "label", "count", "countText"}] for the four tabs.
    Q_PROPERTY(QVariantList tabs READ tabs NOTIFY changed)
    // images and videos [{"id", "path", "exists", "thumbnail", "duration", "selected"}],
    // documents [{"id", "title", "subtitle", "icon", "selected"}], links [{"link", "messageId", "subtitle"}].
    Q_PROPERTY(QVariantList images READ images NOTIFY changed)
    Q_PROPERTY(QVariantList videos READ videos NOTIFY changed)
    Q_PROPERTY(QVariantList documents READ documents NOTIFY changed)
    Q_PROPERTY(QVariantList links READ links NOTIFY changed)
    Q_PROPERTY(bool selectionMode READ selectionMode NOTIFY changed)
    Q_PROPERTY(bool selectionBarShown READ selectionBarShown NOTIFY changed)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)
    Q_PROPERTY(int availableCount READ availableCount NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    // The shown tab's list is being read: its empty state waits for the answer.
    Q_PROPERTY(bool reading READ reading NOTIFY changed)
    // The open item menu: {"open", "x", "y", "width", "height", "hole" (rect or null),
    // "radius", "entries": [{"icon", "label", "destructive"}]}.
    Q_PROPERTY(QVariantMap menu READ menu NOTIFY menuChanged)
    Q_PROPERTY(QObject* gallery READ galleryObject CONSTANT)
    // The same items as models for the grid and the lists, paged and made row by row.
    Q_PROPERTY(QObject* imageModel READ imageModel CONSTANT)
    Q_PROPERTY(QObject* videoModel READ videoModel CONSTANT)
    Q_PROPERTY(QObject* documentModel READ documentModel CONSTANT)
    Q_PROPERTY(QObject* linkModel READ linkModel CONSTANT)

public:
    struct Host {
        std::function<DialogService*()> dialogs;
        std::function<SnackBarHost*()> snackBars;
        // Closes the page with the message to show in the chat.
        std::function<void(const QString& messageId)> goToMessage;
        // The forward flow for the message, with the picture to send instead of the stored one.
        std::function<void(const chat::Message& message, const std::optional<QString>& imagePath)> forward;
        // Document and link dates: "Today", "Yesterday", "Nd ago", then day/month/year (a
        // contact's page), or day/month/year alone (a group's page).
        bool relativeDates = true;
    };

    ProfileMediaTabs(Host host, QString conversationId, ProfileMediaServices services = {}, QObject* parent = nullptr);
    ~ProfileMediaTabs() override;

    // Reads the four lists again, on workers; each keeps what it had when its read fails, and
    // takes only the answer of the latest load.
    void loadAllMedia();
    // The same after telling of a change; answers once the media lists are read.
    QCoro::Task<> reloadAll();

    int tab() const { return tab_; }
    void setTab(int tab);
    QVariantList tabs() const;
    QVariantList images() const;
    QVariantList videos() const;
    QVariantList documents() const;
    QVariantList links() const;
    bool selectionMode() const { return selectionMode_; }
    bool selectionBarShown() const { return selectionMode_ && tab_ < 3; }
    int selectedCount() const { return int(selection_.size()); }
    int availableCount() const { return int(availableForTab(tab_).size()); }
    bool busy() const { return busy_; }
    bool reading() const { return tab_ == 3 && services_.loadLinks ? linksReading_ : mediaReading_; }
    const QStringList& selection() const { return selection_; }
    QVariantMap menu() const { return menu_; }
    QObject* galleryObject() const;
    MediaGallery& gallery() const { return *gallery_; }
    const profile_media::Lists& lists() const { return lists_; }
    QObject* imageModel() const;
    QObject* videoModel() const;
    QObject* documentModel() const;
    QObject* linkModel() const;

    // What a tab shows, by row: the entry of images(), videos(), documents() or links() at
    // that row. The rows change only when the generation does (a load, another tab).
    int itemCount(int tab) const;
    QVariantMap itemEntry(int tab, int row) const;
    int listsGeneration() const { return generation_; }
    bool isSelected(const QString& messageId) const { return selection_.contains(messageId); }

    // The items of a tab that can be shown, selected and saved: a path, and sent by the user
    // or fully downloaded (documents: also on disk).
    std::vector<chat::Message> availableForTab(int tab) const;

    // A tap on an item by its place in its tab's shown list: opens it, or in selection mode
    // toggles it.
    Q_INVOKABLE void tapItem(int tab, int index);
    Q_INVOKABLE void openLink(int index);
    // Pressing and holding: the item's menu next to it (x, y, width, height of the item in
    // the window; the window's size and bars).
    Q_INVOKABLE void showItemMenu(int tab, int index, const QRectF& item, const QSizeF& window, double radius = 8);
    Q_INVOKABLE void chooseMenuEntry(int entry);
    Q_INVOKABLE void closeMenu();
    Q_INVOKABLE void enterSelectMode(const QString& messageId);
    Q_INVOKABLE void selectAll();
    Q_INVOKABLE void clearSelection();
    Q_INVOKABLE void saveSelected();
    Q_INVOKABLE void deleteSelected();

    QCoro::Task<> saveSelectedSteps();
    QCoro::Task<> deleteSelectedSteps();
    QCoro::Task<> deleteSingleMessage(QString messageId);
    QCoro::Task<> handleDeleteMessageFromViewer(QString messageId);
    void saveOne(const chat::Message& m);
    void shareOne(const chat::Message& m);
    // The entries of the item menu of a message, of a link: [icon, label, destructive].
    QStringList menuLabelsFor(const chat::Message& m) const;

Q_SIGNALS:
    void changed();
    void menuChanged();

private:
    struct Entry {
        QString icon, label;
        bool destructive = false;
        std::function<void()> action;
    };
    std::vector<Entry> entriesFor(const chat::Message& m);
    std::vector<Entry> entriesForLink(const profile_media::LinkItem& link);
    void openMenu(std::vector<Entry> entries, const std::optional<QRectF>& anchor, const QSizeF& window, double radius);
    std::optional<chat::Message> findMessage(const QString& id) const;
    void openGallery(const std::vector<chat::Message>& list, int index);
    void openDocument(const chat::Message& m);
    QString resolved(const std::optional<QString>& path) const;
    bool filePresent(const chat::Message& m) const;
    void toggle(const QString& id);
    void snack(const QString& text, qint64 ms, int tone);
    void setBusy(bool busy);
    // The shown images and videos again, under a new generation.
    void rebuildShown();
    // Starts the links read, and answers with the media read begun at the same time.
    QCoro::Task<> readLists();
    QCoro::Task<> readMedia(std::optional<QString> ownId, int read);
    QCoro::Task<> readLinks(std::optional<QString> ownId, int read);
    QString formatDate(const core::DateTime& createdAt, const core::DateTime& now) const;

    Host host_;
    QString conversationId_;
    ProfileMediaServices services_;
    ScreenScope screen_;
    profile_media::Lists lists_;
    int tab_ = 0;
    bool selectionMode_ = false;
    QStringList selection_;
    bool busy_ = false;
    int mediaRead_ = 0;  // the media read whose answer is wanted
    int linksRead_ = 0;  // the links read whose answer is wanted
    bool mediaReading_ = false;  // that read has not answered yet
    bool linksReading_ = false;
    // Set to stop the save under way (its cancel, the screen's end).
    std::shared_ptr<std::atomic<bool>> saving_;
    QVariantMap menu_;
    std::vector<Entry> menuEntries_;
    std::unique_ptr<MediaGallery> gallery_;
    // The available images and videos as the grids show them.
    std::vector<chat::Message> shownImages_, shownVideos_;
    int generation_ = 0;
    std::unique_ptr<ProfileMediaTabModel> models_[4];
};

}  // namespace velm::app
