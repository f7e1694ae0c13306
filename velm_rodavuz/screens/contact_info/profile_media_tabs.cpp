#include "velm_rodavuz/screens/contact_info/profile_media_tabs.h"

#include "core/activity.h"
#include "core/async.h"
#include "core/date_time.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/screens/chat/bubbles/link_tap.h"
#include "velm_rodavuz/screens/chat/media_gallery.h"
#include "velm_rodavuz/screens/contact_info/profile_media_tab_model.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/chat_media_save_helper.h"
#include "velm_rodavuz/utils/media_batch_save.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/services/file_share.h"

#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace velm::app {

namespace {

constexpr double kMenuWidth = 260, kRowHeight = 48, kEdge = 12;

QString tabDocumentIcon(const QString& title) {
    const int dot = title.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot < 0 ? QString() : title.mid(dot + 1).toLower();
    if (ext == u"pdf") return QStringLiteral("picture_as_pdf");
    if (ext == u"doc" || ext == u"docx") return QStringLiteral("description");
    if (ext == u"xls" || ext == u"xlsx") return QStringLiteral("table_chart");
    if (ext == u"ppt" || ext == u"pptx") return QStringLiteral("slideshow");
    if (ext == u"zip" || ext == u"rar" || ext == u"7z") return QStringLiteral("archive");
    return QStringLiteral("insert_drive_file");
}

QString tabJoined(const QStringList& parts) {
    QStringList kept;
    for (const QString& p : parts)
        if (!p.isEmpty()) kept << p;
    return kept.join(QStringLiteral(" · "));
}

QString tabDuration(qint64 ms) {
    return QStringLiteral("%1:%2").arg(ms / 60000, 2, 10, QLatin1Char('0')).arg((ms / 1000) % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

QRectF placeGalleryMenu(const GalleryMenuPlacement& p) {
    const double w = p.window.width(), h = p.window.height() - p.bottomInset;
    const double height = kRowHeight * p.entries + (p.anyDestructive ? 1 : 0) + 16;
    double left = (w - kMenuWidth) / 2;
    double top = (h - height) / 2;
    if (p.anchor) {
        left = std::clamp(p.anchor->right() - kMenuWidth, kEdge, std::max(kEdge, w - kMenuWidth - kEdge));
        if (h - p.anchor->bottom() - p.bottomPadding - kEdge >= height) top = p.anchor->bottom() + 8;
        else if (p.anchor->top() - p.topPadding - kEdge >= height) top = p.anchor->top() - height - 8;
    }
    const double minTop = p.topPadding + kEdge;
    top = std::clamp(top, minTop, std::max(minTop, h - height - p.bottomPadding - kEdge));
    return {left, top, kMenuWidth, height};
}

QString profileTabCountText(int count) {
    if (count <= 0) return {};
    return count < 100 ? QString::number(count) : QStringLiteral("99+");
}

int profileGridDecodePx(double logicalWidth, double devicePixelRatio) {
    return std::clamp(int(std::lround(logicalWidth / 3 * devicePixelRatio)), 120, 420);
}

ProfileMediaServices withDefaultProfileMedia(ProfileMediaServices s) {
    if (!s.currentUserId)
        s.currentUserId = []() -> std::optional<QString> {
            auto session = chat::ChatSession::current();
            if (!session) return std::nullopt;
            return session->account().owner();
        };
    if (!s.fileExists) s.fileExists = [](const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); };
    if (!s.resolve)
        s.resolve = [](const QString& stored) -> QString {
            try {
                return chat::MediaPathResolver::resolve(stored);
            } catch (...) {
                return {};  // outside the program's folders: treated as missing
            }
        };
    if (!s.openFile) s.openFile = [](const QString& path) { return launchWithDesktop(QUrl::fromLocalFile(path)); };
    if (!s.launch) s.launch = launchWithDesktop;
    if (!s.hardDelete)
        s.hardDelete = [](QString id) -> QCoro::Task<> {
            auto deleting = chat::DatabaseService::instance().hardDeleteMessage(std::move(id));
            co_await std::move(deleting);
        };
    if (!s.notifyMessagesChanged)
        s.notifyMessagesChanged = []() {
            if (chat::ChatSession::current()) chat::ChatSession::requireDb().notifyTablesChanged();
        };
    if (!s.shareFile) s.shareFile = [](const QString& path) { return FileShare::shareFile(path); };
    if (!s.shareText) s.shareText = [](const QString& text) { return FileShare::shareText(text); };
    return s;
}

ProfileMediaTabs::ProfileMediaTabs(Host host, QString conversationId, ProfileMediaServices services, QObject* parent)
    : QObject(parent),
      host_(std::move(host)),
      conversationId_(std::move(conversationId)),
      services_(withDefaultProfileMedia(std::move(services))) {
    MediaGalleryServices galleryServices;
    galleryServices.resolve = services_.resolve;
    // The tabs hand the gallery its whole list (showItems): it reads no pages of its own.
    gallery_ = std::make_unique<MediaGallery>(std::move(galleryServices));
    for (int tab = 0; tab < 4; ++tab) models_[tab] = std::make_unique<ProfileMediaTabModel>(*this, tab);
}

ProfileMediaTabs::~ProfileMediaTabs() {
    if (saving_) *saving_ = true;
    screen_.close();
    for (auto& model : models_) model.reset();
}

QObject* ProfileMediaTabs::galleryObject() const { return gallery_.get(); }
QObject* ProfileMediaTabs::imageModel() const { return models_[0].get(); }
QObject* ProfileMediaTabs::videoModel() const { return models_[1].get(); }
QObject* ProfileMediaTabs::documentModel() const { return models_[2].get(); }
QObject* ProfileMediaTabs::linkModel() const { return models_[3].get(); }

void ProfileMediaTabs::rebuildShown() {
    shownImages_ = availableForTab(0);
    shownVideos_ = availableForTab(1);
    ++generation_;
}

QString ProfileMediaTabs::formatDate(const core::DateTime& createdAt, const core::DateTime& now) const {
    return host_.relativeDates ? profile_media::formatDate(createdAt, now) : profile_media::formatDayMonthYear(createdAt);
}

int ProfileMediaTabs::itemCount(int tab) const {
    switch (tab) {
    case 0: return int(shownImages_.size());
    case 1: return int(shownVideos_.size());
    case 2: return int(lists_.documents.size());
    case 3: return int(lists_.links.size());
    default: return 0;
    }
}

QVariantMap ProfileMediaTabs::itemEntry(int tab, int row) const {
    if (row < 0 || row >= itemCount(tab)) return {};
    if (tab == 0) {
        const chat::Message& m = shownImages_[size_t(row)];
        const QString path = resolved(m.mediaPath);
        return {{"id", m.id},
                {"path", path},
                {"exists", !path.isEmpty() && services_.fileExists(path)},
                {"selected", selection_.contains(m.id)}};
    }
    if (tab == 1) {
        const chat::Message& m = shownVideos_[size_t(row)];
        const QString thumbnail = resolved(m.videoThumbnailPath);
        const qint64 duration = m.mediaDuration.value_or(0);
        return {{"id", m.id},
                {"thumbnail", !thumbnail.isEmpty() && services_.fileExists(thumbnail) ? thumbnail : QString()},
                {"duration", duration > 0 ? tabDuration(duration) : QString()},
                {"selected", selection_.contains(m.id)}};
    }
    const core::DateTime now = core::DateTime::now();
    if (tab == 2) {
        const chat::Message& m = lists_.documents[size_t(row)];
        const QString title = m.originalFilename.value_or(QStringLiteral("Document"));
        return {{"id", m.id},
                {"title", title},
                {"subtitle", tabJoined({profile_media::formatFileSize(m.mediaSize), formatDate(m.createdAt, now)})},
                {"icon", tabDocumentIcon(title)},
                {"selected", selection_.contains(m.id)}};
    }
    const profile_media::LinkItem& l = lists_.links[size_t(row)];
    return {{"link", l.link},
            {"messageId", l.messageId},
            {"subtitle", tabJoined({QUrl(l.link).host(), l.senderLabel, formatDate(l.createdAt, now)})}};
}

void ProfileMediaTabs::loadAllMedia() {
    core::start(QStringLiteral("profile media read"), [this] { return readLists(); });
}

QCoro::Task<> ProfileMediaTabs::readLists() {
    if (conversationId_.isEmpty() || !services_.loadMedia) co_return;
    const std::optional<QString> ownId = services_.currentUserId();
    mediaReading_ = true;
    linksReading_ = bool(services_.loadLinks);
    Q_EMIT changed();
    if (services_.loadLinks)
        core::start(QStringLiteral("profile links read"), [this, ownId] { return readLinks(ownId, ++linksRead_); });
    auto reading = readMedia(ownId, ++mediaRead_);
    co_await std::move(reading);
}

QCoro::Task<> ProfileMediaTabs::readMedia(std::optional<QString> ownId, int read) {
    const ScreenScope::Guard guard = screen_.guard();
    profile_media::Lists lists;
    bool failed = false;
    try {
        auto reading = services_.loadMedia(conversationId_, ownId);
        lists = co_await std::move(reading);
    } catch (...) {
        failed = true;  // the lists keep what they had
    }
    if (!guard.alive() || read != mediaRead_) co_return;
    mediaReading_ = false;
    if (failed) {
        Q_EMIT changed();
        co_return;
    }
    // The links read answers for the links.
    if (services_.loadLinks) lists.links = std::move(lists_.links);
    lists_ = std::move(lists);
    rebuildShown();
    Q_EMIT changed();
}

QCoro::Task<> ProfileMediaTabs::readLinks(std::optional<QString> ownId, int read) {
    const ScreenScope::Guard guard = screen_.guard();
    std::vector<profile_media::LinkItem> links;
    bool failed = false;
    try {
        auto reading = services_.loadLinks(conversationId_, ownId);
        links = co_await std::move(reading);
    } catch (...) {
        failed = true;  // the list keeps what it had
    }
    // A later load's read answers for it.
    if (!guard.alive() || read != linksRead_) co_return;
    linksReading_ = false;
    if (failed) {
        Q_EMIT changed();
        co_return;
    }
    lists_.links = std::move(links);
    ++generation_;
    Q_EMIT changed();
}

QCoro::Task<> ProfileMediaTabs::reloadAll() {
    if (services_.notifyMessagesChanged) services_.notifyMessagesChanged();
    auto reading = readLists();
    co_await std::move(reading);
}

void ProfileMediaTabs::setTab(int tab) {
    if (tab < 0 || tab > 3 || tab == tab_) return;
    tab_ = tab;
    // Another tab always ends the selection.
    if (selectionMode_) {
        selectionMode_ = false;
        selection_.clear();
    }
    // A tab drawn again applies the availability rule again.
    rebuildShown();
    Q_EMIT changed();
}

QVariantList ProfileMediaTabs::tabs() const {
    auto tab = [](const char* key, const char* label, size_t count) {
        return QVariantMap{{"key", QLatin1String(key)},
                           {"label", QLatin1String(label)},
                           {"count", int(count)},
                           {"countText", profileTabCountText(int(count))}};
    };
    return {tab("images", "Images", lists_.images.size()), tab("videos", "Videos", lists_.videos.size()),
            tab("documents", "Docs", lists_.documents.size()), tab("links", "Links", lists_.links.size())};
}

QString ProfileMediaTabs::resolved(const std::optional<QString>& path) const {
    const QString stored = path.value_or(QString()).trimmed();
    return stored.isEmpty() ? QString() : services_.resolve(stored);
}

bool ProfileMediaTabs::filePresent(const chat::Message& m) const {
    const QString path = resolved(m.mediaPath);
    return !path.isEmpty() && services_.fileExists(path);
}

std::vector<chat::Message> ProfileMediaTabs::availableForTab(int tab) const {
    const std::optional<QString> own = services_.currentUserId();
    std::vector<chat::Message> out;
    const std::vector<chat::Message>* list = tab == 0 ? &lists_.images : tab == 1 ? &lists_.videos : tab == 2 ? &lists_.documents : nullptr;
    if (!list) return out;
    for (const chat::Message& m : *list) {
        // Received view-once media is seen in its bubble only: never listed, saved or shared.
        if (profile_media::isReceivedViewOnceMedia(m, own) || !profile_media::mediaPathOk(m, own)) continue;
        if (tab == 2 && !filePresent(m)) continue;
        out.push_back(m);
    }
    return out;
}

QVariantList ProfileMediaTabs::images() const {
    QVariantList out;
    for (int row = 0; row < itemCount(0); ++row) out << itemEntry(0, row);
    return out;
}

QVariantList ProfileMediaTabs::videos() const {
    QVariantList out;
    for (int row = 0; row < itemCount(1); ++row) out << itemEntry(1, row);
    return out;
}

QVariantList ProfileMediaTabs::documents() const {
    QVariantList out;
    for (int row = 0; row < itemCount(2); ++row) out << itemEntry(2, row);
    return out;
}

QVariantList ProfileMediaTabs::links() const {
    QVariantList out;
    for (int row = 0; row < itemCount(3); ++row) out << itemEntry(3, row);
    return out;
}

void ProfileMediaTabs::tapItem(int tab, int index) {
    if (tab == 2) {
        // The documents tab lists every document; only a ready one opens or toggles.
        if (index < 0 || index >= int(lists_.documents.size())) return;
        const chat::Message m = lists_.documents[size_t(index)];
        const std::vector<chat::Message> ready = availableForTab(2);
        const bool isReady = std::any_of(ready.begin(), ready.end(), [&](const chat::Message& r) { return r.id == m.id; });
        if (selectionMode_) {
            if (isReady) toggle(m.id);
            return;
        }
        openDocument(m);
        return;
    }
    if (tab != 0 && tab != 1) return;
    // The cells as drawn, so an index always names the tapped cell.
    const std::vector<chat::Message>& list = tab == 0 ? shownImages_ : shownVideos_;
    if (index < 0 || index >= int(list.size())) return;
    if (selectionMode_) {
        toggle(list[size_t(index)].id);
        return;
    }
    openGallery(list, index);
}

void ProfileMediaTabs::toggle(const QString& id) {
    if (selection_.removeOne(id)) {
        if (selection_.isEmpty()) selectionMode_ = false;
    } else {
        selection_ << id;
    }
    Q_EMIT changed();
}

void ProfileMediaTabs::openDocument(const chat::Message& m) {
    if (!m.mediaPath) return;
    const QString path = resolved(m.mediaPath);
    const QString title = m.originalFilename.value_or(QStringLiteral("Document"));
    if (path.isEmpty() || !services_.fileExists(path)) {
        snack(QStringLiteral("Document file not found"), 4000, int(SnackTone::Error));
        return;
    }
    if (!services_.openFile(path)) snack(QStringLiteral("Could not open ") + title, 4000, int(SnackTone::Error));
}

void ProfileMediaTabs::openLink(int index) {
    if (index < 0 || index >= int(lists_.links.size()) || !host_.dialogs || !host_.snackBars) return;
    core::start(handleLinkTap(lists_.links[size_t(index)].link, host_.dialogs(), host_.snackBars(), services_.launch),
                QStringLiteral("profile media link"));
}

void ProfileMediaTabs::openGallery(const std::vector<chat::Message>& list, int index) {
    // The rule again: an item that became unavailable since the grid was drawn is left out.
    const std::optional<QString> own = services_.currentUserId();
    std::vector<MediaItem> items;
    int start = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const chat::Message& m = list[i];
        if (!profile_media::mediaPathOk(m, own) || profile_media::isReceivedViewOnceMedia(m, own)) continue;
        const QString path = resolved(m.mediaPath);
        if (path.isEmpty()) continue;
        if (int(i) <= index) start = int(items.size());
        const QString caption = m.content.value_or(QString());
        items.push_back({m.id, path, m.type == QLatin1String("video"),
                         caption.isEmpty() ? std::nullopt : std::optional<QString>(caption), m.createdAt});
    }
    if (items.empty()) return;
    start = std::clamp(start, 0, int(items.size()) - 1);
    QPointer<ProfileMediaTabs> self(this);
    MediaGallery::Opening opening;
    opening.conversationId = conversationId_;
    opening.messageId = items[size_t(start)].messageId;
    opening.ownId = own;
    opening.ui = {host_.dialogs ? host_.dialogs() : nullptr, host_.snackBars ? host_.snackBars() : nullptr};
    opening.shareFile = services_.shareFile;
    opening.forward = [self](const QString& id, const QString& imagePath) {
        if (!self || !self->host_.forward) return;
        const std::optional<chat::Message> m = self->findMessage(id);
        if (m) self->host_.forward(*m, imagePath.isEmpty() ? std::nullopt : std::optional<QString>(imagePath));
    };
    opening.deleted = [self](const QString& id) {
        if (self) core::start(self->handleDeleteMessageFromViewer(id), QStringLiteral("profile media viewer delete"));
    };
    if (host_.dialogs && host_.dialogs())
        opening.confirmDelete = [dialogs = QPointer<DialogService>(host_.dialogs())]() { return askGalleryDelete(dialogs); };
    gallery_->showItems(std::move(items), start, std::move(opening));
}

std::optional<chat::Message> ProfileMediaTabs::findMessage(const QString& id) const {
    for (const auto* list : {&lists_.images, &lists_.videos, &lists_.documents})
        for (const chat::Message& m : *list)
            if (m.id == id) return m;
    return std::nullopt;
}

std::vector<ProfileMediaTabs::Entry> ProfileMediaTabs::entriesFor(const chat::Message& m) {
    QPointer<ProfileMediaTabs> self(this);
    std::vector<Entry> out;
    const QString id = m.id;
    if (filePresent(m)) {
        out.push_back({QStringLiteral("download"), QStringLiteral("Save"), false, [self, m]() {
                           if (self) self->saveOne(m);
                       }});
        out.push_back({QStringLiteral("share"), QStringLiteral("Share"), false, [self, m]() {
                           if (self) self->shareOne(m);
                       }});
        if (host_.forward)
            out.push_back({QStringLiteral("forward"), QStringLiteral("Forward"), false, [self, m]() {
                               if (self && self->host_.forward) self->host_.forward(m, std::nullopt);
                           }});
    }
    out.push_back({QStringLiteral("check_circle"), QStringLiteral("Select"), false, [self, id]() {
                       if (self) self->enterSelectMode(id);
                   }});
    out.push_back({QStringLiteral("reply"), QStringLiteral("Go to message"), false, [self, id]() {
                       if (self && self->host_.goToMessage) self->host_.goToMessage(id);
                   }});
    out.push_back({QStringLiteral("delete"), QStringLiteral("Delete"), true, [self, id]() {
                       if (self) core::start(self->deleteSingleMessage(id), QStringLiteral("profile media delete"));
                   }});
    return out;
}

std::vector<ProfileMediaTabs::Entry> ProfileMediaTabs::entriesForLink(const profile_media::LinkItem& link) {
    QPointer<ProfileMediaTabs> self(this);
    const QString text = link.link, id = link.messageId;
    return {{QStringLiteral("share"), QStringLiteral("Share link"), false,
             [self, text]() {
                 if (self) self->services_.shareText(text);  // a failed share is ignored
             }},
            {QStringLiteral("reply"), QStringLiteral("Go to message"), false,
             [self, id]() {
                 if (self && self->host_.goToMessage) self->host_.goToMessage(id);
             }},
            {QStringLiteral("delete"), QStringLiteral("Delete message"), true, [self, id]() {
                 if (self) core::start(self->deleteSingleMessage(id), QStringLiteral("profile media delete"));
             }}};
}

QStringList ProfileMediaTabs::menuLabelsFor(const chat::Message& m) const {
    QStringList out;
    for (const Entry& e : const_cast<ProfileMediaTabs*>(this)->entriesFor(m)) out << e.label;
    return out;
}

void ProfileMediaTabs::showItemMenu(int tab, int index, const QRectF& item, const QSizeF& window, double radius) {
    const std::optional<QRectF> anchor = item.isEmpty() ? std::nullopt : std::optional<QRectF>(item);
    if (tab == 3) {
        if (index < 0 || index >= int(lists_.links.size())) return;
        openMenu(entriesForLink(lists_.links[size_t(index)]), anchor, window, 4);
        return;
    }
    if (tab < 0 || tab > 2) return;
    const std::vector<chat::Message>& list = tab == 2 ? lists_.documents : tab == 0 ? shownImages_ : shownVideos_;
    if (index < 0 || index >= int(list.size())) return;
    openMenu(entriesFor(list[size_t(index)]), anchor, window, tab == 2 ? 4 : radius);
}

void ProfileMediaTabs::openMenu(std::vector<Entry> entries, const std::optional<QRectF>& anchor, const QSizeF& window,
                                double radius) {
    if (entries.empty()) return;
    // The destructive rows form the lower group.
    std::stable_partition(entries.begin(), entries.end(), [](const Entry& e) { return !e.destructive; });
    const bool anyDestructive = std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.destructive; });
    const QRectF at = placeGalleryMenu({window, 0, 0, 0, anchor, int(entries.size()), anyDestructive});
    QVariantList rows;
    for (const Entry& e : entries) rows << QVariantMap{{"icon", e.icon}, {"label", e.label}, {"destructive", e.destructive}};
    menuEntries_ = std::move(entries);
    menu_ = QVariantMap{{"open", true},
                        {"x", at.x()},
                        {"y", at.y()},
                        {"width", at.width()},
                        {"height", at.height()},
                        {"hole", anchor ? QVariant(*anchor) : QVariant()},
                        {"radius", radius},
                        {"entries", rows}};
    Q_EMIT menuChanged();
}

