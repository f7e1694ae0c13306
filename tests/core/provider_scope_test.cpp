#include "core/providers.h"
#include "core/shared_list.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <optional>

using namespace velm;
using core::Lifetime;
using core::ProviderRef;

namespace {

// Counters of builds and disposals per provider.
struct Counts {
    int builds = 0;
    int disposals = 0;
};
Counts source, derived, cached, perKey;
int sourceValue = 1;

const core::Provider<int> sourceProvider([](const ProviderRef& ref) {
    ++source.builds;
    ref.onDispose([] { ++source.disposals; });
    return sourceValue;
});

const core::Provider<int> derivedProvider(
    [](const ProviderRef& ref) {
        ++derived.builds;
        ref.onDispose([] { ++derived.disposals; });
        return ref.watch(sourceProvider) * 10;
    },
    Lifetime::autoDispose);

const core::Provider<int> otherDerivedProvider([](const ProviderRef& ref) { return ref.watch(sourceProvider) * 100; },
                                               Lifetime::autoDispose);

const core::Provider<int> cachedProvider(
    [](const ProviderRef& ref) {
        ++cached.builds;
        ref.onDispose([] { ++cached.disposals; });
        ref.keepAliveFor(300);
        return 7;
    },
    Lifetime::autoDispose);

const core::ProviderFamily<QString, QString> greetingFamily(
    [](const ProviderRef& ref, const QString& name) {
        ++perKey.builds;
        ref.onDispose([] { ++perKey.disposals; });
        return QStringLiteral("hi ") + name;
    },
    Lifetime::autoDispose);

class Counter final : public core::StateNotifier<int> {
public:
    Counter() : StateNotifier(0) {}
    void bump() { setState(state() + 1); }
};
const core::NotifierProvider<Counter> counterProvider([](const ProviderRef&) { return std::make_shared<Counter>(); });

QCoro::Task<int> answerLater(std::shared_ptr<core::Completer<int>> done) { co_return co_await done->wait(); }
std::shared_ptr<core::Completer<int>> pendingAnswer;
const core::FutureProvider<int> futureProvider([](const ProviderRef&) { return answerLater(pendingAnswer); });

class ProviderScopeTest : public ::testing::Test {
protected:
    ProviderScopeTest() {
        source = derived = cached = perKey = {};
        sourceValue = 1;
    }
    test::FakeClockScope clock;
    core::ProviderScope scope;
};

TEST_F(ProviderScopeTest, AWatcherRebuildsWhenWhatItWatchesIsInvalidated) {
    auto sub = scope.listen(derivedProvider);
    int told = 0;
    sub.onChange([&] { ++told; });
    EXPECT_EQ(sub.value(), 10);
    EXPECT_EQ(sub.value(), 10);
    EXPECT_EQ(derived.builds, 1) << "a value is cached";

    sourceValue = 2;
    scope.invalidate(sourceProvider);
    EXPECT_EQ(derived.disposals, 1) << "the old build is torn down at once";
    EXPECT_EQ(told, 1);
    EXPECT_EQ(sub.value(), 20) << "and built again on the next use";
    EXPECT_EQ(source.builds, 2);

    // A read takes the value without a dependency.
    EXPECT_EQ(scope.read(sourceProvider), 2);
}

TEST_F(ProviderScopeTest, AnAutoDisposedInstanceGoesWithItsLastListenerAfterItsKeepAlive) {
    {
        auto a = scope.listen(derivedProvider);
        auto b = scope.listen(derivedProvider);
        a.value();
        a.reset();
        EXPECT_TRUE(scope.contains(derivedProvider)) << "one listener is left";
    }
    EXPECT_FALSE(scope.contains(derivedProvider));
    EXPECT_EQ(derived.disposals, 1);
    EXPECT_TRUE(scope.contains(sourceProvider)) << "a scope-long provider stays";

    // A read of an unlistened auto-disposed provider builds it and lets it go.
    EXPECT_EQ(scope.read(derivedProvider), 10);
    EXPECT_FALSE(scope.contains(derivedProvider));

    // The keep-alive holds it through the clock, listened to or not.
    { auto c = scope.listen(cachedProvider); c.value(); }
    clock.clock.advance(299);
    EXPECT_TRUE(scope.contains(cachedProvider));
    clock.clock.advance(1);
    EXPECT_FALSE(scope.contains(cachedProvider));
    EXPECT_EQ(cached.disposals, 1);
    // An invalidation cancels the old keep-alive; the rebuild starts a new one.
    auto c = scope.listen(cachedProvider);
    c.value();
    clock.clock.advance(200);
    scope.invalidate(cachedProvider);
    c.value();
    c.reset();
    clock.clock.advance(200);
    EXPECT_TRUE(scope.contains(cachedProvider)) << "counted from the rebuild";
    clock.clock.advance(100);
    EXPECT_FALSE(scope.contains(cachedProvider));
}

// As a screen that closes on one value's change and lets go of another value it showed.
TEST_F(ProviderScopeTest, AWatcherLetGoWhileAnotherWatcherIsToldIsNotTouchedAfterwards) {
    auto first = scope.listen(derivedProvider);
    std::optional<decltype(scope.listen(otherDerivedProvider))> second;
    second.emplace(scope.listen(otherDerivedProvider));
    EXPECT_EQ(first.value(), 10);
    EXPECT_EQ(second->value(), 100);
    first.onChange([&] { second.reset(); });

    scope.invalidate(sourceProvider);
    EXPECT_FALSE(scope.contains(otherDerivedProvider));
    sourceValue = 2;
    EXPECT_EQ(first.value(), 20);
}

TEST_F(ProviderScopeTest, AFamilyKeepsOneInstancePerKeyValue) {
    auto a = scope.listen(greetingFamily(QStringLiteral("ada")));
    auto a2 = scope.listen(greetingFamily(QString("ad") + "a"));
    auto b = scope.listen(greetingFamily(QStringLiteral("bob")));
    EXPECT_EQ(a.value(), "hi ada");
    EXPECT_EQ(a2.value(), "hi ada");
    EXPECT_EQ(b.value(), "hi bob");
    EXPECT_EQ(a.element(), a2.element());
    EXPECT_EQ(perKey.builds, 2);
    scope.invalidateAll(greetingFamily.definition());
    EXPECT_EQ(perKey.disposals, 2);
    b.reset();
    EXPECT_TRUE(scope.contains(greetingFamily(QStringLiteral("ada"))));
    EXPECT_FALSE(scope.contains(greetingFamily(QStringLiteral("bob"))));
}

TEST_F(ProviderScopeTest, TestsReplaceABuildForTheirScope) {
    scope.overrideWith(sourceProvider, [](const ProviderRef&) { return 5; });
    scope.overrideWith(greetingFamily, [](const ProviderRef&, const QString& name) { return "yo " + name; });
    EXPECT_EQ(scope.read(derivedProvider), 50);
    EXPECT_EQ(scope.read(greetingFamily(QStringLiteral("cy"))), "yo cy");
    core::ProviderScope other;
    EXPECT_EQ(other.read(sourceProvider), 1) << "another scope keeps the real build";
}

TEST_F(ProviderScopeTest, NotifierStateChangesReachListenersAndStopAtDisposal) {
    auto sub = scope.listen(counterProvider);
    int told = 0;
    sub.onChange([&] { ++told; });
    auto counter = sub.value();
    counter->bump();
    counter->bump();
    EXPECT_EQ(told, 2);
    EXPECT_EQ(counter->state(), 2);
    scope.invalidate(counterProvider);
    EXPECT_FALSE(counter->mounted()) << "the old object is disposed by the rebuild";
    counter->bump();
    EXPECT_EQ(told, 1 + 2) << "a disposed notifier tells nobody";
    EXPECT_NE(sub.value(), counter);
    EXPECT_EQ(sub.value()->state(), 0);
}

TEST_F(ProviderScopeTest, AFutureResultLandingAfterATeardownIsDropped) {
    pendingAnswer = std::make_shared<core::Completer<int>>();
    auto sub = scope.listen(futureProvider);
    EXPECT_TRUE(sub.value().isLoading());
    auto first = pendingAnswer;
    pendingAnswer = std::make_shared<core::Completer<int>>();
    scope.invalidate(futureProvider);
    EXPECT_TRUE(sub.value().isLoading()) << "rebuilt, waiting for the second answer";
    first->complete(1);
    EXPECT_TRUE(sub.value().isLoading()) << "the first build's answer is gone with it";
    pendingAnswer->complete(2);
    ASSERT_TRUE(sub.value().hasValue());
    EXPECT_EQ(sub.value().value(), 2);
}

TEST(SharedListTest, AListKeepsItsIdentityUntilItsContentChanges) {
    auto a = core::makeSharedList<int>({1, 2});
    EXPECT_EQ(core::keepIfSame(a, {1, 2}), a);
    auto b = core::keepIfSame(a, {1, 3});
    EXPECT_NE(b, a);
    EXPECT_EQ(*b, (std::vector<int>{1, 3}));
}

}  // namespace
