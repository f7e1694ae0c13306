/*
 * Turns content shared into the program into route arguments and opens the "send to" screen with
 * them. Launch content and later shares both enter through handleSharedFiles(), become a single
 * payload or a media batch, and go on to route(), which opens, keeps or drops them. handling_
 * stays set from the moment a share is accepted until its screen leaves the navigator, including
 * the time it is kept for home. A kept share opens when homeAvailable() is called, and shares
 * arriving before that are dropped.
 */
#include "velm_rodavuz/shell/share_routing.h"

#include "core/async.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/utils/logger.h"

#include <QFileInfo>
#include <QVariantList>

#include <algorithm>

namespace velm::app {

using platform::SharedMediaFile;
using platform::SharedMediaType;

namespace {

// An item with a blank path does not count as media, so a batch holds no entry without a path.
bool isMedia(const SharedMediaFile& f) {
    return !f.path.trimmed().isEmpty() && (f.type == SharedMediaType::image || f.type == SharedMediaType::video);
}

bool fileExistsAt(const QString& path) {
    try {
        return QFileInfo(path).isFile();
    } catch (...) {
        return false;
    }
}

}  // namespace

// The tests run in order of precedence: a contact card wins over everything, so even a link ending
// in ".vcf" is one. Next comes the check for an existing file, and what is left may be a text
// share.
SharedPayload sharedPayloadOf(const SharedMediaFile& item) {
    SharedPayload out;
    out.payload = item.path.trimmed();
    const QString mime = item.mimeType.value_or(QString()).toLower();
    out.contactCard = mime == QLatin1String("text/vcard") || mime == QLatin1String("text/x-vcard") ||
                      out.payload.toLower().endsWith(QLatin1String(".vcf"));
    const bool link = out.payload.startsWith(QLatin1String("http://")) || out.payload.startsWith(QLatin1String("https://"));
    const bool exists = !link && fileExistsAt(out.payload);
    // The payload "notes" of type text is a text share, but if it names an existing file it is
    // handed on as a file path.
    out.textShare = !out.contactCard && !exists &&
                    (link || item.type == SharedMediaType::text || item.type == SharedMediaType::url);
    if (out.contactCard) {
        out.mimeType = QStringLiteral("text/vcard");
    } else if (out.textShare) {
        out.mimeType = item.mimeType.value_or(QStringLiteral("text/plain"));
    } else if (item.type == SharedMediaType::image) {
        // A missing or empty type becomes image/jpeg; a video below gets video/mp4 whatever type
        // came with it.
        out.mimeType = item.mimeType && !item.mimeType->isEmpty() ? *item.mimeType : QStringLiteral("image/jpeg");
    } else if (item.type == SharedMediaType::video) {
        out.mimeType = QStringLiteral("video/mp4");
    } else {
        // This may stay unset, and the route arguments then carry no "mimeType" entry.
        out.mimeType = item.mimeType;
    }
    return out;
}

ShareRouting::ShareRouting(platform::ShareIntake& source, ShareRoutingHost host, QObject* parent)
    : QObject(parent), source_(source), host_(std::move(host)) {}

ShareRouting::~ShareRouting() { disconnect(closeWatch_); }

void ShareRouting::initShareIntentHandling() {
    Logger::info(QStringLiteral("📤 SHARE: Initializing share intent handling..."));
    try {
        // Connected before startStream(), so that nothing the stream delivers at once is missed.
        connect(&source_, &platform::ShareIntake::received, this, [this](const QList<SharedMediaFile>& files) {
            if (files.isEmpty()) return;
            Logger::info(QStringLiteral("📤 SHARE: Received ") + QString::number(files.size()) +
                         QStringLiteral(" shared file(s) while app running"));
            handleSharedFiles(files);
        });
        connect(&source_, &platform::ShareIntake::failed, this, [](const QString& error) {
            Logger::error(QStringLiteral("❌ SHARE: Error receiving shared files: ") + error);
        });
        source_.startStream();
        // This has its own try, so a failure to read the launch content leaves the stream of later
        // shares connected.
        try {
            const QList<SharedMediaFile> initial = source_.initialMedia();
            if (!initial.isEmpty()) {
                Logger::info(QStringLiteral("📤 SHARE: Received ") + QString::number(initial.size()) +
                             QStringLiteral(" shared file(s) from app launch"));
                handleSharedFiles(initial);
            }
            source_.reset();
        } catch (...) {
            Logger::error(QStringLiteral("❌ SHARE: Error getting initial media: ") + core::currentExceptionText());
        }
        Logger::info(QStringLiteral("✅ SHARE: Share intent handling initialized"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ SHARE: Failed to initialize share intent handling: ") + core::currentExceptionText());
        Logger::info(QStringLiteral("ℹ️ SHARE: Share functionality may not be available on this platform"));
    }
}

void ShareRouting::handleSharedFiles(const QList<SharedMediaFile>& files) {
    if (files.isEmpty()) return;
    if (handling_) {
        Logger::info(QStringLiteral("📤 SHARE: Already handling a share, ignoring duplicate"));
        return;
    }
    // Each path from here must end with the flag cleared or handed to a kept or open share;
    // otherwise all later shares would be ignored.
    handling_ = true;
    QList<SharedMediaFile> media;
    // Two pictures and a document give a batch of two, without the document. One picture and one
    // document give no batch, and the first item of the whole list is sent alone.
    std::copy_if(files.begin(), files.end(), std::back_inserter(media), isMedia);
    if (media.size() >= 2) {
        handleSharedMediaBatch(media);
        return;
    }
    const SharedMediaFile& first = files.front();
    const SharedPayload shared = sharedPayloadOf(first);
    if (shared.payload.isEmpty()) {
        Logger::info(QStringLiteral("📤 SHARE: Ignoring empty share payload"));
        handling_ = false;
        return;
    }
    // A text share's payload is the user's text: only a file's path is logged.
    Logger::info(shared.textShare ? QStringLiteral("📤 SHARE: Handling shared text (") + QString::number(shared.payload.size()) +
                                        QStringLiteral(" characters)")
                                  : QStringLiteral("📤 SHARE: Handling shared file: ") + shared.payload);
    Logger::info(QStringLiteral("📤 SHARE: File type enum: ") + platform::sharedMediaTypeName(first.type));
    Logger::info(QStringLiteral("📤 SHARE: MIME type: ") + shared.mimeType.value_or(QStringLiteral("null")) +
                 QStringLiteral(" (text/url share: ") + (shared.textShare ? QStringLiteral("true") : QStringLiteral("false")) +
                 QStringLiteral(")"));
    QVariantMap arguments;
    arguments.insert(shared.textShare ? QStringLiteral("sharedText") : QStringLiteral("sharedFilePath"), shared.payload);
    if (shared.mimeType) arguments.insert(QStringLiteral("mimeType"), *shared.mimeType);
    route(arguments);
}

void ShareRouting::handleSharedMediaBatch(const QList<SharedMediaFile>& media) {
    QVariantList items;
    // Of 45 selected files the first 30 are sent and the other 15 left out.
    for (const SharedMediaFile& f : media.mid(0, kMaxBatch))
        items << QVariantMap{{"path", f.path.trimmed()}, {"isImage", f.type == SharedMediaType::image}};
    Logger::info(QStringLiteral("📤 SHARE: Handling ") + QString::number(items.size()) +
                 QStringLiteral(" media file(s) (multi-select)"));
    route(QVariantMap{{"mediaItems", items}});
}

void ShareRouting::route(QVariantMap arguments) {
    // Both the function and the navigator it returns may be missing; the share is then dropped and
    // the next one may come in.
    if (!host_.navigator || !host_.navigator()) {
        handling_ = false;
        return;
    }
    // An empty homeShown counts as home being shown. handling_ stays true for a kept share, so a
    // later one cannot overwrite it.
    if (host_.homeShown && !host_.homeShown()) {
        Logger::info(QStringLiteral("📤 SHARE: Not signed in to home yet - the share opens once home shows"));
        kept_ = std::move(arguments);
        return;
    }
    open(arguments);
}

void ShareRouting::homeAvailable() {
    if (!kept_) return;
    const QVariantMap arguments = *kept_;
    // Emptied before opening, so that a repeated call does not open the same share twice.
    kept_.reset();
    if (!host_.navigator || !host_.navigator()) {
        handling_ = false;
        return;
    }
    Logger::info(QStringLiteral("📤 SHARE: Home shows - opening the share kept since start-up or sign-in"));
    open(arguments);
}

// Needs a navigator: both callers have checked it just before.
void ShareRouting::open(const QVariantMap& arguments) {
    Navigator* nav = host_.navigator();
    // No route satisfies the predicate, so the pop goes down to the first page and the screen
    // opens over it.
    nav->popUntil([](const Route&) { return false; });
    openHandle_ = nav->push(QString::fromLatin1(kRouteName), arguments);
    if (host_.raiseWindow) host_.raiseWindow();
    disconnect(closeWatch_);
    // Connected after the push, so the changes made by opening are not taken for a close. The
    // screen counts as closed when its handle is gone from the routes; a page pushed over it does
    // not end the share.
    closeWatch_ = connect(nav, &Navigator::changed, this, [this, nav]() {
        const auto& routes = nav->routes();
        if (std::any_of(routes.begin(), routes.end(), [this](const Route& r) { return r.handle == openHandle_; })) return;
        disconnect(closeWatch_);
        openHandle_ = 0;
        handling_ = false;
    });
}

}  // namespace velm::app
