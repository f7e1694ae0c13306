#pragma once

#include <QString>

namespace velm::app {

// The picture of a quoted message for a quote or the reply banner: an image, video,
// sticker or GIF with a path has one (a web address as it is, a stored file as its file
// URL, "missing" when that file is not there); any other type, or no path, has none ("").
QString replyThumbnailSource(const QString& type, const QString& path);

}  // namespace velm::app
