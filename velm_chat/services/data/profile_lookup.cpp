/*
 * Fetches user names by id, from the backend's "profiles" table or from a reader installed for the
 * current thread context. fetchProfiles() chooses the source when it starts; setReader() changes
 * that choice for later calls. A failed backend query surfaces as an exception, so an empty result
 * means that no rows came back.
 */
#include "velm_chat/services/data/profile_lookup.h"

#include "core/thread_context.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/network/supabase_query_service.h"

#include <QJsonArray>
#include <QJsonObject>

#include <stdexcept>

namespace velm::chat::profile_lookup {

namespace {
constexpr int kAttempts = 1;
constexpr std::chrono::milliseconds kTimeout{10000};

struct Installed {
    Reader reader;
};

QCoro::Task<std::vector<ProfileRow>> readFromBackend(QStringList ids) {
    auto operation = [ids]() -> QCoro::Task<QJsonValue> {
        // A named query: the GCC 12 workaround (core/async.h).
        supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("profiles"));
        query.select(QStringLiteral("id, username, display_name")).in(QStringLiteral("id"), ids);
        QJsonValue rows = co_await query.execute();
        co_return rows;
    };
    auto result = co_await SupabaseQueryService::query(QStringLiteral("profile_names"), std::move(operation), kAttempts,
                                                       kTimeout);
    if (!result.success) throw std::runtime_error(result.error.toStdString());
    std::vector<ProfileRow> rows;
    for (const QJsonValue& v : result.data->toArray()) {
        // A field that is missing, null or not text becomes an empty string, so callers must
        // expect empty names.
        const QJsonObject row = v.toObject();
        rows.push_back({row.value(QStringLiteral("id")).toString(), row.value(QStringLiteral("username")).toString(),
                        row.value(QStringLiteral("display_name")).toString()});
    }
    co_return rows;
}
}  // namespace

QCoro::Task<std::vector<ProfileRow>> fetchProfiles(QStringList ids) {
    // The reader is copied, not referenced: setReader() may run while this coroutine is suspended,
    // and the function being awaited must outlive that.
    const Reader reader = core::ThreadContext::local<Installed>().reader;
    std::vector<ProfileRow> rows;
    if (reader) {
        rows = co_await reader(std::move(ids));
    } else {
        rows = co_await readFromBackend(std::move(ids));
    }
    co_return rows;
}

void setReader(Reader reader) { core::ThreadContext::local<Installed>().reader = std::move(reader); }

}  // namespace velm::chat::profile_lookup
