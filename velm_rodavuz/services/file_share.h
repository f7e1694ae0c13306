#pragma once

#include <QString>

namespace velm::app {

// The desktop's share of a file or a text. This desktop has no share sheet: the file goes
// to the clipboard as a copied file (pasted into a file manager, a mail or another chat
// program), a text as text. False when there is no clipboard or no such file.
namespace FileShare {
bool shareFile(const QString& path);
bool shareText(const QString& text);
}  // namespace FileShare

}  // namespace velm::app
