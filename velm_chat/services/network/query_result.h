#pragma once

#include <QString>

#include <optional>

namespace velm::chat {

// The outcome of a wrapped backend call: the value, or the text form of the last failure
// (other code searches that text for failure kind names and "offline ("). A read of at
// most one row succeeds without data when there is no row. A unique violation ("23505")
// is not an outcome: it is thrown as the backend's error.
template <typename T>
struct QueryResult {
    bool success = false;
    std::optional<T> data;
    QString error;

    static QueryResult succeeded(T value) { return QueryResult{true, std::move(value), {}}; }
    // A read of at most one row: its row, or none.
    static QueryResult found(std::optional<T> row) { return QueryResult{true, std::move(row), {}}; }
    static QueryResult failed(QString error) { return QueryResult{false, std::nullopt, std::move(error)}; }
};

}  // namespace velm::chat
