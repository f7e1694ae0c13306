#include "platform/app_folders.h"
#include "platform/secure_store.h"

#include <QGuiApplication>
#include <QQuickStyle>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

// The application's tests load QML, so they run with a GUI application (offscreen) and
// the style of the program; otherwise as every other test executable.
int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QTemporaryDir root;
    velm::platform::RootedAppFolders folders(root.path());
    velm::platform::AppFolders::install(&folders);
    velm::platform::InMemorySecureStore secrets;
    velm::platform::SecureStore::install(&secrets);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    velm::platform::SecureStore::install(nullptr);
    velm::platform::AppFolders::install(nullptr);
    return rc;
}