void ProfileMediaTabs::chooseMenuEntry(int entry) {
    if (entry < 0 || entry >= int(menuEntries_.size())) return;
    // The sheet is gone before the action runs, so its dialog or page opens on a clean screen.
    const std::function<void()> action = menuEntries_[size_t(entry)].action;
    closeMenu();
    if (action) action();
}

void ProfileMediaTabs::closeMenu() {
    if (menu_.isEmpty()) return;
    menu_.clear();
    menuEntries_.clear();
    Q_EMIT menuChanged();
}

void ProfileMediaTabs::enterSelectMode(const QString& messageId) {
    selectionMode_ = true;
    selection_ = QStringList{messageId};
    Q_EMIT changed();
}

void ProfileMediaTabs::selectAll() {
    QStringList ids;
    for (const chat::Message& m : availableForTab(tab_)) ids << m.id;
    selectionMode_ = true;
    selection_ = ids;
    Q_EMIT changed();
}

void ProfileMediaTabs::clearSelection() {
    if (!selectionMode_ && selection_.isEmpty()) return;
    selectionMode_ = false;
    selection_.clear();
    Q_EMIT changed();
}

void ProfileMediaTabs::setBusy(bool busy) {
    busy_ = busy;
    Q_EMIT changed();
}

namespace {
// How the saves name a message's file; none for a message without a file or of another type.
std::optional<ChatMediaSaveHelper::SaveItem> saveItemOf(const chat::Message& m, const QString& path) {
    using Kind = ChatMediaSaveHelper::SaveItem::Kind;
    if (path.isEmpty()) return std::nullopt;
    if (m.type == QLatin1String("image")) return ChatMediaSaveHelper::SaveItem{Kind::image, path, m.createdAt, {}};
    if (m.type == QLatin1String("video")) return ChatMediaSaveHelper::SaveItem{Kind::video, path, m.createdAt, {}};
    if (m.type == QLatin1String("document"))
        return ChatMediaSaveHelper::SaveItem{Kind::document, path, m.createdAt,
                                             m.originalFilename.value_or(QStringLiteral("document"))};
    return std::nullopt;
}
}  // namespace

