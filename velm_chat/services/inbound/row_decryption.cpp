#include "velm_chat/services/inbound/row_decryption.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/utils/logger.h"

#include <QStringBuilder>

#include <array>
#include <stdexcept>

namespace velm::chat {

namespace {
// " (attempt i/3)" of each try, made once.
const QString& attemptSuffix(int attempt) {
    static const std::array<QString, RowDecryption::kAttempts> suffixes = [] {
        std::array<QString, RowDecryption::kAttempts> out;
        for (int i = 1; i <= RowDecryption::kAttempts; ++i) {
            out[size_t(i - 1)] = QStringLiteral(" (attempt ") % QString::number(i) % QLatin1Char('/') %
                                 QString::number(RowDecryption::kAttempts) % QLatin1Char(')');
        }
        return out;
    }();
    return suffixes[size_t(attempt - 1)];
}
}  // namespace

RowDecryption::Logs RowDecryption::messageLogs() {
    return {QStringLiteral("🔐 DECRYPTION: Incoming message "), QStringLiteral("✅ DECRYPTION: Message decrypted successfully: "),
            QStringLiteral("❌ DECRYPTION: Attempt "), QStringLiteral(" failed for ")};
}

RowDecryption::Logs RowDecryption::reactionLogs() {
    return {QStringLiteral("🔐 REACTION DECRYPT: Decrypting reaction "), QStringLiteral("✅ REACTION DECRYPT: Success "),
            QStringLiteral("❌ REACTION DECRYPT: Attempt "), QStringLiteral(" failed ")};
}

RowDecryption::Logs RowDecryption::backgroundMessageLogs() {
    return {QStringLiteral("DECRYPTION: Decrypting incoming message "), QStringLiteral("DECRYPTION: Message decrypted successfully: "),
            QStringLiteral("DECRYPTION: Attempt "), QStringLiteral(" failed for ")};
}

RowDecryption::Logs RowDecryption::backgroundReactionLogs() {
    return {QStringLiteral("REACTION DECRYPT: Decrypting reaction "), QStringLiteral("REACTION DECRYPT: Success "),
            QStringLiteral("REACTION DECRYPT: Attempt "), QStringLiteral(" failed "), true};
}

QCoro::Task<QString> RowDecryption::decryptOnce(EncryptedData data, QString userId, std::optional<QString> peer,
                                                QString conversationId, std::optional<qint64> epoch) {
    if (epoch) {
        auto loading = encryption_.loadOrFetchGroupSymmetricKey(conversationId, userId, *epoch);
        crypto::SecureBytes key = co_await std::move(loading);
        auto decrypting = encryption_.decryptGroupMessage(std::move(data), std::move(key));
        QString plain = co_await std::move(decrypting);
        co_return plain;
    }
    if (!peer) throw std::runtime_error("no peer to decrypt with");
    auto decrypting = encryption_.decryptMessage(std::move(data), userId, *peer, conversationId);
    QString plain = co_await std::move(decrypting);
    co_return plain;
}

std::optional<QString> RowDecryption::decryptWithKeyAtHand(const EncryptedData& data,
                                                           const std::optional<QString>& peer,
                                                           const QString& conversationId,
                                                           std::optional<qint64> epoch) {
    if (epoch) return encryption_.decryptGroupMessageWithCachedKey(data, conversationId, *epoch);
    if (!peer) return std::nullopt;
    return encryption_.decryptMessageWithCachedSecret(data, *peer, conversationId);
}

QCoro::Task<std::optional<QString>> RowDecryption::decryptWithRetries(EncryptedData data, QString userId,
                                                                      std::optional<QString> peer,
                                                                      QString conversationId,
                                                                      std::optional<qint64> epoch, QString messageId,
                                                                      Logs logs) {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        Logger::info(logs.attempt % messageId % attemptSuffix(attempt));
        // A cached key opens most texts without a chain of tasks; a miss or a failed open
        // takes the full path, which meets the same key first and then refreshes.
        if (auto plain = decryptWithKeyAtHand(data, peer, conversationId, epoch)) {
            Logger::info(logs.success % messageId);
            co_return plain;
        }
        QString error;
        try {
            auto decrypting = decryptOnce(data, userId, peer, conversationId, epoch);
            QString plain = co_await std::move(decrypting);
            Logger::info(logs.success % messageId);
            co_return plain;
        } catch (...) {
            error = core::currentExceptionText();
        }
        Logger::info(logs.failure + QString::number(attempt) + logs.failed + messageId + QStringLiteral(": ") + error);
        if ((epoch || logs.pairwiseWaits) && attempt < kAttempts) co_await core::sleep(kGroupRetryWaitMs);
    }
    co_return std::nullopt;
}

}  // namespace velm::chat
