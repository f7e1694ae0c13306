#pragma once

#include "core/async.h"
#include "supabase/errors.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"

#include <functional>
#include <memory>

namespace velm::test {

// One attempt of a backend query, without the resilient wrapper's retries; a unique
// violation passes through as the wrapper lets it.
inline QCoro::Task<chat::QueryResult<QJsonValue>> runQueryOnce(std::function<QCoro::Task<QJsonValue>()> operation) {
    QString error;
    try {
        auto value = co_await operation();
        co_return chat::QueryResult<QJsonValue>::succeeded(value);
    } catch (const supabase::PostgrestException& e) {
        if (e.isUniqueViolation()) throw;
        error = e.toString();
    } catch (...) {
        error = core::currentExceptionText();
    }
    co_return chat::QueryResult<QJsonValue>::failed(error);
}

// The key backend of one account over its own backend client, one attempt per query.
inline std::shared_ptr<chat::SupabaseEncryptionBackend> directEncryptionBackend(supabase::SupabaseClient* client) {
    chat::SupabaseEncryptionBackend::ResilientQuery query = [](QString, std::function<QCoro::Task<QJsonValue>()> operation,
                                                               int, qint64) { return runQueryOnce(std::move(operation)); };
    chat::SupabaseEncryptionBackend::ClientSource source = [client]() -> supabase::SupabaseClient& { return *client; };
    return std::make_shared<chat::SupabaseEncryptionBackend>(query, source);
}

}  // namespace velm::test
