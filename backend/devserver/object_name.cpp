#include "backend/devserver/object_name.h"

#include <QRegularExpression>
#include <QStringList>

namespace velm::devserver {

bool isBucketId(const QString& id) {
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9_-]{1,63}$"));
    return shape.match(id).hasMatch();
}

bool isObjectName(const QString& name) {
    if (name.isEmpty() || name.toUtf8().size() > 1024) return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('\\')) return false;
    }
    if (!name.isValidUtf16()) return false;
    for (const QString& segment : name.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) return false;
    }
    return true;
}

}  // namespace velm::devserver
