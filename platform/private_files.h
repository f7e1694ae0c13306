#pragma once

#include <QByteArray>
#include <QString>

namespace velm::platform {

// Folders and files that hold messages, keys or logs: readable by their owner alone.
// A folder is made (with its missing parents, each at 0700) and left at 0700; a file is
// created empty at 0600 when missing, and an existing one is tightened to 0600. False when
// the path could not be made or its mode set.
bool ensurePrivateFolder(const QString& path);
bool ensurePrivateFile(const QString& path);
// Tightens the file when it exists (a side file of a database, a file a copy or a rename
// brought in with its source's mode); true when it is absent.
bool tightenIfExists(const QString& path);
// Writes the bytes beside the path and renames them over it at 0600, so a reader never sees
// half a file; false (with the reason in error) when a step fails, the old file kept.
bool writePrivateFile(const QString& path, const QByteArray& bytes, QString* error = nullptr);
// Tightens a folder and everything below it (folders 0700, files 0600), links left alone:
// files written at the default mode before their writers made them private. Answers how
// many modes it changed.
int tightenTree(const QString& folder);

}  // namespace velm::platform
