#pragma once

#include "core/date_time.h"

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The two reads of the delivery audit; none when the read failed.
class DeliveryAuditBackend {
public:
    virtual ~DeliveryAuditBackend() = default;
    // "conversation_id" of the user's active memberships, at most 300.
    virtual QCoro::Task<std::optional<QJsonArray>> activeMemberships(QString userId) = 0;
    // Rows "sent" or "decryption_failed" of these conversations created at or after since,
    // newest first, at most 400.
    virtual QCoro::Task<std::optional<QJsonArray>> recentUndelivered(QStringList conversationIds, QString since) = 0;
};

// Through the query wrapper: two attempts of 12 s each.
class SupabaseDeliveryAuditBackend final : public DeliveryAuditBackend {
public:
    QCoro::Task<std::optional<QJsonArray>> activeMemberships(QString userId) override;
    QCoro::Task<std::optional<QJsonArray>> recentUndelivered(QStringList conversationIds, QString since) override;
};

// A log line on how the user's messages of the last day fared: own texts still only "sent"
// after two minutes and rows nobody could decrypt. Diagnostics only: nothing is written,
// and it runs at most once every 5 minutes per instance.
class DeliveryAudit {
public:
    static constexpr qint64 kIntervalMs = 300000;
    static constexpr qint64 kStuckAfterMs = 120000;

    struct Summary {
        int checked = 0;
        int stuck = 0;
        int failed = 0;
        QStringList samples;
    };
    // Counts the rows of one read for the user, as of now.
    static Summary summarize(const QJsonArray& rows, const QString& userId, const core::DateTime& now);

    explicit DeliveryAudit(std::shared_ptr<DeliveryAuditBackend> backend);

    // Started without waiting; never fails.
    QCoro::Task<> run(QString userId);

private:
    std::shared_ptr<DeliveryAuditBackend> backend_;
    std::optional<qint64> lastRunAtMs_;
};

}  // namespace velm::chat
