#include "velm_chat/utils/provider_memory_manager.h"

#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

using namespace velm;
using chat::ProviderMemoryManager;

namespace {

constexpr qint64 kMinute = 60 * 1000;

class ProviderMemoryTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const QString& key : registered) memory.unregisterProvider(key);
    }

    void add(const QString& key) {
        registered << key;
        memory.registerProvider(key, 512);
    }
    // count keys named prefix0, prefix1, …, each 1 ms after the one before.
    QStringList addMany(const QString& prefix, int count) {
        QStringList keys;
        for (int i = 0; i < count; ++i) {
            keys << prefix + QString::number(i);
            add(keys.last());
            fake.clock.advance(1);
        }
        return keys;
    }
    // Which of the keys are still registered: registering again would refresh them, so
    // read the idle list after everything has aged.
    QStringList stillRegistered(const QStringList& keys) {
        fake.clock.advance(24 * 60 * kMinute);
        const QStringList all = memory.getProvidersForCleanup();
        QStringList out;
        for (const QString& k : keys) {
            if (all.contains(k)) out << k;
        }
        return out;
    }

    test::FakeClockScope fake;
    ProviderMemoryManager& memory = ProviderMemoryManager::instance();
    QStringList registered;
};

}  // namespace

TEST_F(ProviderMemoryTest, IdleKeysAreThoseOlderThanThirtyMinutesOldestFirst) {
    add("chat_ui");
    fake.clock.advance(1);
    add("chat_scroll:c1");
    fake.clock.advance(1);
    add("chat_scroll:c2");
    fake.clock.advance(30 * kMinute - 2);
    // chat_ui is exactly 30 minutes old: not yet idle.
    EXPECT_EQ(memory.getProvidersForCleanup(), QStringList{});
    fake.clock.advance(2);
    EXPECT_EQ(memory.getProvidersForCleanup(), (QStringList{"chat_ui", "chat_scroll:c1"}));

    // Registering again refreshes; unregistering forgets (twice is harmless).
    add("chat_ui");
    memory.unregisterProvider("chat_scroll:c1");
    memory.unregisterProvider("chat_scroll:c1");
    memory.unregisterProvider("never-registered");
    fake.clock.advance(1);
    EXPECT_EQ(memory.getProvidersForCleanup(), (QStringList{"chat_scroll:c2"}));
}

TEST_F(ProviderMemoryTest, RegistrationPastTheThresholdPrunesIdleKeysOnly) {
    struct Case { int idle, fresh; bool pruned; };
    const Case cases[] = {
        {5, 96, true},    // 101 keys: a fifth is 20, more than are idle, so all 5 go
        {0, 101, false},  // 101 keys, none idle: nothing goes
        {40, 90, true},   // 130 keys: all 40 idle go
        {5, 95, false},   // 100 keys: not past the threshold
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.idle << " idle, " << c.fresh << " fresh");
        const QString tag = QString::number(c.idle) + "_" + QString::number(c.fresh) + "_";
        const QStringList idle = addMany(tag + "idle", c.idle);
        fake.clock.advance(20 * kMinute);
        const QStringList fresh = addMany(tag + "fresh", c.fresh);
        fake.clock.advance(11 * kMinute);
        EXPECT_EQ(memory.getProvidersForCleanup(), idle);

        add(fresh.last());  // registering again keeps the count and triggers the check
        EXPECT_EQ(memory.getProvidersForCleanup(), c.pruned ? QStringList{} : idle);
        EXPECT_EQ(stillRegistered(fresh), fresh);

        TearDown();
        registered.clear();
    }
}
