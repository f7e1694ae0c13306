#include "platform/app_folders.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

// Every test executable runs with a Qt application on the main thread, offscreen.
int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QCoreApplication app(argc, argv);
    // Nothing a test writes may land in the user's real folders: every test starts with
    // the standard folders below a temporary root (a TempDir in the test replaces it).
    QTemporaryDir root;
    velm::platform::RootedAppFolders folders(root.path());
    velm::platform::AppFolders::install(&folders);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    velm::platform::AppFolders::install(nullptr);
    return rc;
}
