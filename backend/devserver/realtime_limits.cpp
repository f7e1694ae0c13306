#include "backend/devserver/realtime_limits.h"

#include <QString>

namespace velm::devserver {
namespace {

template <typename T>
void override(T& value, const char* name) {
    bool ok = false;
    const qint64 v = qEnvironmentVariable(name).toLongLong(&ok);
    if (ok && v > 0) value = T(v);
}

}  // namespace

RealtimeLimits RealtimeLimits::fromEnvironment() {
    RealtimeLimits limits;
    override(limits.maxFrameBytes, "VELM_REALTIME_MAX_FRAME_BYTES");
    override(limits.maxMessageBytes, "VELM_REALTIME_MAX_MESSAGE_BYTES");
    override(limits.maxConnections, "VELM_REALTIME_MAX_CONNECTIONS");
    override(limits.maxChannelsPerConnection, "VELM_REALTIME_MAX_CHANNELS");
    override(limits.maxMessagesPerSecond, "VELM_REALTIME_MAX_MESSAGES_PER_SECOND");
    override(limits.idleTimeoutMs, "VELM_REALTIME_IDLE_TIMEOUT_MS");
    override(limits.maxPendingWriteBytes, "VELM_REALTIME_MAX_PENDING_WRITE_BYTES");
    override(limits.accessChecksPerSecond, "VELM_REALTIME_ACCESS_CHECKS_PER_SECOND");
    override(limits.accessCheckBurst, "VELM_REALTIME_ACCESS_CHECK_BURST");
    override(limits.accountAccessChecksPerSecond, "VELM_REALTIME_ACCOUNT_ACCESS_CHECKS_PER_SECOND");
    override(limits.addressAccessChecksPerSecond, "VELM_REALTIME_ADDRESS_ACCESS_CHECKS_PER_SECOND");
    override(limits.anonymousAccessChecksPerSecond, "VELM_REALTIME_ANONYMOUS_ACCESS_CHECKS_PER_SECOND");
    return limits;
}

}  // namespace velm::devserver
