#pragma once

#include <QString>

#include <optional>

namespace velm::chat {

// The outcome of a wrapped backend call: the value, or the text form of the last failure
// (other code searches that text for failure kind names and "offline (").
template <typename T>
struct QueryResult {
    bool success = false;
    std::optional<T> data;
    QString error;

    static QueryResult succeeded(T value) { return QueryResult{true, std::move(value), {}}; }
    static QueryResult failed(QString error) { return QueryResult{false, std::nullopt, std::move(error)}; }
};

}  // namespace velm::chat
