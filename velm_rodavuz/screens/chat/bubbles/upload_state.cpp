#include "velm_rodavuz/screens/chat/bubbles/upload_state.h"

#include "velm_chat/database/tables/messages_table.h"

#include <algorithm>
#include <cmath>

namespace velm::app {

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
        // The interruption's own words; any other failure says only that it failed.
        const QString error = message.uploadError.value_or(QString());
        state.text = error == u"Upload interrupted - please retry" ? error : QStringLiteral("Upload failed - please retry");
    } else if (status == u"cancelled") {
        state.text = QStringLiteral("Upload cancelled");
    } else if (status == u"paused") {
        state.text = QStringLiteral("Upload paused");
    }
    return state;
}

}  // namespace velm::app
