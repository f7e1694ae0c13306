#pragma once

#include <QUrl>

namespace velm::app {

// The application's root view, in the library's resources.
inline QUrl rootViewUrl() { return QUrl(QStringLiteral("qrc:/velm/qml/shell/RootView.qml")); }
// The folder of the library's QML files (tests load each of them).
inline QString qmlResourceFolder() { return QStringLiteral(":/velm/qml"); }

}  // namespace velm::app
