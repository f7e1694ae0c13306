#include "velm_rodavuz/school/school_attachment_names.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <stdexcept>

namespace velm::app {

namespace {
constexpr int kMaxNameAttempts = 10000;
const QString kFallbackAttachmentName = QStringLiteral("attachment");

bool nameHasControlCharacter(const QString& name) {
    return std::any_of(name.begin(), name.end(), [](QChar c) {
        return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
               c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
    });
}
}  // namespace

QString safeAttachmentFileName(const QString& name) {
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    const QString last = name.mid(cut + 1);
    if (last.trimmed().isEmpty() || last == QLatin1String(".") || last == QLatin1String("..") ||
        nameHasControlCharacter(last))
        return kFallbackAttachmentName;
    return last;
}

QString uniqueDownloadPath(const QString& dir, const QString& name) {
    const QString safe = safeAttachmentFileName(name);
    // A leading dot starts no extension (".profile" stays whole).
    const qsizetype dot = safe.lastIndexOf(QLatin1Char('.'));
    const QString base = dot <= 0 ? safe : safe.left(dot);
    const QString extension = dot <= 0 ? QString() : safe.mid(dot);
    const QDir folder(dir);
    for (int n = 0; n < kMaxNameAttempts; ++n) {
        const QString candidate =
            n == 0 ? safe : base + QStringLiteral(" (") + QString::number(n) + QStringLiteral(")") + extension;
        const QString path = folder.filePath(candidate);
        // A dangling link counts as taken: writing through it would land elsewhere.
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) return path;
    }
    throw std::runtime_error("no free file name");
}

}  // namespace velm::app
