#pragma once

#include <QString>
#include <QStringList>

namespace velm::platform {

// The per-user data folder of the program and the one an older build used, below one root
// (the XDG data folder in production, a temporary folder in tests).
struct UserDataFolders {
    QString root;

    QString current() const { return root + QStringLiteral("/velm/velm chat"); }
    QString company() const { return root + QStringLiteral("/velm"); }
    QString legacy() const { return root + QStringLiteral("/com.example/velm chat"); }
    QString legacyParent() const { return root + QStringLiteral("/com.example"); }

    // $XDG_DATA_HOME, or ~/.local/share when it is not set.
    static UserDataFolders system();
};

// The switch that asks for the clean-up after an uninstall. Only an argument equal to it
// counts: a path or link that merely contains the text must never wipe the user's data.
inline constexpr const char* kUninstallCleanupSwitch = "--uninstall-cleanup";
bool wantsUninstallCleanup(const QStringList& argumentsAfterProgram);

// Deletes both data folders, then their parents when they are left empty. Silent.
void runUninstallCleanup(const UserDataFolders& folders);

// Moves the legacy data folder to the current place when the current one is absent or
// empty; an empty legacy parent goes too. Silent: start-up always goes on.
void migrateLegacyDataFolder(const UserDataFolders& folders);

// False when the folder cannot be read; true when it holds no entry.
bool isDirectoryEmpty(const QString& path);

}  // namespace velm::platform
