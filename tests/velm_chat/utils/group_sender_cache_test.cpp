/*
 * Exercises a static cache that maps a group id to the names of its users, with a separate table
 * for each thread. Entries outlive a single test on the same thread, so every test works with
 * group ids of its own.
 */
#include "velm_chat/utils/group_sender_cache.h"

#include <QThread>

#include <gtest/gtest.h>

using velm::chat::GroupSenderCache;
using Names = GroupSenderCache::Names;

TEST(GroupSenderCache, MergesNonEmptyNamesAndReturnsCopies) {
    const QString g = "gsc-merge";
    GroupSenderCache::putAll(g, {{"u1", ""}});
    EXPECT_TRUE(GroupSenderCache::get(g).isEmpty());

    // An empty name is never stored: u3 does not appear, and the later empty values for u1 and u2
    // leave "Ann" and "Bob" in place.
    GroupSenderCache::putAll(g, {{"u1", "Ann"}, {"u2", "Bo"}, {"u3", ""}});
    GroupSenderCache::putAll(g, {});
    GroupSenderCache::put(g, "u2", "Bob");
    GroupSenderCache::put(g, "u1", "");
    GroupSenderCache::putAll(g, {{"u4", "Cy"}, {"u2", ""}});
    Names copy = GroupSenderCache::get(g);
    EXPECT_EQ(copy, (Names{{"u1", "Ann"}, {"u2", "Bob"}, {"u4", "Cy"}}));

    copy.insert("u9", "Zed");
    GroupSenderCache::put(g, "u5", "Eve");
    EXPECT_FALSE(GroupSenderCache::get(g).contains("u9"));
    EXPECT_FALSE(copy.contains("u5"));
    EXPECT_TRUE(GroupSenderCache::get("gsc-unknown").isEmpty());
}

TEST(GroupSenderCache, EvictForgetsTheUserEverywhere) {
    GroupSenderCache::putAll("gsc-a", {{"u1", "Ann"}, {"u2", "Bo"}});
    GroupSenderCache::put("gsc-b", "u1", "Annie");
    GroupSenderCache::evictUser("u1");
    EXPECT_EQ(GroupSenderCache::get("gsc-a"), (Names{{"u2", "Bo"}}));
    EXPECT_TRUE(GroupSenderCache::get("gsc-b").isEmpty());
    GroupSenderCache::evictUser("u2");
    EXPECT_TRUE(GroupSenderCache::get("gsc-a").isEmpty());
}

TEST(GroupSenderCache, EachThreadHasItsOwnTable) {
    GroupSenderCache::put("gsc-thread", "u1", "Ann");
    // Starts filled, so that finding it empty later proves that the worker's lookup ran and
    // returned nothing.
    Names seen{{"x", "y"}};
    QThread* t = QThread::create([&seen] {
        seen = GroupSenderCache::get("gsc-thread");
        GroupSenderCache::put("gsc-thread", "u2", "Bo");
    });
    t->start();
    // The worker writes to `seen` by reference; it may be read only after the thread has finished.
    t->wait();
    delete t;
    EXPECT_TRUE(seen.isEmpty());
    EXPECT_EQ(GroupSenderCache::get("gsc-thread"), (Names{{"u1", "Ann"}}));
}
