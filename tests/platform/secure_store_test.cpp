#include "platform/secure_store.h"

#include "tests/support/qt_printers.h"
#include "tests/support/task_runner.h"

#include <gtest/gtest.h>

using namespace velm;
using velm::test::runTask;

// A read hands out a copy: the entry stays for the next reader.
TEST(InMemorySecureStoreTest, ReadsLeaveTheEntryInPlace) {
    platform::InMemorySecureStore store;
    runTask(store.write(QStringLiteral("private_key_u"), QStringLiteral("c2VjcmV0")));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(runTask(store.read(QStringLiteral("private_key_u"))), QStringLiteral("c2VjcmV0"));
    }
    EXPECT_EQ(runTask(store.keys()), QStringList{QStringLiteral("private_key_u")});
    runTask(store.remove(QStringLiteral("private_key_u")));
    EXPECT_EQ(runTask(store.read(QStringLiteral("private_key_u"))), std::nullopt);
    store.setFailing(true);
    EXPECT_THROW(runTask(store.read(QStringLiteral("x"))), platform::SecureStoreError);
}
