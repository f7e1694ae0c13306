#pragma once

#include <optional>
#include <utility>

namespace velm::chat {

// One column of a partial row: absent (not written), present with a value, or present with
// null (NULL written).
template <typename T>
class Value {
public:
    Value() = default;                                   // absent
    Value(T value) : present_(true), value_(std::move(value)) {}  // present
    template <typename U>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, T>) &&
                 (!std::is_same_v<std::decay_t<U>, Value<T>>) && (!std::is_same_v<std::decay_t<U>, std::nullopt_t>)
    Value(U&& value) : present_(true), value_(T(std::forward<U>(value))) {}

    static Value absent() { return Value(); }
    static Value null() {
        Value v;
        v.present_ = true;
        return v;
    }
    // Present with the value, or with null when there is none.
    static Value of(std::optional<T> value) {
        Value v;
        v.present_ = true;
        v.value_ = std::move(value);
        return v;
    }
    // Present with the value, absent when there is none.
    static Value absentIfNull(std::optional<T> value) { return value ? Value(std::move(*value)) : Value(); }

    bool present() const { return present_; }
    bool isNull() const { return present_ && !value_; }
    const std::optional<T>& value() const { return value_; }

    bool operator==(const Value& o) const = default;

private:
    bool present_ = false;
    std::optional<T> value_;
};

}  // namespace velm::chat
