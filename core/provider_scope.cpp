#include "core/provider_scope.h"

#include <algorithm>
#include <stdexcept>

namespace velm::core {

ProviderRef::ProviderRef(std::weak_ptr<ProviderElement> element) : element_(std::move(element)) {}

void ProviderRef::onDispose(std::function<void()> step) const {
    if (auto self = element_.lock()) self->disposers_.push_back(std::move(step));
}

void ProviderRef::keepAliveFor(qint64 ms) const {
    auto self = element_.lock();
    if (!self) return;
    ++self->holds_;
    auto held = std::make_shared<bool>(true);
    std::weak_ptr<ProviderElement> weak = self;
    auto timer = std::make_shared<TimerHandle>(clock().singleShot(ms, [weak, held]() {
        if (!*held) return;
        *held = false;
        if (auto element = weak.lock()) {
            --element->holds_;
            element->scope_->maybeDispose(element.get());
        }
    }));
    self->disposers_.push_back([weak, held, timer]() {
        timer->cancel();
        if (!*held) return;
        *held = false;
        if (auto element = weak.lock()) --element->holds_;
    });
}

void ProviderRef::invalidateSelf() const {
    if (auto self = element_.lock()) self->invalidate();
}

std::weak_ptr<void> ProviderRef::life() const {
    auto self = element_.lock();
    return self ? std::weak_ptr<void>(self->life_) : std::weak_ptr<void>();
}

ProviderElement::ProviderElement(ProviderScope& scope, ProviderKey key, Lifetime lifetime)
    : scope_(&scope), key_(std::move(key)), lifetime_(lifetime) {}

ProviderElement::~ProviderElement() = default;

void ProviderElement::ensureBuilt() {
    if (built_) return;
    if (building_) throw std::logic_error("a provider watches itself through its dependencies");
    auto keep = shared_from_this();
    building_ = true;
    life_ = std::make_shared<char>();
    try {
        build(ProviderRef(weak_from_this()));
    } catch (...) {
        building_ = false;
        built_ = true;
        teardown();
        throw;
    }
    building_ = false;
    built_ = true;
}

void ProviderElement::teardown() {
    if (!built_) return;
    built_ = false;
    auto steps = std::move(disposers_);
    disposers_.clear();
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
    clear();
    life_.reset();
    auto dependencies = std::move(dependencies_);
    dependencies_.clear();
    for (const auto& d : dependencies) {
        d->dependents_.erase(std::remove(d->dependents_.begin(), d->dependents_.end(), this), d->dependents_.end());
        scope_->maybeDispose(d.get());
    }
}

void ProviderElement::invalidate() {
    if (!built_ || building_) return;
    auto keep = shared_from_this();
    teardown();
    invalidateDependents();
    Q_EMIT changed();
    scope_->maybeDispose(this);
}

void ProviderElement::invalidateDependents() {
    // One dependent's listeners may let go of another dependent, which is then freed: hold
    // each weakly and pass over the ones that went.
    std::vector<std::weak_ptr<ProviderElement>> dependents;
    dependents.reserve(dependents_.size());
    for (ProviderElement* d : dependents_) dependents.push_back(d->weak_from_this());
    for (const auto& weak : dependents) {
        if (auto d = weak.lock()) d->invalidate();
    }
}

void ProviderElement::valueChanged() {
    if (building_) return;
    auto keep = shared_from_this();
    invalidateDependents();
    Q_EMIT changed();
}

void ProviderElement::dependOn(const std::shared_ptr<ProviderElement>& dependency) {
    if (std::find(dependencies_.begin(), dependencies_.end(), dependency) != dependencies_.end()) return;
    dependencies_.push_back(dependency);
    dependency->dependents_.push_back(this);
}

bool ProviderElement::disposable() const {
    return lifetime_ == Lifetime::autoDispose && listeners_ == 0 && dependents_.empty() && holds_ == 0 && !building_;
}

ProviderScope::ProviderScope() : alive_(std::make_shared<char>()) {}

ProviderScope::~ProviderScope() {
    closing_ = true;
    alive_.reset();
    // Dependents first, so each teardown sees its dependencies still in place.
    auto elements = std::move(elements_);
    elements_.clear();
    bool progressed = true;
    while (progressed) {
        progressed = false;
        for (auto& [key, element] : elements) {
            if (element && element->dependents_.empty()) {
                element->teardown();
                element.reset();
                progressed = true;
            }
        }
    }
    for (auto& [key, element] : elements) {
        if (element) element->teardown();
    }
}

void ProviderScope::invalidateAll(const void* definition) {
    std::vector<std::shared_ptr<ProviderElement>> matching;
    for (const auto& [key, element] : elements_) {
        if (key.definition == definition) matching.push_back(element);
    }
    for (const auto& element : matching) element->invalidate();
}

const std::any* ProviderScope::overrideFor(const void* definition) const {
    auto it = overrides_.find(definition);
    return it == overrides_.end() ? nullptr : &it->second;
}

void ProviderScope::maybeDispose(ProviderElement* element) {
    if (closing_ || !element->disposable()) return;
    auto it = elements_.find(element->key());
    if (it == elements_.end() || it->second.get() != element) return;
    auto keep = it->second;
    elements_.erase(it);
    keep->teardown();
}

}  // namespace velm::core
