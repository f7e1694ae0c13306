#include "velm_rodavuz/services/file_share.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

namespace velm::app::FileShare {

bool shareFile(const QString& path) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard || !QFileInfo(path).isFile()) return false;
    const QUrl url = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    auto* data = new QMimeData;
    data->setUrls({url});
    // File managers paste this as a copy of the file.
    data->setData(QStringLiteral("x-special/gnome-copied-files"), "copy\n" + url.toEncoded());
    data->setText(url.toLocalFile());
    clipboard->setMimeData(data);
    return true;
}

bool shareText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    clipboard->setText(text);
    return true;
}

}  // namespace velm::app::FileShare
