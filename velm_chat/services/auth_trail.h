#pragma once

#include <QString>

#include <optional>

namespace velm::chat {

// The session trail of token reads, writes, refreshes and the file lock, and the token
// fingerprint that is the only form in which a token reaches a log. These forward to the
// session diagnostics log once it is wired in.
class AuthTrail {
public:
    static void log(const QString& line);
    static void logLock(const QString& event, const QString& holder);
    static void logRefresh(const QString& caller, const QString& newRefreshToken, int newVersion,
                           const QString& oldRefreshToken, int oldVersion);
    static void logError(const QString& context, const QString& error);
    static void logSessionState(const QString& label);
    static void logNetworkState(const QString& label);
    static void dumpDiagnostics(const QString& reason);
    // "null/short" below 12 characters; otherwise a one-way fingerprint of the whole token.
    static QString tokenHash(const std::optional<QString>& token);
};

}  // namespace velm::chat
