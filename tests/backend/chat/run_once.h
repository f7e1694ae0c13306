#pragma once

#include "core/async.h"
#include "supabase/errors.h"
#include "velm_chat/services/network/query_result.h"

#include <QJsonValue>

#include <functional>
#include <memory>

namespace velm::test {

// In place of the resilient query wrapper: runs the operation once and counts it; the
// unique violation goes through as the backend's error.
inline QCoro::Task<chat::QueryResult<QJsonValue>> runOnce(std::shared_ptr<int> calls,
                                                          std::function<QCoro::Task<QJsonValue>()> operation) {
    ++*calls;
    QString error;
    try {
        auto value = co_await operation();
        co_return chat::QueryResult<QJsonValue>::succeeded(value);
    } catch (const supabase::PostgrestException& e) {
        if (e.code() == QStringLiteral("23505")) throw;
        error = e.toString();
    } catch (...) {
        error = core::currentExceptionText();
    }
    co_return chat::QueryResult<QJsonValue>::failed(error);
}

}  // namespace velm::test
