#pragma once

#include "velm_chat/models/encrypted_data.h"

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class EncryptionService;

// Decrypts the parts of an incoming row: with the pairwise key of the peer for a direct
// message, with the group key of the row's epoch otherwise.
class RowDecryption {
public:
    static constexpr int kAttempts = 3;
    static constexpr qint64 kGroupRetryWaitMs = 450;

    // The log lines of one kind of body.
    struct Logs {
        QString attempt;  // + id + " (attempt i/3)"
        QString success;  // + id
        QString failure;  // + i + failed + id + ": " + error
        QString failed;
        // Whether a pairwise try waits before the next one as a group's does.
        bool pairwiseWaits = false;
    };
    static Logs messageLogs();
    static Logs reactionLogs();
    // The push context's lines: the same words without the markers.
    static Logs backgroundMessageLogs();
    static Logs backgroundReactionLogs();

    explicit RowDecryption(EncryptionService& encryption) : encryption_(encryption) {}

    // One try; throws on failure. Needs an epoch or a peer.
    QCoro::Task<QString> decryptOnce(EncryptedData data, QString userId, std::optional<QString> peer,
                                     QString conversationId, std::optional<qint64> epoch);
    // Three tries (a group, or a kind whose pairwise tries wait, waits 450 ms between them);
    // none when all failed.
    QCoro::Task<std::optional<QString>> decryptWithRetries(EncryptedData data, QString userId,
                                                           std::optional<QString> peer, QString conversationId,
                                                           std::optional<qint64> epoch, QString messageId, Logs logs);

private:
    // The text opened at once with a key already at hand; none sends it down the full path.
    std::optional<QString> decryptWithKeyAtHand(const EncryptedData& data, const std::optional<QString>& peer,
                                                const QString& conversationId, std::optional<qint64> epoch);

    EncryptionService& encryption_;
};

}  // namespace velm::chat
