#include "velm_rodavuz/main/env_file.h"

#include <QFile>

namespace velm::app {

QString EnvFile::value(const QString& key) const {
    auto it = values.find(key);
    return it == values.end() ? QString() : it->second;
}

EnvFile EnvFile::parse(const QByteArray& text) {
    EnvFile env;
    for (const QByteArray& raw : text.split('\n')) {
        QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0) continue;
        QString key = line.left(eq).trimmed();
        QString value = line.mid(eq + 1).trimmed();
        if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) &&
            value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        env.values[key] = value;
    }
    return env;
}

std::optional<EnvFile> EnvFile::load(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return parse(file.readAll());
}

QString EnvFile::defaultPath() {
    QString path = qEnvironmentVariable("VELM_ENV_FILE");
    return path.isEmpty() ? QStringLiteral(".env") : path;
}

}  // namespace velm::app
