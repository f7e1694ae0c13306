#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

namespace velm::bench {

// One line "KEY=value" of a running local backend's env file (scripts/devbackend start
// writes SUPABASE_URL and SUPABASE_ANON_KEY there); empty when it is not there.
inline QByteArray readDevbackendEnv(const QString& dir, const QByteArray& key) {
    QFile f(QDir(dir).filePath("env"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const auto& line : f.readAll().split('\n')) {
        if (line.startsWith(key + "=")) return line.mid(key.size() + 1).trimmed();
    }
    return {};
}

}  // namespace velm::bench
