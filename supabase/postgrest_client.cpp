/*
 * Builds and sends remote-procedure calls and derives clients for other schemas. The answer passes
 * through sendPostgrest, so calls share the error and JSON handling of table queries.
 */
#include "supabase/postgrest_client.h"

#include <QJsonDocument>

namespace velm::supabase {

PostgrestClient PostgrestClient::schema(const QString& name) const {
    // Works on a copy, so this client keeps its own schema.
    PostgrestTarget t = target_;
    t.schema = name;
    return PostgrestClient(std::move(t));
}

HttpRequest PostgrestClient::rpcRequest(const QString& name, const QJsonObject& args, const RpcOptions& options) const {
    HttpRequest r;
    r.method = "POST";
    r.url = restPath(target_.restUrl, QStringLiteral("/rpc"), name);
    r.headers = target_.headers;
    // An empty schema sends no profile header and leaves the choice to the server.
    if (!target_.schema.isEmpty()) r.setHeader("Content-Profile", target_.schema.toUtf8());
    r.setHeader("Content-Type", "application/json");
    if (options.count) {
        // Indexed by the enum's value, so the order must follow CountMode.
        static const char* names[] = {"count=exact", "count=planned", "count=estimated"};
        r.setHeader("Prefer", names[int(*options.count)]);
    }
    r.body = QJsonDocument(args).toJson(QJsonDocument::Compact);
    r.timeoutMs = options.timeoutMs;
    return r;
}

QCoro::Task<QJsonValue> PostgrestClient::rpc(const QString& name, const QJsonObject& args, RpcOptions options) const {
    // Not a coroutine: name and args are used up before anything suspends, and a bad name throws
    // straight from the call.
    return responseData(sendPostgrest(target_.transport, rpcRequest(name, args, options)));
}

}  // namespace velm::supabase
