/*
 * Saves files into a folder under names that are still free, without replacing what is there. The
 * savers choose a name pattern and a fill function, and writeFirstFreeNamed does the work: it
 * fills a ".part" file, then renames it. A mutex-guarded set and a ledger on disk record the parts
 * being written, so that the next save, or removeCopiesLeftUnfinished, can clear what a stopped
 * run left. Failures found here are thrown as std::runtime_error, and a cancelled copy as
 * SaveCancelled. The remaining functions pick extensions and names, and open the folder.
 */
#include "velm_rodavuz/services/saved_media_location.h"

#include "platform/app_folders.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace velm::app::SavedMediaLocation {

namespace {
// Bounds the search for a free name; when it is used up the save fails with "no free file name".
constexpr int kMaxAttempts = 10000;

// The ".part" files this program is writing, and the ledger that names them on disk until
// each is renamed or removed: what the ledger names and no save of this process writes was
// left by a program stopped during its copy, and is ours to remove. A ".part" file the
// ledger does not name is never touched.
std::mutex partsMutex;
// Read and changed only with partsMutex held, as is the ledger, so that the two agree.
QSet<QString>& partsUnderWay() {
    static QSet<QString> parts;
    return parts;
}

// One path per line. A ledger that is missing or cannot be opened reads as an empty list.
QStringList readLedger() {
    QFile file(unfinishedCopiesLedger());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void writeLedger(const QStringList& parts) {
    const QString path = unfinishedCopiesLedger();
    if (parts.isEmpty()) {
        QFile::remove(path);
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile puts the new content in place only at commit, so a stop in the middle of writing
    // leaves the previous ledger whole. If it cannot be opened, the old ledger stays and nothing
    // is reported.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write((parts.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    file.commit();
}

void removeStaleParts() {
    const std::lock_guard lock(partsMutex);
    const QStringList listed = readLedger();
    QStringList kept;
    for (const QString& part : listed) {
        if (partsUnderWay().contains(part)) {
            // Another save of this process is still writing this one, so both the file and its
            // entry stay.
            kept << part;
        } else if (part.endsWith(QStringLiteral(".part"))) {
            QFile::remove(part);
        }
    }
    // Entries without the ".part" ending are dropped from the list, but their files are not
    // deleted. An unchanged list is not written again.
    if (kept != listed) writeLedger(kept);
}

// The set and the ledger change under one lock; otherwise a removeStaleParts running between the
// two steps could take a part in use for a stale one.
void claimPart(const QString& part) {
    const std::lock_guard lock(partsMutex);
    partsUnderWay().insert(part);
    QStringList listed = readLedger();
    if (!listed.contains(part)) writeLedger(listed << part);
}

void releasePart(const QString& part) {
    const std::lock_guard lock(partsMutex);
    partsUnderWay().remove(part);
    QStringList listed = readLedger();
    if (listed.removeAll(part) > 0) writeLedger(listed);
}

// Fills the first free name's ".part" file, opened create-only so that two saves (or a file
// made meanwhile) never share one, and renames it to the name, which never replaces a file:
// a name taken meanwhile moves the copy on to the next.
// nameAt(0) is the first name tried, nameAt(1) the next, ...
QString writeFirstFreeNamed(const QString& folder, const std::function<QString(int)>& nameAt,
                            const std::function<bool(QFile&)>& fill) {
    const QDir dir(folder);
    removeStaleParts();
    // Stays empty until the content is complete. Once it is set, later rounds skip the filling and
    // only try to rename, so the fill function runs at most once.
    QString part;
    // Whatever way the save ends, its part is no longer under way.
    const auto released = qScopeGuard([&part] {
        if (!part.isEmpty()) releasePart(part);
    });
    for (int n = 0; n < kMaxAttempts; ++n) {
        const QString name = nameAt(n);
        const QString path = dir.filePath(name);
        if (QFileInfo::exists(path)) continue;
        if (part.isEmpty()) {
            QFile out(path + QStringLiteral(".part"));
            if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                // The create-only open failed because that ".part" file exists and belongs to
                // someone else, so the next name is tried. Any other reason, such as a folder that
                // cannot be written, ends the save.
                if (out.exists()) continue;
                throw std::runtime_error(out.errorString().toStdString());
            }
            // Listed once it is ours: a file of that name made by anyone else is never listed.
            claimPart(out.fileName());
            bool filled = false;
            try {
                filled = fill(out);
            } catch (...) {
                out.close();
                out.remove();
                // part is still empty here, so the guard above would not release this file.
                releasePart(out.fileName());
                throw;
            }
            if (!filled) {
                // Taken before close, which resets the file's error.
                const QString error = out.errorString();
                out.close();
                out.remove();
                releasePart(out.fileName());
                throw std::runtime_error(error.toStdString());
            }
            // Closed before the rename, so that buffered bytes are flushed and the final name
            // shows the whole content.
            out.close();
            part = out.fileName();
        }
        if (QFile::rename(part, path)) return name;
        // Tells a lost race from a real failure. If photo.jpg appeared meanwhile, the finished
        // photo.jpg.part is kept and renamed to photo_2.jpg in a later round; if the name is still
        // free, the rename itself failed and the copy is given up.
        if (!QFileInfo::exists(path)) {
            QFile::remove(part);
            throw std::runtime_error(("could not name the copy " + path).toStdString());
        }
    }
    if (!part.isEmpty()) QFile::remove(part);
    throw std::runtime_error("no free file name");
}

// Numbers from 2: photo.jpg, then photo_2.jpg for n = 1, photo_3.jpg for n = 2. Returns the bare
// name, without the folder.
QString writeFirstFree(const QString& folder, const QString& base, const QString& extension,
                       const std::function<bool(QFile&)>& fill) {
    return writeFirstFreeNamed(
        folder,
        [&](int n) { return base + (n == 0 ? QString() : QStringLiteral("_") + QString::number(n + 1)) + extension; },
        fill);
}

// The returned function keeps references to in and progress, so both must live until the save is
// over. It reads from the current position to the end and therefore serves for one fill.
std::function<bool(QFile&)> copier(QFile& in, const CopyProgress& progress) {
    return [&in, &progress](QFile& out) {
        const qint64 total = in.size();
        qint64 copied = 0;
        QByteArray chunk;
        // Chunks are 1 MiB, so a file of 2.5 MiB reports progress three times and an empty one not
        // at all.
        while (!(chunk = in.read(1 << 20)).isEmpty()) {
            if (out.write(chunk) != chunk.size()) return false;
            copied += chunk.size();
            // The exception passes through writeFirstFreeNamed, which deletes the part on its way
            // out.
            if (progress && !progress(copied, total)) throw SaveCancelled();
        }
        // An empty chunk means either the end or a failed read; only the error state tells them
        // apart.
        return in.error() == QFile::NoError;
    };
}

// The extension from the last dot of the name; a leading dot starts none.
QString extensionOf(const QString& name) {
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // "archive.tar.gz" gives ".gz"; ".profile" gives nothing, so that its base is the whole name.
    return dot <= 0 ? QString() : name.mid(dot);
}
QString baseOf(const QString& name) { return name.chopped(extensionOf(name).size()); }

// Cuts at both kinds of slash, whatever the platform. Without a slash cut is -1 and the whole name
// is returned; a name ending in a slash gives an empty one, which the callers replace.
QString lastComponent(const QString& name) {
    const int cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    return name.mid(cut + 1);
}
}  // namespace

QString unfinishedCopiesLedger() {
    return platform::AppFolders::instance().applicationSupport() + QStringLiteral("/saved_media_parts");
}

void removeCopiesLeftUnfinished() { removeStaleParts(); }

QString ensureDesktopVelmDownloadDirectory() {
    const QString folder = platform::AppFolders::instance().downloads() + QStringLiteral("/velm");
    // mkpath also succeeds when the folder is already there.
    if (!QDir().mkpath(folder)) throw std::runtime_error(("cannot make the folder " + folder).toStdString());
    return folder;
}

// Judges by the leading bytes alone. Content that matches no signature, empty content included, is
// given ".jpg".
QString sniffImageExtension(const QByteArray& b) {
    if (b.startsWith("\xFF\xD8\xFF")) return QStringLiteral(".jpg");
    if (b.startsWith("\x89PNG\r\n\x1A\n")) return QStringLiteral(".png");
    if (b.startsWith("GIF87a") || b.startsWith("GIF89a")) return QStringLiteral(".gif");
    // Bytes 4 to 7 hold a length, so the format name is looked for at byte 8; the check for 12
    // bytes covers that range.
    if (b.size() >= 12 && b.startsWith("RIFF") && b.mid(8, 4) == "WEBP") return QStringLiteral(".webp");
    if (b.startsWith("BM")) return QStringLiteral(".bmp");
    if (b.size() >= 12 && b.mid(4, 4) == "ftyp") {
        const QByteArray brand = b.mid(8, 4);
        if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") return QStringLiteral(".heic");
        if (brand == "avif") return QStringLiteral(".avif");
    }
    return QStringLiteral(".jpg");
}

QString writeNewFile(const QString& folder, const QString& base, const QString& extension, const QByteArray& bytes) {
    // A short write counts as a failure, so a truncated file does not get the final name.
    return writeFirstFree(folder, base, extension, [&bytes](QFile& out) { return out.write(bytes) == bytes.size(); });
}

QString copyToNewFile(const QString& folder, const QString& base, const QString& extension, const QString& source,
                      const CopyProgress& progress) {
    QFile in(source);
    // The source is opened first, so that an unreadable one fails before a part is created.
    if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error(in.errorString().toStdString());
    return writeFirstFree(folder, base, extension, copier(in, progress));
}

QString saveIntoDesktopVelmDownloads(const QString& source, const std::optional<QString>& preferredName,
                                     const std::optional<core::DateTime>& stampDate, const CopyProgress& progress) {
    if (!QFileInfo(source).isFile()) throw std::runtime_error(("Source file not found: " + source).toStdString());
    const QString folder = ensureDesktopVelmDownloadDirectory();
    const QString preferred = preferredName.value_or(QString()).trimmed();
    // A blank preferred name falls back to the source's own. Only the last component counts, so
    // the copy lands directly in the folder.
    QString name = lastComponent(preferred.isEmpty() ? QFileInfo(source).fileName() : preferred);
    if (name.isEmpty() || name == u"." || name == u"..") name = QStringLiteral("file");
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error(in.errorString().toStdString());
    const QString base = baseOf(name), extension = extensionOf(name);
    const QString saved = writeFirstFreeNamed(
        folder, [&](int n) { return n == 0 ? name : base + QLatin1Char('_') + QString::number(n) + extension; },
        copier(in, progress));
    const QString path = QDir(folder).filePath(saved);
    if (stampDate) {
        // The file is opened again because setFileTime needs an open file; ReadWrite leaves the
        // content as it is.
        QFile written(path);
        // A copy whose time cannot be set is still saved.
        if (written.open(QIODevice::ReadWrite)) written.setFileTime(stampDate->toQDateTime(), QFileDevice::FileModificationTime);
    }
    return path;
}

QString documentSaveName(const QString& fileName) {
    const QString name = lastComponent(fileName);
    // Trimming serves the test only; a usable name keeps its outer spaces.
    if (name.trimmed().isEmpty() || name == u"." || name == u"..") return QStringLiteral("document");
    return name;
}

QString saveDocumentIntoDesktopVelmDownloads(const QString& source, const QString& fileName,
                                             const CopyProgress& progress) {
    if (!QFileInfo(source).isFile()) throw std::runtime_error("Source file not found");
    const QString folder = ensureDesktopVelmDownloadDirectory();
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error(in.errorString().toStdString());
    // Each try builds on the name before it: report.pdf, report_1.pdf, report_1_2.pdf.
    QString name = documentSaveName(fileName);
    // The highest n already worked into name. The loop below advances it to n, so asking twice for
    // the same n does not add a second suffix.
    int last = -1;
    const QString saved = writeFirstFreeNamed(
        folder,
        [&](int n) {
            for (; last < n; ++last)
                if (last >= 0) name = baseOf(name) + QLatin1Char('_') + QString::number(last + 1) + extensionOf(name);
            return name;
        },
        copier(in, progress));
    return QDir(folder).filePath(saved);
}

void openDesktopVelmFolder(const std::optional<QString>& fallbackPath, FolderOpener opener) {
    if (!opener) opener = [](const QUrl& folder) { return QDesktopServices::openUrl(folder); };
    try {
        // An opener that returns false or throws leads to the fallback just as a folder that
        // cannot be made does.
        if (opener(QUrl::fromLocalFile(ensureDesktopVelmDownloadDirectory()))) return;
    } catch (...) {
        // The folder could not be made: the fallback's folder is tried.
    }
    if (!fallbackPath || fallbackPath->isEmpty()) return;
    const QFileInfo file(*fallbackPath);
    // The fallback may be a file that no longer exists; its parent folder is what gets opened,
    // provided that is still there.
    const QString folder = file.isDir() ? file.absoluteFilePath() : file.absolutePath();
    if (QFileInfo(folder).isDir()) opener(QUrl::fromLocalFile(folder));
}

// Uses the fields of t as they are, without a change of time zone. Zero padding, month 3 as "03",
// makes the order of the names follow the order of the times.
QString fileNameStamp(const core::DateTime& t) {
    auto two = [](int v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); };
    return QString::number(t.year()).rightJustified(4, QLatin1Char('0')) + QLatin1Char('-') + two(t.month()) +
           QLatin1Char('-') + two(t.day()) + QLatin1Char('_') + two(t.hour()) + QLatin1Char('-') + two(t.minute()) +
           QLatin1Char('-') + two(t.second());
}

namespace {
QString stampedName(const QString& prefix, const core::DateTime& timestamp) {
    // Converted first, so that the name shows local time whatever zone the timestamp came in.
    const core::DateTime t = timestamp.toLocal();
    auto two = [](int v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); };
    return prefix + QString::number(t.year()) + QLatin1Char('-') + two(t.month()) + QLatin1Char('-') + two(t.day()) +
           QLatin1Char('_') + two(t.hour()) + QLatin1Char('-') + two(t.minute()) + QLatin1Char('-') + two(t.second());
}
}  // namespace

// No extension is included, and two pictures of the same second get the same base name.
QString imageBaseName(const core::DateTime& timestamp) { return stampedName(QStringLiteral("velm_image_"), timestamp); }
QString voiceBaseName(const core::DateTime& timestamp) { return stampedName(QStringLiteral("velm_voice_"), timestamp); }

}  // namespace velm::app::SavedMediaLocation
