#include "velm_rodavuz/screens/chat/bubbles/media_resend.h"

#include "core/async.h"
#include "velm_chat/database/chat_session.h"
#include "velm_rodavuz/utils/logger.h"

#include <QSet>

namespace velm::app {

namespace {
QSet<QString>& retriesInFlight() {
    static QSet<QString> ids;
    return ids;
}

QString who(const MediaSendRequest& r) {
    if (r.kind == MediaSendRequest::Kind::voice) return QStringLiteral("VOICE BUBBLE");
    if (r.kind == MediaSendRequest::Kind::document) return QStringLiteral("DOCUMENT BUBBLE");
    return r.isVideo ? QStringLiteral("VIDEO BUBBLE") : QStringLiteral("IMAGE BUBBLE");
}
}  // namespace

bool MediaResend::inFlight(const QString& messageId) { return retriesInFlight().contains(messageId); }

bool MediaResend::claim(const MediaSendRequest& r) {
    if (retriesInFlight().contains(r.messageId)) {
        Logger::info(QStringLiteral("🔄 ") + who(r) + QStringLiteral(": retry already in flight for ") + r.messageId +
                     QStringLiteral(" — ignoring duplicate tap"));
        return false;
    }
    retriesInFlight().insert(r.messageId);
    return true;
}

void MediaResend::release(const QString& messageId) { retriesInFlight().remove(messageId); }

QCoro::Task<> MediaResend::retryFromBeginning(MediaSendRequest r, std::function<void()> onFailure) {
    Logger::info(QStringLiteral("🔄 ") + who(r) +
                 (r.isVideo ? QStringLiteral(": Retry send tapped for ") : QStringLiteral(": Retrying send from beginning for ")) +
                 r.messageId);
    const bool document = r.kind == MediaSendRequest::Kind::document;
    if (r.path.isEmpty() && !r.isVideo && !document) {
        Logger::info(r.kind == MediaSendRequest::Kind::voice ? QStringLiteral("❌ Cannot retry: No audio path")
                                                             : QStringLiteral("❌ Cannot retry: No image path"));
        co_return;
    }
    if (!claim(r)) co_return;
    MediaTransferHooks& hooks = MediaTransferHooks::instance();
    try {
        hooks.clearCancelledFlag(r.messageId);
        const int session = chat::ChatSession::revision().value();
        auto inserting = hooks.retryInsertOnly(r.messageId);
        const bool inserted = co_await std::move(inserting);
        if (chat::ChatSession::revision().value() != session) {
            // Another account (or none) is signed in now: its services must not send this row.
            Logger::info(QStringLiteral("🔄 ") + who(r) + QStringLiteral(": account changed during the retry of ") +
                         r.messageId + QStringLiteral(" — not sending"));
        } else if (inserted) {
            Logger::info(QStringLiteral("✅ ") + who(r) + QStringLiteral(": Insert-only retry succeeded for ") + r.messageId);
        } else if (!r.path.isEmpty() && (!document || (!r.fileName.isEmpty() && !r.mimeType.isEmpty()))) {
            hooks.resetUploadStatus(r.messageId);
            auto sending = hooks.sendMedia(r);
            const bool started = co_await std::move(sending);
            Logger::info(started ? QStringLiteral("✅ ") + who(r) + QStringLiteral(": Retry initiated successfully")
                                 : QStringLiteral("❌ ") + who(r) + QStringLiteral(": Retry failed to initiate"));
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ ") + who(r) + QStringLiteral(": Failed to retry send: ") + core::currentExceptionText());
        if (onFailure) onFailure();
    }
    release(r.messageId);
}

QCoro::Task<> MediaResend::resendFromChip(MediaSendRequest r, bool decryptionFailed, Reencrypt reencrypt) {
    Logger::info(QStringLiteral("🔄 ") + who(r) + QStringLiteral(": Retry send tapped for ") + r.messageId);
    if (r.path.isEmpty()) co_return;
    if (!claim(r)) co_return;
    MediaTransferHooks& hooks = MediaTransferHooks::instance();
    try {
        hooks.clearCancelledFlag(r.messageId);
        if (decryptionFailed) {
            if (reencrypt) {
                auto reencrypting = reencrypt(r.messageId);
                co_await std::move(reencrypting);
            }
        } else {
            auto sending = hooks.sendMedia(r);
            co_await std::move(sending);
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ ") + who(r) + QStringLiteral(": Failed to retry send: ") + core::currentExceptionText());
    }
    release(r.messageId);
}

}  // namespace velm::app
