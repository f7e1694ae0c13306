#pragma once

#include "platform/app_folders.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace velm::test {

// A temporary folder that is removed afterwards; with installFolders the application's
// standard folders all point below it.
class TempDir {
public:
    explicit TempDir(bool installFolders = true);
    ~TempDir();
    QString path() const { return dir_.path(); }
    QString file(const QString& name) const { return dir_.filePath(name); }
    platform::AppFolders* folders() const { return folders_.get(); }

private:
    QTemporaryDir dir_;
    std::unique_ptr<platform::RootedAppFolders> folders_;
    bool installed_;
    platform::AppFolders* previous_ = nullptr;
};

// Runs a test body under another time zone (e.g. "Europe/Berlin") and restores the old one.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz);
    ~ScopedTimeZone();

private:
    QByteArray old_;
    bool had_;
};

}  // namespace velm::test
