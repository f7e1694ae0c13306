#pragma once

#include <QtGlobal>

namespace velm::devserver {

// What one realtime client may use; a client past a limit is refused or disconnected.
struct RealtimeLimits {
    qint64 maxFrameBytes = 1 << 20;
    qint64 maxMessageBytes = 1 << 20;
    int maxConnections = 2000;
    int maxChannelsPerConnection = 100;
    int maxMessagesPerSecond = 200;   // over this in one second the connection is closed
    qint64 idleTimeoutMs = 60000;     // no message (not even a heartbeat) for this long
    qint64 maxPendingWriteBytes = 32 << 20;  // a reader this far behind is dropped
    // Access checks of private topics: each is a database statement on the access pool.
    // The whole server makes at most accessChecksPerSecond a second, in bursts of at most
    // accessCheckBurst; one account at most accountAccessChecksPerSecond and one client
    // address at most addressAccessChecksPerSecond (in bursts of as many), so that one
    // account's flood spends its own share and leaves the rest to the others. Past any of
    // them a join is refused and the client joins again later.
    int accessChecksPerSecond = 50;
    int accessCheckBurst = 40;
    int accountAccessChecksPerSecond = 10;
    int addressAccessChecksPerSecond = 20;
    // Sockets without an account (the API key alone) share a budget of their own, never the
    // one above, so that a few anonymous addresses cannot starve the signed-in accounts.
    int anonymousAccessChecksPerSecond = 10;

    // The defaults, each replaced by its VELM_REALTIME_* environment variable when set
    // (MAX_FRAME_BYTES, MAX_MESSAGE_BYTES, MAX_CONNECTIONS, MAX_CHANNELS, MAX_MESSAGES_PER_SECOND,
    // IDLE_TIMEOUT_MS, MAX_PENDING_WRITE_BYTES, ACCESS_CHECKS_PER_SECOND, ACCESS_CHECK_BURST,
    // ACCOUNT_ACCESS_CHECKS_PER_SECOND, ADDRESS_ACCESS_CHECKS_PER_SECOND,
    // ANONYMOUS_ACCESS_CHECKS_PER_SECOND).
    static RealtimeLimits fromEnvironment();
};

}  // namespace velm::devserver