void ProfileMediaTabs::saveSelected() {
    core::start(QStringLiteral("profile media save"), [this] { return saveSelectedSteps(); });
}
void ProfileMediaTabs::deleteSelected() { core::start(deleteSelectedSteps(), QStringLiteral("profile media delete")); }

QCoro::Task<> ProfileMediaTabs::saveSelectedSteps() {
    const ScreenScope::Guard guard = screen_.guard();
    std::vector<chat::Message> items;
    for (const chat::Message& m : availableForTab(tab_))
        if (selection_.contains(m.id)) items.push_back(m);
    if (items.empty() || busy_) co_return;
    setBusy(true);
    std::vector<std::optional<ChatMediaSaveHelper::SaveItem>> plan;
    for (const chat::Message& m : items) plan.push_back(saveItemOf(m, resolved(m.mediaPath)));
    // The copies run on a worker: the dialog is drawn, counts on and can stop them; closing
    // the screen stops them too.
    saving_ = std::make_shared<std::atomic<bool>>(false);
    QPointer<DialogService> dialogs = host_.dialogs ? host_.dialogs() : nullptr;
    const int progress =
        dialogs ? dialogs->showCancellableProgress({QString(), QStringLiteral("Saving…"), {}, false, QStringLiteral("progress")},
                                                   [cancel = saving_] { *cancel = true; })
                : -1;
    auto counting = [dialogs, progress](int done, int total) {
        if (dialogs) dialogs->setProgressDetail(progress, QStringLiteral("%1 of %2").arg(done).arg(total));
    };
    auto copying = media_batch_save::run(std::move(plan), saving_, counting);
    const media_batch_save::Outcome outcome = co_await std::move(copying);
    for (const QString& error : outcome.errors) Logger::error(error);
    if (dialogs && progress >= 0) dialogs->closeProgress(progress);
    const int saved = outcome.saved, failed = outcome.failed;
    if (!guard.alive()) co_return;
    // A stopped save says so, with what it saved before it stopped.
    if (outcome.cancelled)
        snack(QStringLiteral("Save cancelled: saved %1 of %2").arg(saved).arg(int(items.size())),
              SnackBarHost::kDefaultDurationMs, int(SnackTone::Warning));
    else if (failed > 0)
        snack(QStringLiteral("Saved %1, failed %2").arg(saved).arg(failed), SnackBarHost::kDefaultDurationMs,
              int(SnackTone::Warning));
    else
        snack(QStringLiteral("Saved %1 %2").arg(saved).arg(saved == 1 ? QStringLiteral("item") : QStringLiteral("items")),
              SnackBarHost::kDefaultDurationMs, int(SnackTone::Success));
    setBusy(false);  // the selection stays, so the same items can still be deleted
}

