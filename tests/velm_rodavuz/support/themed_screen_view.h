#pragma once

#include "tests/velm_rodavuz/support/qml_rooms.h"
#include "velm_rodavuz/main/root_view.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace velm::test {

// A frame themed the way the root view themes the app, around body (QML lines of its own
// that may use `frame` and its `colors`).
inline QByteArray themedFrame(const QByteArray& body) {
    return "import QtQuick\n"
           "import QtQuick.Controls.Material\n"
           "Rectangle {\n"
           "    id: frame\n"
           "    required property QtObject colors\n"
           "    color: colors.background\n"
           "    Material.theme: colors.dark ? Material.Dark : Material.Light\n"
           "    Material.accent: colors.primary\n"
           "    Material.primary: colors.surface\n"
           "    Material.background: colors.background\n"
           "    Material.foreground: colors.onBackground\n" +
           body + "}\n";
}

// A screen's QML inside a frame themed the way the root view themes the app, its state
// handed on under the screen's own property name.
inline QByteArray themedScreenFrame(const QByteArray& screen, const QByteArray& stateProperty) {
    return themedFrame("    required property QtObject " + stateProperty + "\n"
                       "    " + screen + " {\n"
                       "        anchors.fill: parent\n"
                       "        " + stateProperty + ": frame." + stateProperty + "\n"
                       "        colors: frame.colors\n"
                       "    }\n");
}

// The button of a dialog's footer box that reads the text; none when it has no such button.
inline QQuickItem* dialogButton(QObject& dialog, const QString& text) {
    auto* box = dialog.property("footer").value<QQuickItem*>();
    if (!box) return nullptr;
    for (int i = 0; i < box->property("count").toInt(); ++i) {
        QQuickItem* item = nullptr;
        QMetaObject::invokeMethod(box, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
        if (item && item->property("text").toString() == text) return item;
    }
    return nullptr;
}

// The framed screen in a shown window of the given size; none when it did not build. The
// frame sees the types of every room of the QML folder.
inline std::unique_ptr<QObject> showThemedScreen(QQmlEngine& engine, QQuickWindow& window, const QByteArray& frame,
                                                 const QVariantMap& properties, QSize size) {
    QQmlComponent component(&engine);
    component.setData(qmlRoomImports() + frame,
                      QUrl(QStringLiteral("qrc") + app::qmlResourceFolder() + QStringLiteral("/Frame.qml")));
    // Sized before its bindings run, as the program's loaders size a screen they make.
    QVariantMap sized = properties;
    sized.insert(QStringLiteral("width"), size.width());
    sized.insert(QStringLiteral("height"), size.height());
    std::unique_ptr<QObject> object(component.createWithInitialProperties(sized));
    EXPECT_TRUE(object) << component.errorString().toStdString();
    if (!object) return object;
    auto* item = qobject_cast<QQuickItem*>(object.get());
    item->setParentItem(window.contentItem());
    window.resize(size);
    item->setSize(QSizeF(size));
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    return object;
}

// The window as drawn, written as <name>-light.png or <name>-dark.png into
// VELM_SCREENSHOT_DIR when that is set.
inline void saveScreenshot(QQuickWindow& window, const QString& name, bool dark) {
    const QImage image = window.grabWindow();
    ASSERT_FALSE(image.isNull());
    const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
    if (out.isEmpty()) return;
    QDir().mkpath(out);
    const QString file = QDir(out).filePath(name + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png")));
    EXPECT_TRUE(image.save(file)) << file.toStdString();
}

// A file of that many bytes that takes no room on the disk.
inline QString sparseFile(const QString& path, qint64 bytes) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_TRUE(file.resize(bytes));
    return path;
}

}  // namespace velm::test
