#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::platform {
class SecureStore;
}

namespace velm::chat::encryption {

// Reads the entry under its name; when it has none, under the name an earlier version gave
// it, and moves it to the new name. Read failures are thrown; a failed move leaves the old
// entry for the next read.
QCoro::Task<std::optional<QString>> readMovingEarlierName(platform::SecureStore* store, QString name,
                                                         QString earlierName);

}  // namespace velm::chat::encryption