QCoro::Task<> ProfileMediaTabs::deleteSelectedSteps() {
    const ScreenScope::Guard guard = screen_.guard();
    if (selection_.isEmpty() || busy_ || !host_.dialogs || !host_.dialogs()) co_return;
    const QStringList ids = selection_;
    const int n = int(ids.size());
    auto asking = host_.dialogs()->ask(
        {QStringLiteral("Delete messages"),
         QStringLiteral("Delete %1 %2 from this chat? This cannot be undone.")
             .arg(n)
             .arg(n == 1 ? QStringLiteral("message") : QStringLiteral("messages")),
         {QStringLiteral("Cancel"), QStringLiteral("Delete")}, true, {}, {}, QStringLiteral("Delete")});
    const std::optional<QString> answer = co_await std::move(asking);
    if (answer != QLatin1String("Delete") || !guard.alive()) co_return;
    setBusy(true);
    std::optional<QString> failure;
    for (const QString& id : ids) {
        try {
            auto deleting = services_.hardDelete(id);
            co_await std::move(deleting);
        } catch (...) {
            failure = core::currentExceptionText();
            break;  // what was deleted stays deleted
        }
        if (!guard.alive()) co_return;
    }
    if (!guard.alive()) co_return;
    if (failure) {
        snack(QStringLiteral("Failed to delete: ") + *failure, SnackBarHost::kDefaultDurationMs, int(SnackTone::Error));
    } else {
        auto reloading = reloadAll();
        co_await std::move(reloading);
        if (!guard.alive()) co_return;
        clearSelection();
        snack(QStringLiteral("Messages deleted"), 4000, int(SnackTone::Success));
    }
    setBusy(false);
}

