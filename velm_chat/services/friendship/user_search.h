#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class SupabaseClient;
}

namespace velm::chat::user_search {

// The most rows the exact search answers.
inline constexpr int kMaxFound = 20;

// The profiles whose whole username is the text, without regard to case, at most kMaxFound
// rows, the signed-in user left out: rows {"id", "display_name" (may be null), "username"}.
// Every character typed ("*", "%", "_" and "\" too) matches only itself. Throws the
// backend's error; none when nobody is signed in.
QCoro::Task<QList<QJsonObject>> findByExactUsername(supabase::SupabaseClient& client, QString text);

// The profiles whose username holds the text anywhere, without regard to case, at most
// limit rows, the signed-in user left out. "%", "_" and "\" typed match themselves; "*"
// (a wildcard to the backend, never in a username) is dropped. Throws the backend's error;
// none when nobody is signed in or nothing is left to search.
QCoro::Task<QList<QJsonObject>> findByUsernameContaining(supabase::SupabaseClient& client, QString text, int limit);

}  // namespace velm::chat::user_search
