#pragma once

#include <QString>

#include <map>
#include <optional>

namespace velm::app {

// The application's ".env" asset: KEY=VALUE lines; blank lines and lines starting with "#"
// are skipped, surrounding quotes of a value are dropped.
struct EnvFile {
    std::map<QString, QString> values;

    // A missing key gives an empty text.
    QString value(const QString& key) const;

    static EnvFile parse(const QByteArray& text);
    // None when the file cannot be read.
    static std::optional<EnvFile> load(const QString& path);
    // $VELM_ENV_FILE, else ".env" in the working folder.
    static QString defaultPath();
};

}  // namespace velm::app
