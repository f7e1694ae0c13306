#pragma once

#include <QString>

namespace velm::chat {

// A background upload or download task of the platform, as the transfer code sees it: its
// identifier and the metadata text it was started with.
struct TransferTask {
    QString taskId;
    QString metaData;
};

}  // namespace velm::chat
