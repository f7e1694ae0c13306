#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

namespace velm::app {

// A picture on the clipboard: the PNG bytes it offers as they are, else the picture the
// platform decoded, to be encoded on a worker.
struct ClipboardPicture {
    QByteArray png;
    QImage image;
    bool empty() const { return png.isEmpty() && image.isNull(); }
};

// What the clipboard holds now; empty when it holds no picture. Reads on the window's thread.
ClipboardPicture readClipboardPicture();
// Writes the picture to path, readable by its owner alone; throws with the reason on failure.
// For a worker.
void writeClipboardPicture(const ClipboardPicture& picture, const QString& path);
// "pasted_" + milliseconds + ".png" in folder.
QString pastedPicturePath(const QString& folder, qint64 epochMs);

}  // namespace velm::app
