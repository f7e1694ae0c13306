#pragma once

#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

namespace velm::app {

// The answer of a call on a named channel to the host program.
struct MethodResult {
    enum class Kind { success, error, notImplemented };
    Kind kind = Kind::success;
    QVariant value;
    QString code;
    QString message;

    static MethodResult success(QVariant value = {}) { return {Kind::success, std::move(value), {}, {}}; }
    static MethodResult error(QString code, QString message) { return {Kind::error, {}, std::move(code), std::move(message)}; }
    static MethodResult notImplemented() { return {Kind::notImplemented, {}, {}, {}}; }
    bool operator==(const MethodResult&) const = default;
};

// A call: method name and one optional argument.
using MethodHandler = std::function<MethodResult(const QString& method, const std::optional<QVariant>& argument)>;

// Named channels between the application and the host program. The host installs a
// handler per channel; a call on a channel without one fails as a missing plug-in.
namespace MethodChannels {
void setHandler(const QString& channel, MethodHandler handler);
void removeHandler(const QString& channel);
MethodResult invoke(const QString& channel, const QString& method, const std::optional<QVariant>& argument);
}  // namespace MethodChannels

// The text form of a failed call, for logs.
QString describeFailure(const MethodResult& result);

}  // namespace velm::app
