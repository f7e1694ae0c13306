/*
 * Keeps one table from channel name to handler and sends a call to the handler found there. The
 * handler's answer is returned unchanged, and a channel without a handler gives an error result
 * rather than an exception.
 */
#include "velm_rodavuz/services/method_channel.h"

#include <map>

namespace velm::app {

namespace {
std::map<QString, MethodHandler>& handlers() {
    static std::map<QString, MethodHandler> all;
    return all;
}
}  // namespace

namespace MethodChannels {

// A second handler for the same channel replaces the first.
void setHandler(const QString& channel, MethodHandler handler) { handlers()[channel] = std::move(handler); }

void removeHandler(const QString& channel) { handlers().erase(channel); }

MethodResult invoke(const QString& channel, const QString& method, const std::optional<QVariant>& argument) {
    auto it = handlers().find(channel);
    if (it == handlers().end())
        return MethodResult::error(QStringLiteral("MissingPluginException"),
                                   QStringLiteral("No implementation found for method ") + method +
                                       QStringLiteral(" on channel ") + channel);
    return it->second(method, argument);
}

}  // namespace MethodChannels

// Expects a failed result: a kind other than notImplemented is written with its code and message,
// as "PlatformException(code, message)".
QString describeFailure(const MethodResult& result) {
    if (result.kind == MethodResult::Kind::notImplemented) return QStringLiteral("not implemented");
    return QStringLiteral("PlatformException(") + result.code + QStringLiteral(", ") + result.message +
           QLatin1Char(')');
}

}  // namespace velm::app
