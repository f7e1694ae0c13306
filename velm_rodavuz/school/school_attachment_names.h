#pragma once

#include <QString>

namespace velm::app {

// The file name an attachment is saved under: the last part of its name split on "/" and
// "\", or "attachment" when that is empty, "." or "..", or holds a control character, so
// that a name from the server can never leave the folder it is saved into.
QString safeAttachmentFileName(const QString& name);

// The path in dir for name (made safe) that no file holds yet: report.pdf, then
// report_1.pdf, report_2.pdf, ... An existing file is never chosen, so never overwritten.
QString uniqueDownloadPath(const QString& dir, const QString& name);

}  // namespace velm::app
