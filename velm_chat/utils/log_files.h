#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The names of the log files in the log folder, shared by the writer and the reader:
// "velm_app_logs." + label + ".txt" is a label's current file, "velm_app_logs." + label +
// ".1.txt" its rolled one.
namespace velm::chat::log_files {

QString currentPath(const QString& folder, const QString& label);
QString rolledPath(const QString& folder, const QString& label);

// Whether the name is one of the log files, the legacy "velm_app_logs.txt" included.
bool isLogFileName(const QString& name);

struct LabelledName {
    QString label;
    bool rolled = false;
};
// The label of a current or rolled file name; none for any other name.
std::optional<LabelledName> parseName(const QString& name);

// Plain files of the folder, links not followed. Throws std::runtime_error when the
// folder cannot be listed.
QStringList plainFiles(const QString& folder);

}  // namespace velm::chat::log_files
