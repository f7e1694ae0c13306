#include "platform/secure_store.h"
#include "tests/support/task_runner.h"

#include <gtest/gtest.h>

using namespace velm;

namespace {

TEST(InMemorySecureStore, ReadsLeaveEntriesInPlace) {
    platform::InMemorySecureStore store;
    test::runTask(store.write("k", "v"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(test::runTask(store.read("k")), "v") << i;
    EXPECT_FALSE(test::runTask(store.read("missing")));
    store.setFailing(true);
    EXPECT_THROW(test::runTask(store.read("k")), platform::SecureStoreError);
}

}  // namespace
