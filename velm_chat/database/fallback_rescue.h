#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class AccountId;

// What a scan of the shared fallback file found for one account.
struct FallbackRescueReport {
    bool exists = false;
    qint64 sizeBytes = 0;
    std::optional<QString> error;
    qint64 totalMessages = 0;
    qint64 recoverableMessages = 0;
    bool hasNoteToSelf = false;
    qint64 groupCount = 0;
    qint64 directCount = 0;
    qint64 undecidableCount = 0;
    bool multiAccount = false;

    // Whether a readable file holds anything of the account.
    bool hasAccountData() const;
    // The one-line text of the report.
    QString summary() const;
    bool operator==(const FallbackRescueReport&) const = default;
};

// Read-only look at "velm_chat_shared_fallback.db", which older versions may have filled
// with chat data; nothing in it is ever written or copied back.
class FallbackRescue {
public:
    // "size:mtime" of the file and its WAL; none without the file, "unknown" on a failure.
    static QCoro::Task<std::optional<QString>> fingerprint();
    // Never fails: a failure becomes a report that carries it.
    static QCoro::Task<FallbackRescueReport> detect(AccountId account);
};

}  // namespace velm::chat
