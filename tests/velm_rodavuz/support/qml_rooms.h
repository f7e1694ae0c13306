#pragma once

#include "velm_rodavuz/main/root_view.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QStringList>

namespace velm::test {

// Every QML file of the application by its path under the QML folder ("chat/ChatScreen.qml"),
// sorted.
inline QStringList qmlFiles() {
    const QString folder = app::qmlResourceFolder();
    QStringList files;
    QDirIterator it(folder, {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next().mid(folder.size() + 1);
    files.sort();
    return files;
}

// An import of each room of the QML folder, for a test's own QML that names types of
// several rooms.
inline QByteArray qmlRoomImports() {
    QByteArray imports;
    for (const QString& room : QDir(app::qmlResourceFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        imports += "import \"qrc" + app::qmlResourceFolder().toUtf8() + '/' + room.toUtf8() + "\"\n";
    return imports;
}

}  // namespace velm::test
