#include "velm_rodavuz/school/school_attachment_names.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace velm::app {

namespace {
// A dangling link counts as taken too: writing through it would land elsewhere.
bool nameTaken(const QString& path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); }

// Format characters (a right-to-left override) and line separators disguise a name as well.
bool hasControlCharacter(const QString& name) {
    return std::any_of(name.begin(), name.end(), [](QChar c) {
        return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
               c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
    });
}
}  // namespace

QString safeAttachmentFileName(const QString& name) {
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QString last = name.split(separators).constLast();
    if (last.trimmed().isEmpty() || last == QLatin1String(".") || last == QLatin1String("..") ||
        hasControlCharacter(last))
        return QStringLiteral("attachment");
    return last;
}

QString uniqueDownloadPath(const QString& dir, const QString& name) {
    const QString safe = safeAttachmentFileName(name);
    const QDir folder(dir);
    QString candidate = folder.filePath(safe);
    if (!nameTaken(candidate)) return candidate;
    // The extension is what follows the last dot, unless the dot begins the name.
    const int dot = safe.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? safe.left(dot) : safe;
    const QString extension = dot > 0 ? safe.mid(dot) : QString();
    for (int n = 1;; ++n) {
        candidate = folder.filePath(base + QLatin1Char('_') + QString::number(n) + extension);
        if (!nameTaken(candidate)) return candidate;
    }
}

}  // namespace velm::app
