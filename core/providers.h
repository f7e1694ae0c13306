#pragma once

#include "core/async.h"
#include "core/async_value.h"
#include "core/provider_scope.h"
#include "core/state_notifier.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <qcoro/qcorotask.h>

// The kinds of providers and their families. A definition is a constant of the library
// (its address is its identity); its build runs in a scope on first use:
//
//   const Provider<int> answer([](const ProviderRef&) { return 42; });
//   const ProviderFamily<QString, QString> greeting(
//       [](const ProviderRef& ref, const QString& name) { return "hi " + name; }, Lifetime::autoDispose);
//   auto sub = scope.listen(greeting("ada"));
namespace velm::core {

// A value computed on build and cached; `set` replaces it (a settable state provider).
template <typename T>
class ValueElement final : public ProviderElement {
public:
    using Value = T;
    using Signature = T(const ProviderRef&);
    using Build = std::function<Signature>;

    ValueElement(ProviderScope& scope, ProviderKey key, Lifetime lifetime, Build build)
        : ProviderElement(scope, std::move(key), lifetime), build_(std::move(build)) {}

    T value() {
        ensureBuilt();
        return *value_;
    }
    void set(T value) {
        ensureBuilt();
        value_ = std::move(value);
        valueChanged();
    }

private:
    void build(const ProviderRef& ref) override { value_ = build_(ref); }
    void clear() override { value_.reset(); }

    Build build_;
    std::optional<T> value_;
};

// An object with operations (a StateNotifier); its state changes count as new values.
// Teardown disposes it, so late work of the old object drops its results.
template <typename N>
class NotifierElement final : public ProviderElement {
public:
    using Value = std::shared_ptr<N>;
    using Signature = std::shared_ptr<N>(const ProviderRef&);
    using Build = std::function<Signature>;

    NotifierElement(ProviderScope& scope, ProviderKey key, Lifetime lifetime, Build build)
        : ProviderElement(scope, std::move(key), lifetime), build_(std::move(build)) {}

    std::shared_ptr<N> value() {
        ensureBuilt();
        return notifier_;
    }

private:
    void build(const ProviderRef& ref) override {
        notifier_ = build_(ref);
        QObject::connect(notifier_.get(), &NotifierBase::stateChanged, this, [this]() { valueChanged(); });
    }
    void clear() override {
        if (!notifier_) return;
        QObject::disconnect(notifier_.get(), nullptr, this, nullptr);
        auto notifier = std::move(notifier_);
        notifier->dispose();
    }

    Build build_;
    std::shared_ptr<N> notifier_;
};

// Where a stream's build puts its events; events after its build was torn down are dropped.
template <typename T>
class StreamSink {
public:
    StreamSink(std::function<void(AsyncValue<T>)> deliver, std::weak_ptr<void> life)
        : deliver_(std::move(deliver)), life_(std::move(life)) {}
    void add(T value) const {
        if (!life_.expired()) deliver_(AsyncValue<T>::data(std::move(value)));
    }
    void addError(QString error) const {
        if (!life_.expired()) deliver_(AsyncValue<T>::error(std::move(error)));
    }

private:
    std::function<void(AsyncValue<T>)> deliver_;
    std::weak_ptr<void> life_;
};

// The loading, data or error value of a stream or a future; the build of a subclass sets it
// to loading and its events replace it.
template <typename T, typename Sig>
class AsyncElement : public ProviderElement {
public:
    using Value = AsyncValue<T>;
    using Signature = Sig;
    using Build = std::function<Signature>;

    AsyncElement(ProviderScope& scope, ProviderKey key, Lifetime lifetime, Build build)
        : ProviderElement(scope, std::move(key), lifetime), build_(std::move(build)) {}

    AsyncValue<T> value() {
        ensureBuilt();
        return value_;
    }

protected:
    void land(AsyncValue<T> v) {
        value_ = std::move(v);
        valueChanged();
    }
    void clear() override { value_ = AsyncValue<T>::loading(); }

