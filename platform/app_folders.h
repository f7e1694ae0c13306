#pragma once

#include <QString>

namespace velm::platform {

// The standard folders of the signed-in user. On Linux: the per-user data folder
// (XDG data home + "/velm/velm chat") stands for the Windows Roaming AppData folder, and the
// temporary folder is "velm chat" in the user's runtime folder (XDG_RUNTIME_DIR), else in the
// cache folder + "/velm"; both are kept at 0700.
class AppFolders {
public:
    virtual ~AppFolders() = default;
    virtual QString applicationSupport() const = 0;
    virtual QString temporary() const = 0;
    virtual QString documents() const = 0;
    virtual QString downloads() const = 0;

    // The folders in force; the system's unless a test installed others.
    static AppFolders& instance();
    // Installs folders (not owned); nullptr restores the system's.
    static void install(AppFolders* folders);
};

class SystemAppFolders final : public AppFolders {
public:
    QString applicationSupport() const override;
    QString temporary() const override;
    QString documents() const override;
    QString downloads() const override;
};

// The folder "velm chat" in the system's temporary folder, where earlier versions kept their
// temporary files, readable by every user of the machine.
QString legacySharedTemporary();
// Removes this user's files from it, and the folders left empty (another user's stay).
void removeOwnFilesInLegacyTemporary();

// Every folder below one root; tests point it at a temporary folder.
class RootedAppFolders final : public AppFolders {
public:
    explicit RootedAppFolders(QString root);
    QString applicationSupport() const override;
    QString temporary() const override;
    QString documents() const override;
    QString downloads() const override;

private:
    QString sub(const char* name) const;
    QString root_;
};

}  // namespace velm::platform
