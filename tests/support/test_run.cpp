/*
 * Replaces the process-wide folders, secure store and host lookup with test ones, runs GoogleTest,
 * then takes the folders and the store out again.
 */
#include "tests/support/test_run.h"

#include "platform/app_folders.h"
#include "platform/secure_store.h"
#include "velm_chat/services/network/outbound_fetch.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace velm::test {

int runAllTests(int& argc, char** argv) {
    QTemporaryDir root;
    platform::RootedAppFolders folders(root.path());
    // The installed objects are locals of this function, so both are uninstalled before it returns
    // and destroys them.
    platform::AppFolders::install(&folders);
    platform::InMemorySecureStore secrets;
    platform::SecureStore::install(&secrets);
    // Links in test messages name made-up hosts: they resolve to nothing, "localhost" to loopback.
    chat::OutboundFetchPolicy::setHostLookupForTests([](const QString& host) {
        return host == u"localhost" ? QList<QHostAddress>{QHostAddress::LocalHost} : QList<QHostAddress>{};
    });
    ::testing::InitGoogleTest(&argc, argv);
    // The result is kept, since the uninstalling must come between the tests and the return.
    int rc = RUN_ALL_TESTS();
    platform::SecureStore::install(nullptr);
    platform::AppFolders::install(nullptr);
    return rc;
}

}  // namespace velm::test
