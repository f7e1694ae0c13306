/*
 * Decides which local file a full-screen avatar page shows. A local source is shown directly; for
 * a web address, start() calls the load function given at construction, and showFetched() records
 * the file or the failure and emits changed(). The view reads the outcome through imageUrl(),
 * which yields file URLs or nothing. The page may close during a fetch, so the waiting coroutine
 * holds only a QPointer to it.
 */
#include "velm_rodavuz/screens/media/avatar_full_screen_page.h"

#include "core/async.h"
#include "velm_rodavuz/widgets/group_avatar_loader.h"

#include <QPointer>

namespace velm::app {

namespace {

// One of the loader's reads (a person's picture, a group's) for the owner's id.
using LoaderRead = QCoro::Task<std::optional<QString>> (GroupAvatarLoader::*)(QString owner, QString address);

// All arguments are taken by value: the coroutine's own share in the loader keeps it alive until
// the read has finished, even if the page and its load function are gone.
QCoro::Task<std::optional<QString>> fetchThrough(std::shared_ptr<GroupAvatarLoader> loader, LoaderRead read,
                                                 QString owner, QString address) {
    std::optional<QString> none;
    if (!loader) co_return none;
    // The member pointer selects the read, so one coroutine serves both people's and groups'
    // pictures.
    auto loading = ((*loader).*read)(owner, address);
    std::optional<QString> path = co_await std::move(loading);
    co_return path;
}

}  // namespace

AvatarFullScreenPage::AvatarFullScreenPage(QString imageSource, QString title, QString heroTag,
                                           QString placeholderInitial, Load load, QObject* parent)
    : QObject(parent),
      source_(imageSource.trimmed()),
      title_(std::move(title)),
      heroTag_(std::move(heroTag)),
      placeholderInitial_(std::move(placeholderInitial)),
      load_(std::move(load)) {}

AvatarFullScreenPage::Load AvatarFullScreenPage::personsPicture(std::shared_ptr<GroupAvatarLoader> loader,
                                                                QString userId) {
    return [loader, userId](QString address) {
        return fetchThrough(loader, &GroupAvatarLoader::getUserAvatarPath, userId, std::move(address));
    };
}

AvatarFullScreenPage::Load AvatarFullScreenPage::groupsPicture(std::shared_ptr<GroupAvatarLoader> loader,
                                                               QString conversationId) {
    return [loader, conversationId](QString address) {
        return fetchThrough(loader, &GroupAvatarLoader::getGroupAvatarPath, conversationId, std::move(address));
    };
}

bool AvatarFullScreenPage::isLocalPath(const QString& text) {
    return text.startsWith(QLatin1Char('/')) || text.contains(QLatin1String(":\\"));
}

QUrl AvatarFullScreenPage::networkAddress() const {
    if (source_.isEmpty() || isLocalPath(source_)) return {};
    const QUrl url(source_);
    // Only web addresses are fetched: any other scheme would read elsewhere.
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) return {};
    return url;
}

void AvatarFullScreenPage::start() {
    const QUrl address = networkAddress();
    if (address.isEmpty()) return;
    // With no way to fetch, the page goes straight to the failed state instead of waiting for a
    // picture that cannot come.
    if (!load_) {
        showFetched(std::nullopt);
        return;
    }
    auto loading = load_(address.toString());
    core::start(showWhenFetched(QPointer<AvatarFullScreenPage>(this), std::move(loading)),
                QStringLiteral("full-screen avatar fetch"));
}

QCoro::Task<> AvatarFullScreenPage::showWhenFetched(QPointer<AvatarFullScreenPage> self,
                                                    QCoro::Task<std::optional<QString>> loading) {
    // Stays empty if the load throws, so an exception ends the same way as a refused picture.
    std::optional<QString> path;
    try {
        path = co_await std::move(loading);
    } catch (...) {
    }
    if (self) self->showFetched(std::move(path));
}

void AvatarFullScreenPage::showFetched(std::optional<QString> path) {
    // Only a local path is accepted. If the load function answers with anything else, that counts
    // as a failure and never reaches the view. Afterwards either fetched_ is set or failed_ is
    // true, never both.
    fetched_ = path && isLocalPath(*path) ? path : std::nullopt;
    failed_ = !fetched_;
    Q_EMIT changed();
}

QUrl AvatarFullScreenPage::imageUrl() const {
    if (source_.isEmpty()) return {};
    if (isLocalPath(source_)) return QUrl::fromLocalFile(source_);
    // Empty while the fetch runs and after it fails; failed() tells the two apart.
    return fetched_ ? QUrl::fromLocalFile(*fetched_) : QUrl();
}

}  // namespace velm::app
