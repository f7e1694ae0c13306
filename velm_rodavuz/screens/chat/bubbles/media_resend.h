#pragma once

#include "velm_rodavuz/screens/chat/bubbles/media_transfer_hooks.h"

#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace velm::app {

// The user-started sends again of an image or video row. Every path (the failed-send or
// retry-upload overlay, the "SEND" and "RESEND" chips) holds one in-flight guard per message
// for the whole attempt, so a second tap while one runs only logs; and each clears a
// remembered upload cancellation first, since the user asked for the upload again.
class MediaResend {
public:
    using Reencrypt = std::function<QCoro::Task<bool>(const QString& messageId)>;

    // The full re-send: the insert-only retry, else the upload status back to "pending"
    // with progress 0 and the media send.
    // onFailure: told when the attempt threw (the bubble's snack bar).
    static QCoro::Task<> retryFromBeginning(MediaSendRequest request, std::function<void()> onFailure = {});
    // The chip: a row a recipient could not decrypt is re-encrypted in place, any other
    // failed row is sent again.
    static QCoro::Task<> resendFromChip(MediaSendRequest request, bool decryptionFailed, Reencrypt reencrypt);

    static bool inFlight(const QString& messageId);

private:
    // Takes the guard; false (and the duplicate logged) when an attempt runs.
    static bool claim(const MediaSendRequest& request);
    static void release(const QString& messageId);
};

}  // namespace velm::app
