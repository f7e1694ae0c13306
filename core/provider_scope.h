#pragma once

#include "core/clock.h"

#include <QObject>
#include <QString>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace velm::core {

class ProviderElement;
class ProviderScope;

// Whether an instance lives as long as its scope or is discarded once nothing listens.
enum class Lifetime { scope, autoDispose };

// One provider instance: its definition and, in a family, the text of its key.
struct ProviderKey {
    const void* definition = nullptr;
    QString arg;
    bool operator<(const ProviderKey& o) const {
        if (definition != o.definition) return std::less<const void*>()(definition, o.definition);
        return arg < o.arg;
    }
};

// Given to a build: declares what it watches, what its disposal does and how long it stays.
// It stays valid after the build (a listener may invalidate later) and does nothing once
// its instance is gone.
class ProviderRef {
public:
    // The provider's value; a change or invalidation of it rebuilds this one.
    template <typename P>
    typename P::Value watch(const P& provider) const;
    // The provider's value, without that dependency.
    template <typename P>
    typename P::Value read(const P& provider) const;
    // Runs when this build is torn down (invalidation, rebuild or disposal), last first.
    void onDispose(std::function<void()> step) const;
    // Keeps the instance for ms of the clock from now, listened to or not.
    void keepAliveFor(qint64 ms) const;
    void invalidateSelf() const;
    // Expires when this build is torn down: late results check it before they land.
    std::weak_ptr<void> life() const;

private:
    friend class ProviderElement;
    explicit ProviderRef(std::weak_ptr<ProviderElement> element);
    std::weak_ptr<ProviderElement> element_;
};

// The state of one instance: built on first use, torn down by an invalidation and built
// again on the next use; `changed` tells listeners of a new value or an invalidation.
class ProviderElement : public QObject, public std::enable_shared_from_this<ProviderElement> {
    Q_OBJECT
public:
    ProviderElement(ProviderScope& scope, ProviderKey key, Lifetime lifetime);
    ~ProviderElement() override;

    const ProviderKey& key() const { return key_; }
    bool isBuilt() const { return built_; }
    int listenerCount() const { return listeners_; }
    void ensureBuilt();
    // Tears the build down (the next use builds again), invalidates what watches it and
    // tells the listeners.
    void invalidate();

Q_SIGNALS:
    void changed();

protected:
    virtual void build(const ProviderRef& ref) = 0;
    // Drops the value and whatever it owns.
    virtual void clear() = 0;
    // A new value: watchers rebuild, listeners are told.
    void valueChanged();
    std::weak_ptr<void> life() const { return life_; }

private:
    friend class ProviderRef;
    void invalidateDependents();
    friend class ProviderScope;
    template <typename E>
    friend class Subscription;
    void teardown();
    void dependOn(const std::shared_ptr<ProviderElement>& dependency);
    bool disposable() const;

    ProviderScope* scope_;
    ProviderKey key_;
    Lifetime lifetime_;
    bool built_ = false;
    bool building_ = false;
    int listeners_ = 0;
    int holds_ = 0;
    std::vector<std::shared_ptr<ProviderElement>> dependencies_;
    std::vector<ProviderElement*> dependents_;
    std::vector<std::function<void()>> disposers_;
    std::shared_ptr<char> life_;
};

// A listener's hold on one instance: while any exists, the instance stays. Move-only; it
// must not outlive its scope (it then does nothing).
template <typename Element>
class Subscription {
public:
    Subscription() = default;
    Subscription(std::shared_ptr<Element> element, std::weak_ptr<void> scopeAlive)
        : element_(std::move(element)), scopeAlive_(std::move(scopeAlive)) {
        ++element_->listeners_;
    }
    Subscription(Subscription&& o) noexcept = default;
    Subscription& operator=(Subscription&& o) noexcept {
        if (this != &o) {
            reset();
            element_ = std::move(o.element_);
            scopeAlive_ = std::move(o.scopeAlive_);
            connections_ = std::move(o.connections_);
        }
        return *this;
    }
    ~Subscription() { reset(); }

    // The current value; builds the instance again after an invalidation.
    auto value() const { return element_->value(); }
    Element* element() const { return element_.get(); }
    explicit operator bool() const { return bool(element_); }

    // Called after every new value or invalidation of the instance.
    template <typename F>
    void onChange(F callback) {
        connections_.push_back(QObject::connect(element_.get(), &ProviderElement::changed, std::move(callback)));
    }

    void reset();

private:
    std::shared_ptr<Element> element_;
    std::weak_ptr<void> scopeAlive_;
    std::vector<QMetaObject::Connection> connections_;
};

// Holds every provider instance of one application (or one test). Instances are keyed by
// definition and key; tests replace a definition's build before its first use.
class ProviderScope {
public:
    ProviderScope();
    ~ProviderScope();
    ProviderScope(const ProviderScope&) = delete;
    ProviderScope& operator=(const ProviderScope&) = delete;

    template <typename P>
    Subscription<typename P::Element> listen(const P& provider) {
        return Subscription<typename P::Element>(elementFor(provider), alive_);
    }
    // The value now; an auto-disposed instance nobody listens to is discarded right after.
    template <typename P>
    typename P::Value read(const P& provider) {
        auto element = elementFor(provider);
        auto value = element->value();
        maybeDispose(element.get());
        return value;
    }
    // The next use builds it again; nothing happens when it has no instance.
    template <typename P>
    void invalidate(const P& provider) {
        auto it = elements_.find(provider.key());
        if (it == elements_.end()) return;
        auto keep = it->second;
        keep->invalidate();
    }
    // Every instance of a definition: all keys of a family.
    void invalidateAll(const void* definition);
    template <typename P>
    bool contains(const P& provider) const {
        return elements_.count(provider.key()) > 0;
    }
    // Replaces the build of a definition (a whole family) for this scope.
    template <typename D>
    void overrideWith(const D& definition, typename D::Build build) {
        overrides_[definition.definition()] = std::move(build);
    }
    // The override given for a definition, or null.
    const std::any* overrideFor(const void* definition) const;

    template <typename P>
    std::shared_ptr<typename P::Element> elementFor(const P& provider) {
        const ProviderKey key = provider.key();
        auto it = elements_.find(key);
        if (it != elements_.end()) return std::static_pointer_cast<typename P::Element>(it->second);
        auto element = provider.create(*this);
        elements_.emplace(key, element);
        return element;
    }

    // Discards an auto-disposed instance that nothing listens to, watches or keeps.
    void maybeDispose(ProviderElement* element);

private:
    std::map<ProviderKey, std::shared_ptr<ProviderElement>> elements_;
    std::map<const void*, std::any> overrides_;
    std::shared_ptr<char> alive_;
    bool closing_ = false;
};

template <typename Element>
void Subscription<Element>::reset() {
    for (const auto& c : connections_) QObject::disconnect(c);
    connections_.clear();
    if (!element_) return;
    auto element = std::move(element_);
    if (scopeAlive_.expired()) return;
    --element->listeners_;
    element->scope_->maybeDispose(element.get());
}

template <typename P>
typename P::Value ProviderRef::watch(const P& provider) const {
    auto self = element_.lock();
    auto dependency = self->scope_->elementFor(provider);
    self->dependOn(dependency);
    return dependency->value();
}

template <typename P>
typename P::Value ProviderRef::read(const P& provider) const {
    auto self = element_.lock();
    return self->scope_->read(provider);
}

}  // namespace velm::core
