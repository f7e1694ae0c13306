/*
 * Reading takes either the clipboard's PNG bytes or its decoded image into a plain value, and
 * writing turns that value into a file, encoding only when there are no PNG bytes. The two halves
 * share nothing but that value, so encoding and disk work can run away from the thread that read
 * the clipboard.
 */
#include "velm_rodavuz/screens/chat/composer/clipboard_picture.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>

#include <stdexcept>

namespace velm::app {

ClipboardPicture readClipboardPicture() {
    ClipboardPicture picture;
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard ? clipboard->mimeData() : nullptr;
    if (!data) return picture;
    if (data->hasFormat(QStringLiteral("image/png"))) picture.png = data->data(QStringLiteral("image/png"));
    // The decoded image is fetched only when the PNG entry is absent or empty, so at most one of
    // the two fields is filled.
    if (picture.png.isEmpty() && data->hasImage()) picture.image = qvariant_cast<QImage>(data->imageData());
    return picture;
}

void writeClipboardPicture(const ClipboardPicture& picture, const QString& path) {
    QByteArray bytes = picture.png;
    if (bytes.isEmpty()) {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (picture.image.isNull() || !picture.image.save(&buffer, "PNG"))
            throw std::runtime_error("the picture could not be encoded");
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error(file.errorString().toStdString());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        // The reason is copied before close and remove, which can reset the error string; removing
        // the file keeps a truncated PNG from staying behind.
        const std::string reason = file.errorString().toStdString();
        file.close();
        file.remove();
        throw std::runtime_error(reason);
    }
}

QString pastedPicturePath(const QString& folder, qint64 epochMs) {
    return QDir(folder).filePath(QStringLiteral("pasted_") + QString::number(epochMs) + QStringLiteral(".png"));
}

}  // namespace velm::app
