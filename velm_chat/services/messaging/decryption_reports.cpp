#include "velm_chat/services/messaging/decryption_reports.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_chat/models/download_status.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/preference_json.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_chat/utils/logger.h"

#include <QHash>
#include <QJsonDocument>
#include <QSet>

namespace velm::chat {

namespace {

const QString kStatePrefix = QStringLiteral("velm_identity_state_");

QCoro::Task<QJsonObject> backendBatch(QList<QJsonObject> rows) {
    auto posting = status_update_rpc::updateMessageStatusBatch(std::move(rows));
    QJsonObject answer = co_await std::move(posting);
    co_return answer;
}

QSet<QString> refusedIdsOf(const QJsonObject& answer) {
    QSet<QString> ids;
    const QJsonValue results = answer.value(QStringLiteral("results"));
    if (!results.isObject()) return ids;
    for (const QJsonValue& id : results.toObject().value(QStringLiteral("refused_ids")).toArray()) {
        if (id.isString()) ids.insert(id.toString());
    }
    return ids;
}

}  // namespace

DecryptionReports::DecryptionReports(Deps deps) : deps_(std::move(deps)) {
    if (!deps_.postBatch) deps_.postBatch = backendBatch;
}

DecryptionReports::~DecryptionReports() { *alive_ = false; }

QString DecryptionReports::queueKey(const QString& userId) { return QStringLiteral("velm_deferred_decrypt_reports_") + userId; }

bool DecryptionReports::identityStateAllowsReporting(const QString& userId) {
    try {
        const std::optional<QString> state = platform::Preferences::instance().getString(kStatePrefix + userId);
        if (!state || state->isEmpty()) return true;
        static const QStringList kBlocking{QStringLiteral("unknown"),           QStringLiteral("supersededLocalKey"),
                                           QStringLiteral("foreignLocalKey"),    QStringLiteral("newDevice"),
                                           QStringLiteral("zeroActiveForeign"), QStringLiteral("zeroActiveNoLocal")};
        return !kBlocking.contains(*state);
    } catch (...) {
        return true;
    }
}

QStringList DecryptionReports::queued(const QString& userId) const {
    return preference_json::textList(
        platform::Preferences::instance().update(queueKey(userId), [](const std::optional<QJsonValue>& v) { return v; }));
}

void DecryptionReports::report(QString messageId) {
    if (refused_.contains(messageId)) return;
    const std::optional<QString> user = deps_.signedIn ? deps_.signedIn() : std::nullopt;
    if (!user) return;
    core::start(reportNow(*user, std::move(messageId)), QStringLiteral("decryption failure report"));
}

QCoro::Task<> DecryptionReports::reportNow(QString userId, QString messageId) {
    try {
        if (!identityStateAllowsReporting(userId)) {
            enqueue(userId, messageId);
            Logger::info(QStringLiteral("🛑 DECRYPT REPORT DEFERRED: ") + messageId +
                         QStringLiteral(" — this device is not on the account's published identity key; queued for "
                                        "the post-repair drain"));
            co_return;
        }
        auto posting = post(userId, messageId);
        co_await std::move(posting);
    } catch (...) {
        Logger::warning(QStringLiteral("Failed to report decryption failure for ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}

QCoro::Task<DecryptionReports::Posted> DecryptionReports::post(QString userId, QString messageId) {
    auto alive = alive_;
    bool answered = false;
    try {
        QList<QJsonObject> rows;
        rows.append(QJsonObject{{QStringLiteral("message_id"), messageId},
                                {QStringLiteral("status"), QStringLiteral("decryption_failed")}});
        auto posting = deps_.postBatch(std::move(rows));
        const QJsonObject answer = co_await std::move(posting);
        if (!*alive) {
            // Its answer can no longer be settled here: the next drain sends it again.
            enqueue(userId, messageId);
            co_return Posted::failed;
        }
        if (refusedIdsOf(answer).contains(messageId)) {
            rememberRefused(messageId);
            Logger::warning(QStringLiteral("🚫 DECRYPT REPORT REFUSED by server for ") + messageId +
                            QStringLiteral(" — this account is neither the row's recipient nor a live participant; "
                                           "not retrying"));
            co_return Posted::refused;
        }
        if (answer.value(QStringLiteral("success")).toBool()) {
            Logger::info(QStringLiteral("📤 Reported decryption failure for message ") + messageId);
            co_return Posted::reported;
        }
        answered = true;
    } catch (...) {
        Logger::warning(QStringLiteral("Failed to report decryption failure for ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    if (!*alive) {
        enqueue(userId, messageId);
        co_return Posted::failed;
    }
    if (answered) {
        Logger::warning(QStringLiteral("Failed to report decryption failure for ") + messageId +
                        QStringLiteral(": the status call did not succeed — queued again"));
    }
    // Neither reported nor refused: the next drain of this account tries it again.
    enqueue(userId, messageId);
    co_return Posted::failed;
}

void DecryptionReports::rememberRefused(const QString& messageId) {
    refused_.removeAll(messageId);
    refused_.append(messageId);
    while (refused_.size() > kRefusedLimit) refused_.removeFirst();
}

void DecryptionReports::enqueue(const QString& userId, const QString& messageId) {
    try {
        platform::Preferences::instance().update(queueKey(userId), [&](const std::optional<QJsonValue>& stored) {
            QStringList ids = preference_json::textList(stored);
            if (ids.contains(messageId)) return stored;
            ids.append(messageId);
            while (ids.size() > kQueueLimit) ids.removeFirst();
            return std::optional<QJsonValue>(preference_json::listValue(ids));
        });
    } catch (...) {
        Logger::warning(QStringLiteral("enqueueDeferredDecryptReport(") + messageId + QStringLiteral("): ") +
                        core::currentExceptionText());
    }
}

void DecryptionReports::enqueueAll(const QString& userId, const QStringList& messageIds) {
    for (const QString& id : messageIds) enqueue(userId, id);
}

QStringList DecryptionReports::take(const QString& userId) {
    QStringList batch;
    try {
        platform::Preferences::instance().update(queueKey(userId), [&](const std::optional<QJsonValue>& stored) {
            const QStringList ids = preference_json::textList(stored);
            if (ids.isEmpty()) return std::optional<QJsonValue>();
            batch = ids.mid(0, kDrainBatch);
            const QStringList rest = ids.mid(kDrainBatch);
            return rest.isEmpty() ? std::optional<QJsonValue>() : std::optional<QJsonValue>(preference_json::listValue(rest));
        });
    } catch (...) {
        Logger::warning(QStringLiteral("takeDeferredDecryptReportIds: ") + core::currentExceptionText());
        batch.clear();
    }
    return batch;
}

QCoro::Task<> DecryptionReports::processDeferredDecryptionReports() {
    auto alive = alive_;
    const std::optional<QString> user = deps_.signedIn ? deps_.signedIn() : std::nullopt;
    if (!user || !identityStateAllowsReporting(*user) || !deps_.fetchRows || !deps_.repair) co_return;
    const QString userId = *user;
    const QStringList batch = take(userId);
    if (batch.isEmpty()) co_return;
    Logger::info(QStringLiteral("🩹 DEFERRED REPORTS: draining %1 id(s)").arg(batch.size()));
    QJsonArray rows;
    try {
        auto fetching = deps_.fetchRows(batch);
        rows = co_await std::move(fetching);
    } catch (...) {
        Logger::warning(QStringLiteral("🩹 DEFERRED REPORTS: fetch failed — requeueing: ") + core::currentExceptionText());
        for (const QString& id : batch) enqueue(userId, id);
        co_return;
    }
    // A drain that a sign-out or a switch interrupts puts back what it had not settled.
    if (!*alive) {
        enqueueAll(userId, batch);
        co_return;
    }
    QHash<QString, QJsonObject> byId;
    for (const QJsonValue& row : rows) byId.insert(row.toObject().value(QStringLiteral("id")).toString(), row.toObject());
    int repaired = 0;
    QStringList toReport;
    for (qsizetype i = 0; i < batch.size(); ++i) {
        const QString& id = batch.at(i);
        if (refused_.contains(id) || !byId.contains(id)) continue;
        // The account that owns the queue is the one this drain repairs for.
        if (!deps_.signedIn || deps_.signedIn() != userId) {
            enqueue(userId, id);
            continue;
        }
        try {
            auto repairing = deps_.repair(byId.value(id));
            const bool reads = co_await std::move(repairing);
            if (!*alive) {
                enqueueAll(userId, toReport + batch.mid(reads ? i + 1 : i));
                co_return;
            }
            if (reads) {
                ++repaired;
                continue;
            }
        } catch (...) {
            Logger::warning(QStringLiteral("🩹 DEFERRED REPORTS: ") + id + QStringLiteral(" — ") +
                            core::currentExceptionText());
        }
        toReport << id;
    }
    int reported = 0;
    int requeued = 0;
    int posted = 0;
    for (qsizetype i = 0; i < toReport.size(); ++i) {
        const QString& id = toReport.at(i);
        const bool sameAccount = deps_.signedIn && deps_.signedIn() == userId;
        if (sameAccount && posted < kReportsPerDrain) {
            ++posted;
            auto posting = post(userId, id);
            const Posted answer = co_await std::move(posting);
            if (!*alive) {
                enqueueAll(userId, toReport.mid(i + 1));
                co_return;
            }
            if (answer == Posted::failed) {
                ++requeued;
            } else {
                ++reported;
            }
        } else {
            enqueue(userId, id);
            ++requeued;
        }
    }
    Logger::info(QStringLiteral("🩹 DEFERRED REPORTS: repaired=%1 reported=%2 requeued=%3").arg(repaired).arg(reported).arg(requeued));
}

QCoro::Task<bool> DecryptionReports::requeueMediaDownloadForDeferredReport(QJsonObject row, QString type,
                                                                         std::optional<qint64> sizeBytes) {
    const QString id = row.value(QStringLiteral("id")).toString();
    try {
        QString address = row.value(QStringLiteral("media_url")).toString();
        if (address.isEmpty()) address = row.value(QStringLiteral("media_path")).toString();
        if (address.isEmpty()) co_return false;
        const QJsonValue metaValue = row.value(QStringLiteral("encryption_metadata"));
        QJsonObject metadata;
        if (metaValue.isObject()) {
            metadata = metaValue.toObject();
        } else if (metaValue.isString() && !metaValue.toString().trimmed().isEmpty()) {
            const QJsonDocument doc = QJsonDocument::fromJson(metaValue.toString().toUtf8());
            if (!doc.isObject()) co_return false;
            metadata = doc.object();
        } else {
            co_return false;
        }
        const QJsonValue epochValue = row.value(QStringLiteral("encryption_epoch"));
        const std::optional<qint64> epoch =
            epochValue.isDouble() ? std::optional<qint64>(epochValue.toInteger()) : std::nullopt;
        DatabaseService::instance().updateMessageDownloadStatus(id, DownloadStatus::pending);
        auto starting = BackgroundDownloadManager::instance().startMediaDownload(epoch, true, metadata, address, id, type,
                                                                                sizeBytes);
        const std::optional<QString> task = co_await std::move(starting);
        co_return task.has_value();
    } catch (...) {
        Logger::warning(QStringLiteral("🩹 DEFERRED REPORTS: media re-download for ") + id + QStringLiteral(" failed: ") +
                        core::currentExceptionText());
    }
    co_return false;
}

}  // namespace velm::chat
