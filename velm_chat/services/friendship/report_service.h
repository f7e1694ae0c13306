#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class SupabaseClient;
}

namespace velm::chat {

// The support account (the profile named "support") and the wording of a user report,
// which the reporting screens send to it as an ordinary encrypted text.
class ReportService {
public:
    explicit ReportService(supabase::SupabaseClient* client = nullptr);

    // None when no such profile exists or the look-up fails (logged).
    QCoro::Task<std::optional<QString>> getSupportUserId();
    // Remembers the id for isSupport; a failed look-up keeps what was stored.
    static QCoro::Task<> loadSupportUserId();
    static bool isSupport(const std::optional<QString>& userId);
    // The remembered id, none before a look-up found one.
    static std::optional<QString> cachedSupportUserId();
    static bool isSupportChat(const std::optional<QString>& one, const std::optional<QString>& two);
    // Sets the remembered id directly (tests, the shell after its own look-up).
    static void setSupportUserIdForTesting(std::optional<QString> id);

    static QString formatReportMessage(const std::optional<QString>& details, const QString& reason,
                                       const QString& reportedUserId, const QString& reportedUserName,
                                       const QString& reporterName, const QString& reporterUsername);

private:
    supabase::SupabaseClient& client() const;
    supabase::SupabaseClient* client_;
};

}  // namespace velm::chat
