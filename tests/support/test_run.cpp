#include "tests/support/test_run.h"

#include "platform/app_folders.h"
#include "platform/secure_store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace velm::test {

int runAllTests(int& argc, char** argv) {
    QTemporaryDir root;
    platform::RootedAppFolders folders(root.path());
    platform::AppFolders::install(&folders);
    platform::InMemorySecureStore secrets;
    platform::SecureStore::install(&secrets);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    platform::SecureStore::install(nullptr);
    platform::AppFolders::install(nullptr);
    return rc;
}

}  // namespace velm::test
