#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

namespace velm::app {

// One avatar picture on a page of its own, large and zoomable: a local file or a network
// address; without one, the opener's placeholder letter (or nothing).
class AvatarFullScreenPage : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString heroTag READ heroTag CONSTANT)
    // Empty when there is no picture to load.
    Q_PROPERTY(QUrl imageUrl READ imageUrl CONSTANT)
    Q_PROPERTY(QString placeholderInitial READ placeholderInitial CONSTANT)

public:
    AvatarFullScreenPage(QString imageSource, QString title, QString heroTag, QString placeholderInitial = {},
                         QObject* parent = nullptr);

    // A path that begins with "/" or holds a drive (":\").
    static bool isLocalPath(const QString& text);

    QString title() const { return title_; }
    QString heroTag() const { return heroTag_; }
    QUrl imageUrl() const;
    QString placeholderInitial() const { return placeholderInitial_; }

private:
    QString source_;
    QString title_;
    QString heroTag_;
    QString placeholderInitial_;
};

}  // namespace velm::app
