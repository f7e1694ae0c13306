#pragma once

#include "velm_chat/services/session/signed_in_user.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The receiving half of the undecryptable-message loop: a message this device could not
// decrypt is reported to the backend ("decryption_failed", so that its sender re-encrypts
// it), or, while this device is not on the account's published identity key, recorded in
// the account's queue "velm_deferred_decrypt_reports_" + user id for repair. The drain
// fetches the recorded rows again, repairs what now decrypts, and reports the rest.
class DecryptionReports {
public:
    static constexpr int kQueueLimit = 500;
    static constexpr int kDrainBatch = 100;
    static constexpr int kReportsPerDrain = 25;
    static constexpr int kRefusedLimit = 200;

    struct Deps {
        SignedInUserSource signedIn;
        // The status batch call; none: the backend's.
        std::function<QCoro::Task<QJsonObject>(QList<QJsonObject> rows)> postBatch;
        // The server rows of these ids; throws when the fetch fails.
        std::function<QCoro::Task<QJsonArray>(QStringList ids)> fetchRows;
        // Stores or merges the row again; true when the message now reads.
        std::function<QCoro::Task<bool>(QJsonObject row)> repair;
    };

    explicit DecryptionReports(Deps deps);
    ~DecryptionReports();
    DecryptionReports(const DecryptionReports&) = delete;
    DecryptionReports& operator=(const DecryptionReports&) = delete;

    // Starts the report of one message without waiting for it; never throws.
    void report(QString messageId);
    // One batch of the signed-in account's queue.
    QCoro::Task<> processDeferredDecryptionReports();
    // Forgets the refused ids (the service's dispose).
    void reset() { refused_.clear(); }

    static QString queueKey(const QString& userId);
    // Whether this device's identity state lets it report (absent or unknown: yes).
    static bool identityStateAllowsReporting(const QString& userId);
    QStringList queued(const QString& userId) const;
    // A stored media message that still does not read: its download starts again from the
    // server row (its address and metadata), the stored row back to pending. True when the
    // download started.
    static QCoro::Task<bool> requeueMediaDownloadForDeferredReport(QJsonObject row, QString type,
                                                                   std::optional<qint64> sizeBytes);

private:
    QCoro::Task<> reportNow(QString userId, QString messageId);
    enum class Posted { reported, refused, failed };
    // A call that failed altogether puts the id back in the account's queue.
    QCoro::Task<Posted> post(QString userId, QString messageId);
    // Both touch only the account's preference key, so they run even after this object is gone.
    static void enqueue(const QString& userId, const QString& messageId);
    static void enqueueAll(const QString& userId, const QStringList& messageIds);
    static QStringList take(const QString& userId);
    void rememberRefused(const QString& messageId);

    Deps deps_;
    QStringList refused_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
