#pragma once

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

namespace velm::test {

// Stands in for the desktop's opener of one URL scheme while it lives, and keeps what it
// was asked to open.
class UrlOpenRecorder final : public QObject {
    Q_OBJECT

public:
    explicit UrlOpenRecorder(QString scheme = QStringLiteral("https")) : scheme_(std::move(scheme)) {
        QDesktopServices::setUrlHandler(scheme_, this, "open");
    }
    ~UrlOpenRecorder() override { QDesktopServices::unsetUrlHandler(scheme_); }

    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl& url) { opened << url; }

private:
    QString scheme_;
};

}  // namespace velm::test
