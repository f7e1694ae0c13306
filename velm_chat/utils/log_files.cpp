/*
 * Builds the names of the current and rolled log files from a label and takes them apart again, so
 * the writer and the reader agree on one scheme.
 */
#include "velm_chat/utils/log_files.h"

#include <QDir>

#include <stdexcept>

namespace velm::chat::log_files {

namespace {

const QString kFilePrefix = QStringLiteral("velm_app_logs");
const QString kLabelledPrefix = QStringLiteral("velm_app_logs.");
const QString kFileSuffix = QStringLiteral(".txt");
const QString kRolledSuffix = QStringLiteral(".1");

QString basePath(const QString& folder, const QString& label) {
    return folder + QLatin1Char('/') + kLabelledPrefix + label;
}

}  // namespace

QString currentPath(const QString& folder, const QString& label) { return basePath(folder, label) + kFileSuffix; }

QString rolledPath(const QString& folder, const QString& label) {
    return basePath(folder, label) + kRolledSuffix + kFileSuffix;
}

bool isLogFileName(const QString& name) { return name.startsWith(kFilePrefix) && name.endsWith(kFileSuffix); }

std::optional<LabelledName> parseName(const QString& name) {
    const qsizetype fixed = kLabelledPrefix.size() + kFileSuffix.size();
    // The size check matters because prefix and suffix can share a dot: "velm_app_logs.txt" passes
    // both tests, but its 17 characters are below the fixed 18 and it has no label.
    if (!name.startsWith(kLabelledPrefix) || !name.endsWith(kFileSuffix) || name.size() <= fixed) return std::nullopt;
    const QString label = name.mid(kLabelledPrefix.size(), name.size() - fixed);
    if (!label.endsWith(kRolledSuffix)) return LabelledName{label, false};
    // "main.1" becomes the rolled file of "main"; LogStore turns dots in labels into underscores,
    // so its own labels never end in ".1".
    const QString base = label.chopped(kRolledSuffix.size());
    if (base.isEmpty()) return std::nullopt;
    return LabelledName{base, true};
}

QStringList plainFiles(const QString& folder) {
    QDir dir(folder);
    // entryList gives an empty list for a missing folder, which would look like a folder without
    // logs.
    if (!dir.exists()) throw std::runtime_error("the log folder cannot be listed");
    return dir.entryList(QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Name);
}

}  // namespace velm::chat::log_files
