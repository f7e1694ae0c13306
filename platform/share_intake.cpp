/*
 * Turns command-line arguments into shared items and sorts each into link, text or file by
 * inspecting it. shareArguments makes file paths absolute while the working folder is known,
 * because classify later takes only absolute paths for files. ShareIntake keeps its launch items
 * raw and classifies them when asked: until startStream, deliver adds to the items initialMedia
 * reads, and afterwards it emits received or failed.
 */
#include "platform/share_intake.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrl>

namespace velm::platform {

QString sharedMediaTypeName(SharedMediaType type) {
    switch (type) {
    case SharedMediaType::image: return QStringLiteral("image");
    case SharedMediaType::video: return QStringLiteral("video");
    case SharedMediaType::text: return QStringLiteral("text");
    case SharedMediaType::file: return QStringLiteral("file");
    case SharedMediaType::url: return QStringLiteral("url");
    }
    return {};
}

namespace share_intake {

namespace {

constexpr char kShareOption[] = "--share";

bool isLink(const QString& text) {
    return text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// A "file://" URL's path, or the text made absolute when it names something that exists.
std::optional<QString> filePathOf(const QString& text, const QString& workingFolder) {
    if (text.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        const QUrl url(text);
        if (url.isLocalFile()) return url.toLocalFile();
        return std::nullopt;
    }
    if (text.isEmpty() || isLink(text)) return std::nullopt;
    if (QDir::isAbsolutePath(text)) return text;
    // A relative name counts as a path only if it exists under the working folder; otherwise the
    // caller keeps it as text.
    const QFileInfo info(QDir(workingFolder), text);
    if (!info.exists()) return std::nullopt;
    return info.absoluteFilePath();
}

void refuse(const QString& item, const char* why) {
    qWarning().noquote() << "SHARE: refused shared item" << item.left(200) << "-" << why;
}

}  // namespace

QStringList shareArguments(const QStringList& arguments, const QString& workingFolder) {
    QStringList raw;
    const QString option = QString::fromLatin1(kShareOption);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == option) {
            // The next argument is taken whatever it looks like, even with a leading dash, and
            // skipped by the loop. A trailing option without a value adds nothing.
            if (i + 1 < arguments.size()) raw << arguments[++i];
        } else if (argument.startsWith(option + QLatin1Char('='))) {
            // Skips the option and its equals sign: 7 + 1 characters, so "--share=a.txt" gives
            // "a.txt".
            raw << argument.mid(option.size() + 1);
        } else if (!argument.startsWith(QLatin1Char('-'))) {
            // A plain argument counts only as a file: it may be an option's value.
            const std::optional<QString> path = filePathOf(argument, workingFolder);
            if (path && QFileInfo(*path).isFile()) raw << *path;
        }
    }
    QStringList out;
    for (const QString& item : raw) {
        if (out.size() >= kMaxItems) {
            qWarning().noquote() << "SHARE: more than" << kMaxItems << "shared items; the rest are left out";
            break;
        }
        // Links and words that name no existing file have no path here and pass through unchanged.
        out << filePathOf(item, workingFolder).value_or(item);
    }
    return out;
}

std::optional<SharedMediaFile> classify(const QString& item) {
    // The limit counts UTF-8 bytes, not characters: 40000 letters of two bytes each make 80000 and
    // are refused, while exactly 65536 bytes pass.
    if (item.toUtf8().size() > kMaxTextBytes) {
        refuse(item, "it is longer than the limit");
        return std::nullopt;
    }
    if (isLink(item)) return SharedMediaFile{item, SharedMediaType::url, std::nullopt};
    // Only an absolute path names a file: a relative one was made absolute by the start
    // that handed it over, so here it is text.
    if (!QDir::isAbsolutePath(item)) return SharedMediaFile{item, SharedMediaType::text, std::nullopt};
    if (QFile::encodeName(item).size() > kMaxPathBytes) {
        refuse(item, "the path is too long");
        return std::nullopt;
    }
    const QFileInfo info(item);
    if (!info.exists()) {
        refuse(item, "no such file");
        return std::nullopt;
    }
    // Folders, devices, pipes and sockets are never read.
    if (!info.isFile()) {
        refuse(item, "not a regular file");
        return std::nullopt;
    }
    // Opened only to learn whether this process may read it; the file closes when probe goes out
    // of scope.
    QFile probe(item);
    if (!probe.open(QIODevice::ReadOnly)) {
        refuse(item, "the file cannot be read");
        return std::nullopt;
    }
    const QString path = info.absoluteFilePath();
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchDefault);
    const QString name = mime.isValid() ? mime.name() : QStringLiteral("application/octet-stream");
    SharedMediaType type = SharedMediaType::file;
    if (name.startsWith(QLatin1String("image/"))) type = SharedMediaType::image;
    else if (name.startsWith(QLatin1String("video/"))) type = SharedMediaType::video;
    return SharedMediaFile{path, type, name};
}

QList<SharedMediaFile> classifyAll(const QStringList& items) {
    QList<SharedMediaFile> out;
    // The cut comes before classification, so refused items use up places too: of 150 items, the
    // last 50 are not looked at even if earlier ones are refused.
    for (const QString& item : items.mid(0, kMaxItems))
        if (std::optional<SharedMediaFile> file = classify(item)) out << *file;
    return out;
}

}  // namespace share_intake

ShareIntake::ShareIntake(QStringList launchItems, QObject* parent)
    : QObject(parent), launchItems_(std::move(launchItems)) {}

// Files are checked anew on each call, so one deleted since the start is refused here.
QList<SharedMediaFile> ShareIntake::initialMedia() const { return share_intake::classifyAll(launchItems_); }

void ShareIntake::reset() { launchItems_.clear(); }

void ShareIntake::startStream() { streaming_ = true; }

void ShareIntake::deliver(const QStringList& items) {
    if (!streaming_) {
        // Earlier items win at the limit: 95 waiting and 10 new ones keep the first 5 of the new.
        launchItems_ = (launchItems_ + items).mid(0, share_intake::kMaxItems);
        return;
    }
    const QList<SharedMediaFile> files = share_intake::classifyAll(items);
    // One accepted item is enough for received, which then carries just the accepted ones. An
    // empty hand-over is no failure and emits received with an empty list.
    if (!items.isEmpty() && files.isEmpty()) {
        Q_EMIT failed(QStringLiteral("none of the ") + QString::number(items.size()) +
                      QStringLiteral(" shared item(s) could be read"));
        return;
    }
    Q_EMIT received(files);
}

}  // namespace velm::platform
