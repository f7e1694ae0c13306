#pragma once

#include "supabase/postgrest_query.h"

#include <QJsonObject>

namespace velm::supabase {

struct RpcOptions {
    std::optional<qint64> timeoutMs;
    std::optional<CountMode> count;
};

// The REST tables and remote procedures of one schema, with the credentials of the moment.
class PostgrestClient {
public:
    explicit PostgrestClient(PostgrestTarget target) : target_(std::move(target)) {}

    // The same credentials on another schema (through the profile headers).
    PostgrestClient schema(const QString& name) const;
    PostgrestQuery from(const QString& table) const { return PostgrestQuery(target_, table); }
    // POST /rest/v1/rpc/<name> with the arguments as JSON; answers the result as sent
    // (null for none) and throws as PostgrestQuery::execute does.
    QCoro::Task<QJsonValue> rpc(const QString& name, const QJsonObject& args = {}, RpcOptions options = {}) const;
    HttpRequest rpcRequest(const QString& name, const QJsonObject& args, const RpcOptions& options = {}) const;

    const PostgrestTarget& target() const { return target_; }

private:
    PostgrestTarget target_;
};

}  // namespace velm::supabase
