/*
 * Feeds the sticker panel from two live queries, one for the pack list and one for the grid of the
 * chosen tab. open() starts both on the recents tab, selectTab() and a finished import swap only
 * the grid, and close() drops both. Errors are kept as text beside the queries, and an error of
 * the pack list outranks the grid. Import and deletion run as coroutines that carry the number of
 * the opening they began in, and they leave the panel alone when it has since been closed or
 * opened again.
 */
#include "velm_rodavuz/screens/chat/composer/sticker_panel_view_model.h"

#include "core/async.h"
#include "velm_chat/services/media/sticker_service.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QVariantMap>

namespace velm::app {

namespace {

const QString kRecents = QString::fromLatin1(StickerPanelViewModel::kRecentsTab);
const QString kCustom = QString::fromLatin1(chat::StickerService::kCustomPackId);

// One sticker gives "Imported 1 sticker"; 0 and 2 both take the plural "s".
QString importedText(int count) {
    return QStringLiteral("Imported ") + QString::number(count) + QStringLiteral(" sticker") +
           (count == 1 ? QString() : QStringLiteral("s"));
}

}  // namespace

StickerPanelViewModel::StickerPanelViewModel(SendSticker send, SnackBarHost& snacks, DialogService* dialogs,
                                             QObject* parent)
    : QObject(parent), send_(std::move(send)), snacks_(&snacks), dialogs_(dialogs) {}

StickerPanelViewModel::~StickerPanelViewModel() = default;

QString StickerPanelViewModel::imageSource(const QString& path) {
    if (path.startsWith(QLatin1String("assets/"))) return QStringLiteral("qrc:/velm/") + path;
    return QUrl::fromLocalFile(path).toString();
}

void StickerPanelViewModel::open() {
    // close() leaves this number as it is and only an opening raises it. A dialog asked in opening
    // 3 and answered in opening 4 finds open_ true again, and the number alone tells the two
    // apart.
    ++opening_;
    open_ = true;
    selected_ = kRecents;
    packsError_.clear();
    // Dropped before the new watch, so that packs_ is null and not an old list if watchPacks()
    // throws.
    packs_.reset();
    try {
        packs_ = chat::StickerService::instance().watchPacks();
        connect(packs_.get(), &chat::LiveQueryBase::changed, this, &StickerPanelViewModel::changed);
        connect(packs_.get(), &chat::LiveQueryBase::failed, this, [this](const QString& error) {
            packsError_ = error;
            Q_EMIT changed();
        });
        // A failure from before the connections above reached no handler here; the query's stored
        // error makes up for it.
        if (packs_->lastError()) packsError_ = *packs_->lastError();
    } catch (...) {
        packsError_ = core::currentExceptionText();
    }
    // Runs after a failed watch too: it then leaves the grid unwatched but still emits the
    // changed() that open() itself does not.
    watchGrid();
}

void StickerPanelViewModel::close() {
    open_ = false;
    packs_.reset();
    grid_.reset();
    Q_EMIT changed();
}

void StickerPanelViewModel::watchGrid() {
    // The old grid and its error go first, so a failed watch cannot leave the last tab's stickers
    // under the new tab.
    grid_.reset();
    gridError_.clear();
    gridLoaded_ = false;
    // An error of the pack list takes the whole panel, so no grid is watched behind it.
    if (open_ && packsError_.isEmpty()) {
        try {
            auto& service = chat::StickerService::instance();
            // The recents key is not a pack id and needs its own query; other keys are passed on
            // as pack ids.
            grid_ = selected_ == kRecents ? service.watchRecentStickers() : service.watchStickersForPack(selected_);
            connect(grid_.get(), &chat::LiveQueryBase::changed, this, &StickerPanelViewModel::changed);
            connect(grid_.get(), &chat::LiveQueryBase::failed, this, [this](const QString& error) {
                gridError_ = error;
                Q_EMIT changed();
            });
            if (grid_->lastError()) gridError_ = *grid_->lastError();
            // Set last, so a throw on the way leaves the grid marked as not loaded.
            gridLoaded_ = true;
        } catch (...) {
            gridError_ = core::currentExceptionText();
        }
    }
    // Emitted on each path, also when nothing is watched, because open() and selectTab() rely on
    // it to announce their own changes.
    Q_EMIT changed();
}

QVariantList StickerPanelViewModel::tabs() const {
    QVariantList out;
    out << QVariantMap{{"key", kRecents}, {"name", QStringLiteral("Recent")}, {"trayIcon", QString()},
                       {"selected", selected_ == kRecents}};
    // The recents tab is already in the list, so the tray has one entry even while the packs are
    // missing or failed.
    if (!packs_ || !packsError_.isEmpty()) return out;
    for (const chat::StickerPack& pack : packs_->value())
        out << QVariantMap{{"key", pack.id},
                           {"name", pack.name},
                           {"trayIcon", pack.trayIconPath ? imageSource(*pack.trayIconPath) : QString()},
                           {"selected", selected_ == pack.id}};
    return out;
}

QString StickerPanelViewModel::packsState() const {
    // Tested before the pointer: a watch that threw leaves packs_ null and would otherwise read as
    // "loading".
    if (!packsError_.isEmpty()) return QStringLiteral("error");
    return packs_ ? QStringLiteral("ready") : QStringLiteral("loading");
}

QString StickerPanelViewModel::gridState() const {
    if (!gridError_.isEmpty()) return QStringLiteral("error");
    if (!grid_ || !gridLoaded_) return QStringLiteral("loading");
    return grid_->value().empty() ? QStringLiteral("empty") : QStringLiteral("ready");
}

QString StickerPanelViewModel::notice() const {
    // Same precedence as the state texts: pack list error, then grid error, then the empty hint.
    // Loading and ready give an empty string.
    if (!packsError_.isEmpty()) return QStringLiteral("Could not load stickers: ") + packsError_;
    const bool recents = selected_ == kRecents;
    if (!gridError_.isEmpty())
        return (recents ? QStringLiteral("Could not load recents: ") : QStringLiteral("Could not load stickers: ")) +
               gridError_;
    if (gridState() == QLatin1String("empty"))
        return recents ? QStringLiteral("Stickers you send will appear here.") : QStringLiteral("No stickers in this pack yet.");
    return QString();
}

QVariantList StickerPanelViewModel::stickers() const {
    QVariantList out;
    // After an error the grid may still hold earlier values; they are held back so that the list
    // agrees with the "error" state.
    if (!grid_ || !gridError_.isEmpty()) return out;
    for (const chat::Sticker& s : grid_->value())
        out << QVariantMap{{"id", s.id}, {"source", imageSource(s.filePath)}, {"custom", s.packId == kCustom}};
    return out;
}

void StickerPanelViewModel::selectTab(const QString& key) {
    // Choosing the current tab again keeps its running query.
    if (!open_ || key == selected_) return;
    selected_ = key;
    watchGrid();
}

void StickerPanelViewModel::tap(int index) {
    // The index comes from the drawn grid, which may be older than the live list, so it is checked
    // against the list as it is now: with 3 stickers, index 3 is refused.
    if (!grid_ || index < 0 || index >= int(grid_->value().size())) return;
    const chat::Sticker& s = grid_->value()[size_t(index)];
    if (send_) send_(s.id, s.filePath);
}

void StickerPanelViewModel::longPress(int index) {
    if (!grid_ || index < 0 || index >= int(grid_->value().size())) return;
    // A copy, because the grid can change or be dropped while the dialog is open.
    const chat::Sticker s = grid_->value()[size_t(index)];
    if (s.packId != kCustom) return;
    core::start(deleteSteps(this, s, opening_), QStringLiteral("sticker delete"));
}

QCoro::Task<> StickerPanelViewModel::deleteSteps(QPointer<StickerPanelViewModel> self, chat::Sticker sticker,
                                                 int opening) {
    if (!self || !self->dialogs_) co_return;
    DialogRequest request;
    request.title = QStringLiteral("Delete sticker?");
    request.message = QStringLiteral("This sticker will be removed from your library.");
    request.actions = QStringList{QStringLiteral("Cancel"), QStringLiteral("Delete")};
    auto asking = self->dialogs_->ask(std::move(request));
    const std::optional<QString> answer = co_await std::move(asking);
    // A dialog that ends without an answer holds no value and so differs from "Delete", just as
    // "Cancel" does.
    if (!self || !self->open_ || self->opening_ != opening || answer != QStringLiteral("Delete")) co_return;
    try {
        auto deleting = chat::StickerService::instance().deleteCustomSticker(sticker.id);
        co_await std::move(deleting);
    } catch (...) {
        // Only a failure is reported. The panel and the snack bar may both have gone during the
        // wait, hence the two checks.
        if (self && self->snacks_) self->snacks_->show(QStringLiteral("Could not delete sticker: ") + core::currentExceptionText());
    }
}

void StickerPanelViewModel::importFiles(const QList<QUrl>& files) {
    QStringList paths;
    for (const QUrl& url : files) {
        // An address that is not a local file gives an empty path and is left out; when no path
        // remains, no import starts.
        const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
        if (!path.isEmpty()) paths << path;
    }
    if (paths.isEmpty() || !open_) return;
    core::start(importSteps(this, paths, opening_), QStringLiteral("sticker import"));
}

QCoro::Task<> StickerPanelViewModel::importSteps(QPointer<StickerPanelViewModel> self, QStringList paths, int opening) {
    QString failure;
    int count = 0;
    try {
        auto importing = chat::StickerService::instance().importStickerFiles(std::move(paths));
        count = co_await std::move(importing);
    } catch (...) {
        failure = core::currentExceptionText();
    }
    // Closing the panel does not stop the import itself, only the message and the change of tab
    // that follow it.
    if (!self || !self->open_ || self->opening_ != opening) co_return;
    if (self->snacks_)
        self->snacks_->show(failure.isEmpty() ? importedText(count) : QStringLiteral("Import failed: ") + failure);
    if (!failure.isEmpty()) co_return;
    // Set directly and not through selectTab(), which would return early when the user's own pack
    // is already the chosen tab and so would not watch it anew.
    self->selected_ = kCustom;
    self->watchGrid();
}

}  // namespace velm::app
