#pragma once

#include <QString>

namespace velm::platform {

// Folders and files that hold messages, keys or logs: readable by their owner alone.
// A folder is made (with its missing parents) and left at 0700; a file is created empty at
// 0600 when missing, and an existing one is tightened to 0600. False when the path could
// not be made or its mode set.
bool ensurePrivateFolder(const QString& path);
bool ensurePrivateFile(const QString& path);
// Tightens the file when it exists (a side file of a database); true when it is absent.
bool tightenIfExists(const QString& path);

}  // namespace velm::platform
