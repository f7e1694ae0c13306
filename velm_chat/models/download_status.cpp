/*
 * Maps download states to their names. The list follows the enumeration's declaration order, since
 * EnumNames looks a name up by the value's number.
 */
#include "velm_chat/models/download_status.h"

namespace velm::chat {

const EnumNames<DownloadStatus>& downloadStatusNames() {
    static const EnumNames<DownloadStatus> names(
        QStringLiteral("DownloadStatus"),
        {QStringLiteral("pending"), QStringLiteral("downloading"), QStringLiteral("paused"),
         QStringLiteral("completed"), QStringLiteral("failed"), QStringLiteral("cancelled")});
    return names;
}

}  // namespace velm::chat
