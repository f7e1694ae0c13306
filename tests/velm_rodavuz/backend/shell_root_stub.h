#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

namespace velm::test {

// The sign-in routing settled on home: what the root view's first page reads.
class HomeRouting : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString page READ page NOTIFY pageChanged)
    Q_PROPERTY(QString loadingText READ page NOTIFY pageChanged)
    Q_PROPERTY(QUrl screenSource READ screenSource NOTIFY pageChanged)
    Q_PROPERTY(QObject* screen READ screen NOTIFY pageChanged)
    Q_PROPERTY(QObject* pages READ pages CONSTANT)

public:
    HomeRouting(QObject* home, QObject* pages) : home_(home), pages_(pages) {}
    QString page() const { return QStringLiteral("home"); }
    QUrl screenSource() const { return QUrl(QStringLiteral("qrc:/velm/qml/shell/MainScreen.qml")); }
    QObject* screen() const { return home_; }
    QObject* pages() const { return pages_; }

Q_SIGNALS:
    void pageChanged();

private:
    QObject* home_;
    QObject* pages_;
};

// The root state as the root view reads it.
class ShellRoot : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* colors READ colors CONSTANT)
    Q_PROPERTY(QObject* authWrapper READ authWrapper CONSTANT)
    Q_PROPERTY(QObject* snackBars READ snackBars CONSTANT)
    Q_PROPERTY(QObject* dialogs READ dialogs CONSTANT)
    // Told the window's width, which the screens opened as dialogs go by.
    Q_PROPERTY(QObject* navigator READ navigator CONSTANT)
    // No call runs here: the frame's call bar stays hidden.
    Q_PROPERTY(QObject* callBanner READ callBanner CONSTANT)

public:
    ShellRoot(QObject* colors, QObject* routing, QObject* snacks, QObject* dialogs, QObject* navigator)
        : colors_(colors), routing_(routing), snacks_(snacks), dialogs_(dialogs), navigator_(navigator) {}
    QObject* colors() const { return colors_; }
    QObject* authWrapper() const { return routing_; }
    QObject* snackBars() const { return snacks_; }
    QObject* dialogs() const { return dialogs_; }
    QObject* navigator() const { return navigator_; }
    QObject* callBanner() const { return nullptr; }

private:
    QObject *colors_, *routing_, *snacks_, *dialogs_, *navigator_;
};

}  // namespace velm::test
