#pragma once

#include <QString>

#include <optional>
#include <utility>

namespace velm::core {

// The latest event of a stream or the outcome of one asynchronous result: still loading,
// a value, or a failure's text.
template <typename T>
class AsyncValue {
public:
    enum class Kind { loading, data, error };

    static AsyncValue loading() { return AsyncValue(); }
    static AsyncValue data(T value) {
        AsyncValue v;
        v.kind_ = Kind::data;
        v.value_ = std::move(value);
        return v;
    }
    static AsyncValue error(QString text) {
        AsyncValue v;
        v.kind_ = Kind::error;
        v.error_ = std::move(text);
        return v;
    }

    Kind kind() const { return kind_; }
    bool isLoading() const { return kind_ == Kind::loading; }
    bool hasValue() const { return kind_ == Kind::data; }
    bool hasError() const { return kind_ == Kind::error; }
    // Only meaningful with hasValue().
    const T& value() const { return *value_; }
    const QString& error() const { return error_; }

private:
    Kind kind_ = Kind::loading;
    std::optional<T> value_;
    QString error_;
};

}  // namespace velm::core
