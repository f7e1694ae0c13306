#include "velm_rodavuz/screens/chat/bubbles/upload_state.h"

#include "velm_chat/database/tables/messages_table.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace velm::app {

namespace {
// A sentence of its own (a refusal, a lost key, an interruption) is for the user; a text
// that carries an error after ": " or a failure kind's name is for the log.
bool isReasonForTheUser(const QString& error) {
    static const QStringList kTechnical{QStringLiteral(": "),          QStringLiteral("SocketFailure"),
                                        QStringLiteral("TimeoutFailure"), QStringLiteral("HttpClientFailure"),
                                        QStringLiteral("PostgrestError"), QStringLiteral("AuthError"),
                                        QStringLiteral("StorageError")};
    if (error.isEmpty() || error == u"Upload failed") return false;
    for (const QString& word : kTechnical) {
        if (error.contains(word)) return false;
    }
    return true;
}
}  // namespace

UploadState uploadStateOf(const chat::Message& message, bool isMe) {
    UploadState state;
    if (!isMe) return state;
    const QString status = message.uploadStatus.value_or(QString());
    const bool sending = message.status == u"sending";
    state.progress = std::clamp(message.uploadProgress, 0.0, 1.0);
    if (status == u"uploading" || status == u"pending" || (status.isEmpty() && sending)) {
        state.active = sending;
        if (state.active) state.text = QStringLiteral("Uploading… ") + QString::number(int(std::lround(state.progress * 100))) + QLatin1Char('%');
    } else if (status == u"failed") {
        const QString reason = uploadFailureReason(message, isMe);
        state.text = reason.isEmpty() ? QStringLiteral("Upload failed - please retry") : reason;
    } else if (status == u"cancelled") {
        state.text = QStringLiteral("Upload cancelled");
    } else if (status == u"paused") {
        state.text = QStringLiteral("Upload paused");
    }
    return state;
}

QString uploadFailureReason(const chat::Message& message, bool isMe) {
    if (!isMe || message.uploadStatus.value_or(QString()) != u"failed") return {};
    const QString error = message.uploadError.value_or(QString()).trimmed();
    return isReasonForTheUser(error) ? error : QString();
}

QString sendFailureReason(const chat::Message& message, bool isMe) {
    if (!isMe || message.status != u"failed") return {};
    const QString sealing = message.encryptionError.value_or(QString()).trimmed();
    if (isReasonForTheUser(sealing)) return sealing;
    const QString refused = message.failureReason.value_or(QString()).trimmed();
    if (isReasonForTheUser(refused)) return refused;
    return uploadFailureReason(message, isMe);
}

}  // namespace velm::app
