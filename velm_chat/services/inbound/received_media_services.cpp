#include "velm_chat/services/inbound/received_media_services.h"
#include "core/json_number.h"

#include "core/date_time.h"
#include "velm_chat/database/chat_session.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/media_file_crypto.h"
#include "velm_chat/services/inbound/ingest_helpers.h"
#include "velm_chat/services/inbound/multi_device_state.h"
#include "velm_chat/services/inbound/supabase_inbound_backend.h"
#include "velm_chat/services/media/video_thumbnail_helper.h"
#include "velm_chat/services/network/supabase_query_service.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace velm::chat {

namespace {

// messages rows of the given ids with the given columns, through the query wrapper; none
// when the call did not succeed.
QCoro::Task<std::optional<QJsonArray>> readMessages(QString label, QString columns, QStringList ids, int attempts,
                                                    qint64 timeoutMs) {
    auto operation = [columns, ids]() -> QCoro::Task<QJsonValue> {
        supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("messages"));
        query.select(columns);
        if (ids.size() == 1) query.eq(QStringLiteral("id"), ids.first());
        else query.in(QStringLiteral("id"), ids);
        QJsonValue rows = co_await query.execute();
        co_return rows;
    };
    auto querying = SupabaseQueryService::query(std::move(label), std::move(operation), attempts,
                                                std::chrono::milliseconds(timeoutMs));
    const auto result = co_await std::move(querying);
    if (!result.success || !result.data) co_return std::nullopt;
    co_return result.data->toArray();
}

std::optional<qint64> epochOf(const QJsonValue& v) { return core::jsonInteger(v); }

std::optional<QString> nonEmpty(const QJsonValue& v) {
    if (!v.isString() || v.toString().isEmpty()) return std::nullopt;
    return v.toString();
}

