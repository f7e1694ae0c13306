#pragma once

#include <QString>

namespace velm::app {

// The file name a received attachment is saved under: the last component of its name
// (split on "/" and "\"), or "attachment" when that is empty, "." or "..", or holds a
// control character. Never a path.
QString safeAttachmentFileName(const QString& name);

// A path in dir for name (made safe as above) that no file holds yet: name, then
// "base (1).ext", "base (2).ext", ... An existing file is never chosen.
QString uniqueDownloadPath(const QString& dir, const QString& name);

}  // namespace velm::app
