#pragma once

#include <QString>

namespace velm::chat {

// A picture's type by its content (a renamed file keeps its true type), then its suffix;
// "image/jpeg" when neither names a picture. A PNG or GIF sent as it was picked stays one.
QString imageMimeTypeOf(const QString& path);

}  // namespace velm::chat