QJsonObject metadataObject(const QJsonValue& v) {
    if (v.isObject()) return v.toObject();
    if (!v.isString() || v.toString().trimmed().isEmpty()) return {};
    const QJsonDocument doc = QJsonDocument::fromJson(v.toString().toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

}  // namespace

ReceivedMediaServices::ReceivedMediaServices(std::shared_ptr<EncryptionBackend> backend, platform::SecureStore* store)
    : backend_(std::move(backend)), store_(store) {}

QUrl ReceivedMediaServices::backendUrl() {
    try {
        return supabase::SupabaseClient::instance().url();
    } catch (...) {
        return {};
    }
}

std::optional<Message> ReceivedMediaServices::getMessageById(const QString& id) {
    return DatabaseService::instance().getMessageById(id);
}

std::optional<QString> ReceivedMediaServices::currentUserId() {
    const std::optional<User> user = DatabaseService::instance().getCurrentUser();
    if (!user) return std::nullopt;
    return user->id;
}

bool ReceivedMediaServices::isConversationProvablyGroup(const QString& conversationId) {
    return DatabaseService::instance().isConversationProvablyGroup(conversationId);
}

void ReceivedMediaServices::updateDownloadStatus(const QString& id, DownloadStatus status, std::optional<double> progress,
                                                 std::optional<QString> taskId, std::optional<QString> error,
                                                 bool onlyIfNotCompleted) {
    DatabaseService::instance().updateMessageDownloadStatus(
        id, status, DownloadStatusUpdate{progress, std::move(taskId), std::move(error), onlyIfNotCompleted});
}

void ReceivedMediaServices::updateDownloadProgress(const QString& id, double progress) {
    DatabaseService::instance().updateMessageDownloadProgress(id, progress);
}

void ReceivedMediaServices::updateAfterDownload(const QString& id, const QString& storedPath) {
    DatabaseService::instance().updateMessageAfterDownload(id, storedPath);
}

void ReceivedMediaServices::updateVideoThumbnailPath(const QString& id, const QString& storedPath) {
    DatabaseService::instance().updateMessageVideoThumbnailPath(id, storedPath);
}

void ReceivedMediaServices::updateEncryptionMetadata(const QString& id, const QString& iv,
                                                     const std::optional<QString>& authTag) {
    DatabaseService::instance().updateMessageEncryptionMetadata(id, iv, authTag);
}

std::vector<Message> ReceivedMediaServices::messagesWithPendingDownloads() {
    return DatabaseService::instance().getMessagesWithPendingDownloads();
}

std::vector<Message> ReceivedMediaServices::incomingMediaPendingAutoDownload(const QString& userId) {
    return DatabaseService::instance().getIncomingMediaPendingAutoDownload(userId);
}

QCoro::Task<crypto::SecureBytes> ReceivedMediaServices::loadGroupKey(QString conversationId, QString ownUserId,
                                                                    qint64 epoch) {
    auto keys = std::make_shared<EncryptionService>(backend_, store_);
    auto loading = keys->loadOrFetchGroupSymmetricKey(std::move(conversationId), std::move(ownUserId), epoch);
    crypto::SecureBytes key = co_await std::move(loading);
    co_return key;
}

std::shared_ptr<MediaFileCrypto> ReceivedMediaServices::fileCrypto() {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    std::lock_guard lock(cryptoMutex_);
    if (!crypto_ || cryptoSession_.lock() != session) {
        crypto_ = std::make_shared<MediaFileCrypto>(backend_, store_);
        cryptoSession_ = session;
    }
    return crypto_;
}

QCoro::Task<> ReceivedMediaServices::decryptFile(QString conversationId, QString ownUserId, QString inputPath,
                                                 QString iv, QString outputPath, QString peerUserId) {
    std::shared_ptr<MediaFileCrypto> crypto = fileCrypto();
    auto decrypting = crypto->decryptFileToFile(std::move(conversationId), std::move(ownUserId), std::move(inputPath),
                                                std::move(iv), std::move(outputPath), std::move(peerUserId));
    co_await std::move(decrypting);
}

QCoro::Task<> ReceivedMediaServices::decryptFileWithGroupKey(QString inputPath, crypto::SecureBytes groupKey, QString iv,
                                                             QString outputPath) {
    std::shared_ptr<MediaFileCrypto> crypto = fileCrypto();
    auto decrypting = crypto->decryptFileToFileWithGroupKey(std::move(inputPath), std::move(groupKey), std::move(iv),
                                                            std::move(outputPath));
    co_await std::move(decrypting);
}

QCoro::Task<crypto::SecureBytes> ReceivedMediaServices::decryptData(EncryptedData data, QString ownUserId,
                                                                   QString peerUserId, QString conversationId) {
    std::shared_ptr<MediaFileCrypto> crypto = fileCrypto();
    auto decrypting = crypto->decryptFileData(std::move(data), std::move(ownUserId), std::move(peerUserId),
                                              std::move(conversationId));
    crypto::SecureBytes plain = co_await std::move(decrypting);
    co_return plain;
}

QCoro::Task<crypto::SecureBytes> ReceivedMediaServices::decryptDataWithGroupKey(EncryptedData data,
                                                                               crypto::SecureBytes groupKey) {
    std::shared_ptr<MediaFileCrypto> crypto = fileCrypto();
    auto decrypting = crypto->decryptFileDataWithGroupKey(std::move(data), std::move(groupKey));
    crypto::SecureBytes plain = co_await std::move(decrypting);
    co_return plain;
}

QCoro::Task<std::optional<QString>> ReceivedMediaServices::peerForDecrypt(QString conversationId, QString ownUserId,
                                                                          QString senderId) {
    if (auto peer = IngestHelpers::peerWithoutLookup(ownUserId, senderId)) co_return peer;
    try {
        EncryptionService keys(backend_, store_);
        SupabaseInboundBackend inbound(keys);
        MultiDeviceState devices(inbound);
        IngestHelpers helpers(DatabaseService::instance(), inbound, devices);
        auto asking = helpers.peerForDecrypt(std::move(conversationId), std::move(ownUserId), std::move(senderId));
        std::optional<QString> peer = co_await std::move(asking);
        co_return peer;
    } catch (...) {
        Logger::warning(QStringLiteral("Media peer lookup failed: ") + core::currentExceptionText());
    }
    co_return std::nullopt;
}

QCoro::Task<MediaCryptoAnswer> ReceivedMediaServices::fetchMessageMediaCrypto(QString messageId) {
    try {
        const QStringList ids{messageId};
        auto reading = readMessages(QStringLiteral("fetch_message_media_crypto"),
                                    QStringLiteral("encryption_metadata, encryption_epoch, media_url"), ids, 1, 8000);
        const std::optional<QJsonArray> rows = co_await std::move(reading);
        if (!rows || rows->isEmpty()) co_return MediaCryptoAnswer{};
        const QJsonObject row = rows->first().toObject();
        const QJsonObject metadata = metadataObject(row.value(QStringLiteral("encryption_metadata")));
        co_return MediaCryptoAnswer{nonEmpty(metadata.value(QStringLiteral("authTag"))),
                                    epochOf(row.value(QStringLiteral("encryption_epoch"))),
                                    nonEmpty(metadata.value(QStringLiteral("iv"))),
                                    nonEmpty(row.value(QStringLiteral("media_url"))), true};
    } catch (...) {
        Logger::warning(QStringLiteral("fetchMessageMediaCryptoResolved failed for ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    co_return MediaCryptoAnswer{};
}

QCoro::Task<EpochAnswer> ReceivedMediaServices::fetchMessageEncryptionEpoch(QString messageId) {
    try {
        const QStringList ids{messageId};
        auto reading = readMessages(QStringLiteral("fetch_message_encryption_epoch"), QStringLiteral("encryption_epoch"),
                                    ids, 2, 12000);
        const std::optional<QJsonArray> rows = co_await std::move(reading);
        if (rows && !rows->isEmpty()) {
            co_return EpochAnswer{epochOf(rows->first().toObject().value(QStringLiteral("encryption_epoch"))), true};
        }
    } catch (...) {
        Logger::warning(QStringLiteral("fetchMessageEncryptionEpochResolved failed for ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    co_return EpochAnswer{};
}

QCoro::Task<EpochsAnswer> ReceivedMediaServices::fetchMessageEncryptionEpochs(QStringList messageIds) {
    if (messageIds.isEmpty()) co_return EpochsAnswer{{}, true};
    try {
        auto reading = readMessages(QStringLiteral("fetch_message_encryption_epochs_batch"),
                                    QStringLiteral("id, encryption_epoch"), messageIds, 1, 5000);
        const std::optional<QJsonArray> rows = co_await std::move(reading);
        if (rows) {
            EpochsAnswer answer{{}, true};
            for (const QJsonValue& v : *rows) {
                const QJsonObject row = v.toObject();
                if (!row.value(QStringLiteral("id")).isString()) continue;
                answer.epochs.insert(row.value(QStringLiteral("id")).toString(),
                                     epochOf(row.value(QStringLiteral("encryption_epoch"))));
            }
            co_return answer;
        }
        Logger::warning(QStringLiteral("fetchMessageEncryptionEpochsResolved failed: the query did not succeed"));
    } catch (...) {
        Logger::warning(QStringLiteral("fetchMessageEncryptionEpochsResolved failed: ") + core::currentExceptionText());
    }
    co_return EpochsAnswer{};
}

QCoro::Task<std::optional<QString>> ReceivedMediaServices::makeReceivedVideoThumbnail(QString videoPath,
                                                                                      QString messageId) {
    auto making = MediaUploadService::generateThumbnailForReceivedVideo(std::move(videoPath), std::move(messageId));
    std::optional<QString> made = co_await std::move(making);
    co_return made;
}

QCoro::Task<QJsonObject> ReceivedMediaServices::acknowledgeMediaDownloaded(QString messageId) {
    QList<QJsonObject> rows{QJsonObject{{QStringLiteral("message_id"), messageId},
                                        {QStringLiteral("media_downloaded_at"),
                                         status_update_rpc::iso8601TimestamptzUtc(core::DateTime::nowUtc())}}};
    auto sending = status_update_rpc::updateMessageStatusBatch(std::move(rows));
    QJsonObject answer = co_await std::move(sending);
    co_return answer;
}

QCoro::Task<QJsonObject> ReceivedMediaServices::reportDecryptionFailed(QString messageId) {
    QList<QJsonObject> rows{
        QJsonObject{{QStringLiteral("message_id"), messageId}, {QStringLiteral("status"), QStringLiteral("decryption_failed")}}};
    auto sending = status_update_rpc::updateMessageStatusBatch(std::move(rows));
    QJsonObject answer = co_await std::move(sending);
    co_return answer;
}

}  // namespace velm::chat
