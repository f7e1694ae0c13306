#pragma once

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace velm::core {
class OrderedJsonObject;
}

namespace velm::chat {

class AccountId;
struct TransferTask;

// The epoch a download was started with; known is false when the metadata does not say.
struct DownloadEpoch {
    std::optional<qint64> epoch;
    bool known = false;
    bool operator==(const DownloadEpoch&) const = default;
};

// Tags that name the account owning a background transfer task, kept in its metadata text.
namespace TaskOwner {

// A copy of the upload metadata with "_owner" set to the account, in place or appended.
core::OrderedJsonObject tagUploadMetaData(const core::OrderedJsonObject& metaData, const AccountId& account);
// The download metadata text: {"v":2,"owner","enc"[,"epochKnown","epoch"]} in that order.
QString encodeDownloadMetaData(const QJsonObject& encryptionMetadata, const AccountId& account,
                               std::optional<qint64> epoch, bool epochKnown);
// The owner named by "owner", else "_owner"; none for anything else.
std::optional<AccountId> of(const TransferTask& task);
DownloadEpoch downloadEpochOf(const TransferTask& task);

}  // namespace TaskOwner

}  // namespace velm::chat