    Build build_;
    AsyncValue<T> value_;
};

// The latest event of a stream: loading until the build's subscription delivers.
template <typename T>
class StreamElement final : public AsyncElement<T, void(const ProviderRef&, const StreamSink<T>&)> {
    using Base = AsyncElement<T, void(const ProviderRef&, const StreamSink<T>&)>;

public:
    using Base::Base;

private:
    void build(const ProviderRef& ref) override {
        this->value_ = AsyncValue<T>::loading();
        std::weak_ptr<ProviderElement> weak = this->weak_from_this();
        StreamSink<T> sink(
            [this, weak](AsyncValue<T> v) {
                if (!weak.expired()) this->land(std::move(v));
            },
            ref.life());
        this->build_(ref, sink);
    }
};

// One asynchronous result: loading, then its value or its failure. The build returns the
// task of a coroutine that takes its values by value (a coroutine lambda would die with
// the provider); a result that lands after a teardown is dropped.
template <typename T>
class FutureElement final : public AsyncElement<T, QCoro::Task<T>(const ProviderRef&)> {
    using Base = AsyncElement<T, QCoro::Task<T>(const ProviderRef&)>;

public:
    using Base::Base;

private:
    static QCoro::Task<> settle(QCoro::Task<T> task, std::weak_ptr<ProviderElement> weak, std::weak_ptr<void> life) {
        std::optional<AsyncValue<T>> outcome;
        try {
            T v = co_await std::move(task);
            outcome = AsyncValue<T>::data(std::move(v));
        } catch (...) {
            outcome = AsyncValue<T>::error(currentExceptionText());
        }
        auto element = std::static_pointer_cast<FutureElement>(weak.lock());
        if (!element || life.expired()) co_return;
        element->land(std::move(*outcome));
    }
    void build(const ProviderRef& ref) override {
        this->value_ = AsyncValue<T>::loading();
        start(settle(this->build_(ref), this->weak_from_this(), ref.life()), this->key().arg);
    }
};

namespace detail {
template <typename Sig, typename K>
struct WithKey;
template <typename R, typename... A, typename K>
struct WithKey<R(A...), K> {
    using type = R(A..., const K&);
};
}  // namespace detail

// Text form of a family key: equal keys give equal texts.
inline QString providerKeyText(const QString& key) { return key; }
template <typename K>
    requires std::is_integral_v<K>
QString providerKeyText(K key) {
    return QString::number(key);
}

// One provider: a constant whose address is its identity.
template <typename E>
class ProviderDef {
public:
    using Element = E;
    using Value = typename E::Value;
    using Build = typename E::Build;

    explicit ProviderDef(Build build, Lifetime lifetime = Lifetime::scope)
        : build_(std::move(build)), lifetime_(lifetime) {}
    ProviderDef(const ProviderDef&) = delete;
    ProviderDef& operator=(const ProviderDef&) = delete;

    const void* definition() const { return this; }
    ProviderKey key() const { return ProviderKey{this, {}}; }
    std::shared_ptr<E> create(ProviderScope& scope) const {
        Build build = build_;
        if (const std::any* o = scope.overrideFor(this)) build = std::any_cast<Build>(*o);
        return std::make_shared<E>(scope, key(), lifetime_, std::move(build));
    }

private:
    Build build_;
    Lifetime lifetime_;
};

// One instance per key, each with its own lifetime. Calling the family with a key gives
// the provider of that key.
template <typename E, typename K>
class FamilyDef {
public:
    using Build = std::function<typename detail::WithKey<typename E::Signature, K>::type>;

    class Member {
    public:
        using Element = E;
        using Value = typename E::Value;
        ProviderKey key() const { return ProviderKey{family_, providerKeyText(arg_)}; }
        const K& arg() const { return arg_; }
        std::shared_ptr<E> create(ProviderScope& scope) const {
            Build build = family_->build_;
            if (const std::any* o = scope.overrideFor(family_)) build = std::any_cast<Build>(*o);
            K arg = arg_;
            typename E::Build bound = [build, arg](auto&&... xs) { return build(xs..., arg); };
            return std::make_shared<E>(scope, key(), family_->lifetime_, std::move(bound));
        }

    private:
        friend class FamilyDef;
        Member(const FamilyDef* family, K arg) : family_(family), arg_(std::move(arg)) {}
        const FamilyDef* family_;
        K arg_;
    };

    explicit FamilyDef(Build build, Lifetime lifetime = Lifetime::scope)
        : build_(std::move(build)), lifetime_(lifetime) {}
    FamilyDef(const FamilyDef&) = delete;
    FamilyDef& operator=(const FamilyDef&) = delete;

    Member operator()(K arg) const { return Member(this, std::move(arg)); }
    const void* definition() const { return this; }

private:
    Build build_;
    Lifetime lifetime_;
};

template <typename T>
using Provider = ProviderDef<ValueElement<T>>;
template <typename N>
using NotifierProvider = ProviderDef<NotifierElement<N>>;
template <typename T>
using StreamProvider = ProviderDef<StreamElement<T>>;
template <typename T>
using FutureProvider = ProviderDef<FutureElement<T>>;

template <typename T, typename K>
using ProviderFamily = FamilyDef<ValueElement<T>, K>;
template <typename N, typename K>
using NotifierFamily = FamilyDef<NotifierElement<N>, K>;
template <typename T, typename K>
using StreamFamily = FamilyDef<StreamElement<T>, K>;
template <typename T, typename K>
using FutureFamily = FamilyDef<FutureElement<T>, K>;

// Sets a settable value provider's value (built first when needed).
template <typename P>
void setProviderValue(ProviderScope& scope, const P& provider, typename P::Value value) {
    scope.elementFor(provider)->set(std::move(value));
}

}  // namespace velm::core
