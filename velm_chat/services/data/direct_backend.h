#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class PostgrestQuery;
class SupabaseClient;
}  // namespace velm::supabase

namespace velm::chat::direct_backend {

// The data service's calls that go to the backend client directly, past the resilient
// query wrapper: one attempt each, and never without an end. The transport's default
// time-out is set on the request itself, so every transport applies it.

// This thread's backend client; throws std::logic_error before it exists.
supabase::SupabaseClient& client();
// The signed-in user of this thread's client; none when signed out or without a client.
std::optional<QString> signedInUserId();
// The query's answer, within the default time-out.
QCoro::Task<QJsonValue> execute(supabase::PostgrestQuery query);
// The remote procedure's answer, within the default time-out.
QCoro::Task<QJsonValue> rpc(QString name, QJsonObject args);
// The current time in UTC as ISO-8601 text, for columns the client writes.
QString nowUtcText();

}  // namespace velm::chat::direct_backend
