#pragma once

#include <QString>
#include <QtGlobal>

namespace velm::app {

// Files written for another program to open (a shared log slice, a card for the contacts
// program): that program reads them some time after it is started, so each is kept a while
// and then removed; what a quit left before its time ran out goes at the account's next start.
namespace HandedOffFiles {
// How long a file handed on is kept for its program.
inline constexpr qint64 kKeepMs = 10 * 60 * 1000;
// "handed_off" below an account's temporary folder, made at 0700; empty when it cannot be.
QString folderIn(const QString& temporaryFolder);
// The file goes kKeepMs from now, through the clock; handing the same path on again starts
// its time again.
void removeLater(const QString& path);
// Removes the handed-off files an earlier run left below the temporary folder.
void removeLeftovers(const QString& temporaryFolder);
}  // namespace HandedOffFiles

}  // namespace velm::app
