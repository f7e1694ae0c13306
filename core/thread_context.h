#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace velm::core {

// The state a thread keeps once per execution context (the main thread is "main"; the
// background contexts are "bg" and "dl"). Contexts share nothing: every value here is
// created on first use in the calling thread and dies with it.
class ThreadContext {
public:
    // The context's own name: the thread's object name, empty when it has none.
    static QString debugName();
    static bool isMainThread();

    template <typename T>
    static T& local() {
        // The thread's last answer for T, good while no value of the thread was dropped:
        // the map's lookup hashes the type's name, and hot paths ask many times a row.
        struct Last {
            T* value = nullptr;
            std::uint64_t generation = 0;
        };
        thread_local Last last;
        const std::uint64_t now = generation();
        if (last.value && last.generation == now) return *last.value;
        auto& slots = storage();
        auto it = slots.find(std::type_index(typeid(T)));
        if (it == slots.end()) {
            it = slots.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::make_shared<T>())).first;
        }
        last = {static_cast<T*>(it->second.get()), now};
        return *last.value;
    }

    // Drops this thread's value of T; the next local<T>() makes a fresh one (tests, sign-out).
    template <typename T>
    static void reset() {
        storage().erase(std::type_index(typeid(T)));
        dropped();
    }

private:
    static std::unordered_map<std::type_index, std::shared_ptr<void>>& storage();
    // Counts the drops of this thread's values (a reset, the thread's end).
    static std::uint64_t generation();
    static void dropped();
};

}  // namespace velm::core
