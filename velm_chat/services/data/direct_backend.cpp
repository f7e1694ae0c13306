#include "velm_chat/services/data/direct_backend.h"

#include "core/date_time.h"
#include "supabase/http_transport.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/session/supabase_auth_provider.h"

namespace velm::chat::direct_backend {

supabase::SupabaseClient& client() { return supabase::SupabaseClient::instance(); }

std::optional<QString> signedInUserId() { return SupabaseAuthProvider::signedInUserId(); }

QCoro::Task<QJsonValue> execute(supabase::PostgrestQuery query) {
    query.timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
    auto pending = query.execute();
    QJsonValue answer = co_await std::move(pending);
    co_return answer;
}

QCoro::Task<QJsonValue> rpc(QString name, QJsonObject args) {
    supabase::RpcOptions options;
    options.timeoutMs = supabase::QtHttpTransport::kDefaultTimeoutMs;
    auto pending = client().rpc(name, args, options);
    QJsonValue answer = co_await std::move(pending);
    co_return answer;
}

QString nowUtcText() { return core::DateTime::nowUtc().toIso8601String(); }

}  // namespace velm::chat::direct_backend
