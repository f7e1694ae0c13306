#pragma once

#include <QJsonArray>
#include <QString>

#include <functional>
#include <memory>

namespace velm::app {

// The rows of a backend table whose column equals a value: all of them once, then again
// after every change its realtime channel reports, each time the whole current list.
// Dropping the handle leaves the channel; nothing is delivered after that. A failed read is
// logged and the stream waits for the next change.
using ServerRowsCallback = std::function<void(const QJsonArray& rows)>;
std::shared_ptr<void> watchServerRows(const QString& channelName, const QString& table, const QString& column,
                                      const QString& value, ServerRowsCallback deliver);

}  // namespace velm::app