QCoro::Task<> ProfileMediaTabs::deleteSingleMessage(QString messageId) {
    const ScreenScope::Guard guard = screen_.guard();
    if (!host_.dialogs || !host_.dialogs()) co_return;
    auto asking = host_.dialogs()->ask({QStringLiteral("Delete message"),
                                        QStringLiteral("Delete this message from the chat? This cannot be undone."),
                                        {QStringLiteral("Cancel"), QStringLiteral("Delete")}, true, {}, {},
                                        QStringLiteral("Delete")});
    const std::optional<QString> answer = co_await std::move(asking);
    if (answer != QLatin1String("Delete") || !guard.alive()) co_return;
    try {
        auto deleting = services_.hardDelete(messageId);
        co_await std::move(deleting);
    } catch (...) {
        if (guard.alive())
            snack(QStringLiteral("Failed to delete: ") + core::currentExceptionText(), SnackBarHost::kDefaultDurationMs,
                  int(SnackTone::Error));
        co_return;
    }
    if (!guard.alive()) co_return;
    auto reloading = reloadAll();
    co_await std::move(reloading);
    if (guard.alive()) snack(QStringLiteral("Message deleted"), 4000, int(SnackTone::Success));
}

QCoro::Task<> ProfileMediaTabs::handleDeleteMessageFromViewer(QString messageId) {
    const ScreenScope::Guard guard = screen_.guard();
    try {
        auto deleting = services_.hardDelete(messageId);
        co_await std::move(deleting);
    } catch (...) {
        if (guard.alive())
            snack(QStringLiteral("Failed to delete message: ") + core::currentExceptionText(),
                  SnackBarHost::kDefaultDurationMs, int(SnackTone::Error));
        co_return;
    }
    if (!guard.alive()) co_return;
    auto reloading = reloadAll();
    co_await std::move(reloading);
    if (guard.alive()) snack(QStringLiteral("Message deleted"), 4000, int(SnackTone::Success));
}

