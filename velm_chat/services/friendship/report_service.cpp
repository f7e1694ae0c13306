/*
 * Finds the account that receives user reports, remembers its id and builds the text of a report.
 * loadSupportUserId fetches the id once and keeps it per thread; isSupport and isSupportChat then
 * answer from that copy without a request. Until a load has succeeded on the calling thread, both
 * answer false for every id.
 */
#include "velm_chat/services/friendship/report_service.h"

#include "core/async.h"
#include "supabase/http_transport.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/friendship/profile_service.h"
#include "velm_chat/utils/logger.h"

#include <QJsonObject>

namespace velm::chat {

namespace {

// Returns a reference, so the loader and the test setter write through the same function that the
// checks read from. Each thread has its own value, and a load on one thread is not seen on
// another.
std::optional<QString>& supportUserId() {
    thread_local std::optional<QString> id;
    return id;
}

}  // namespace

ReportService::ReportService(supabase::SupabaseClient* client) : client_(client) {}

supabase::SupabaseClient& ReportService::client() const {
    return client_ ? *client_ : supabase::SupabaseClient::instance();
}

// Looks the account up by the exact username "support" on every call and does not touch the cached
// id; storing it is left to loadSupportUserId.
QCoro::Task<std::optional<QString>> ReportService::getSupportUserId() {
    try {
        auto query = client().from(QStringLiteral("profiles")).select(QStringLiteral("id"));
        query.eq(QStringLiteral("username"), QStringLiteral("support")).maybeSingle();
        query.timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
        auto pending = query.execute();
        const QJsonValue row = co_await std::move(pending);
        if (!row.isObject()) {
            Logger::error(QStringLiteral("REPORT: No user with the username \"support\" exists"));
            co_return std::nullopt;
        }
        const QString id = row.toObject().value(QLatin1String("id")).toString();
        co_return id;
    } catch (...) {
        Logger::error(QStringLiteral("REPORT: Error finding support user: ") + core::currentExceptionText());
    }
    co_return std::nullopt;
}

QCoro::Task<> ReportService::loadSupportUserId() {
    ReportService service;
    const auto id = co_await service.getSupportUserId();
    // A failed lookup leaves an id loaded earlier in place.
    if (id) supportUserId() = *id;
}

bool ReportService::isSupport(const std::optional<QString>& userId) {
    // Both sides must be present, so a missing user id never matches an id that has not been
    // loaded.
    return userId && supportUserId() && *userId == *supportUserId();
}

bool ReportService::isSupportChat(const std::optional<QString>& one, const std::optional<QString>& two) {
    return isSupport(one) || isSupport(two);
}

std::optional<QString> ReportService::cachedSupportUserId() { return supportUserId(); }

void ReportService::setSupportUserIdForTesting(std::optional<QString> id) { supportUserId() = std::move(id); }

QString ReportService::formatReportMessage(const std::optional<QString>& details, const QString& reason,
                                           const QString& reportedUserId, const QString& reportedUserName,
                                           const QString& reporterName, const QString& reporterUsername) {
    QString text = QStringLiteral("📢 USER REPORT\n\n");
    text += QStringLiteral("Reporter: ") + reporterName + QStringLiteral(" (@") + reporterUsername + QStringLiteral(")\n");
    text += QStringLiteral("Reported User: ") + reportedUserName + QStringLiteral(" (ID: ") + reportedUserId +
            QStringLiteral(")\n");
    text += QStringLiteral("Reason: ") + reason + QStringLiteral("\n");
    // The line is left out altogether when there are no details, so the report shows no empty
    // label.
    if (details && !details->isEmpty()) text += QStringLiteral("Details: ") + *details + QStringLiteral("\n");
    text += QStringLiteral("\nReported at: ") + ProfileService::localTimestamp() + QStringLiteral("\n");
    return text;
}

}  // namespace velm::chat