void ProfileMediaTabs::saveOne(const chat::Message& m) {
    if (m.mediaPath.value_or(QString()).isEmpty()) return;
    const QString path = resolved(m.mediaPath);
    if (path.isEmpty() || !services_.fileExists(path)) {
        snack(QStringLiteral("File is not yet downloaded"), 4000, int(SnackTone::Plain));
        return;
    }
    const ChatMediaSaveHelper::Ui ui{host_.dialogs ? host_.dialogs() : nullptr, host_.snackBars ? host_.snackBars() : nullptr};
    if (m.type == QLatin1String("image"))
        core::start(QStringLiteral("profile media save one"),
                    [&] { return ChatMediaSaveHelper::saveImage(ui, path, m.createdAt); });
    else if (m.type == QLatin1String("video"))
        core::start(QStringLiteral("profile media save one"),
                    [&] { return ChatMediaSaveHelper::saveVideo(ui, path, m.createdAt); });
    else if (m.type == QLatin1String("document"))
        core::start(QStringLiteral("profile media save one"), [&] {
            return ChatMediaSaveHelper::saveDocument(ui, path, m.originalFilename.value_or(QStringLiteral("document")));
        });
}

void ProfileMediaTabs::shareOne(const chat::Message& m) {
    if (m.mediaPath.value_or(QString()).isEmpty()) return;
    const QString path = resolved(m.mediaPath);
    if (path.isEmpty() || !services_.fileExists(path)) {
        snack(QStringLiteral("File is not yet downloaded"), 4000, int(SnackTone::Plain));
        return;
    }
    services_.shareFile(path);  // a failed share is ignored
}

void ProfileMediaTabs::snack(const QString& text, qint64 ms, int tone) {
    SnackBarHost* bars = host_.snackBars ? host_.snackBars() : nullptr;
    if (bars) bars->show(text, ms, SnackTone(tone));
}

}  // namespace velm::app
