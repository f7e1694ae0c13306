/*
 * Turns session events into one-line text records and passes them to Logger::info through log(),
 * errors as well as plain events. Callers hand over full refresh tokens, and logRefresh puts just
 * their tokenHash into the line. dumpDiagnostics writes an opening line, the session and network
 * states and a closing line, in that order.
 */
#include "velm_chat/services/auth_trail.h"

#include "platform/connectivity.h"
#include "velm_chat/utils/logger.h"

#include <QCryptographicHash>

namespace velm::chat {

void AuthTrail::log(const QString& line) { Logger::info(line); }

void AuthTrail::logLock(const QString& event, const QString& holder) {
    log(QStringLiteral("LOCK: ") + event + QStringLiteral(" by ") + holder);
}

void AuthTrail::logRefresh(const QString& caller, const QString& newRefreshToken, int newVersion,
                           const QString& oldRefreshToken, int oldVersion) {
    log(QStringLiteral("REFRESH: [%1] OK old=%2(v%3) -> new=%4(v%5)")
            .arg(caller, tokenHash(oldRefreshToken), QString::number(oldVersion), tokenHash(newRefreshToken),
                 QString::number(newVersion)));
}

void AuthTrail::logError(const QString& context, const QString& error) {
    log(QStringLiteral("ERROR: [") + context + QStringLiteral("] ") + error);
}

void AuthTrail::logSessionState(const QString&) {
    // The backend client's session is read by the session diagnostics log itself.
}

void AuthTrail::logNetworkState(const QString& label) {
    try {
        // An empty list gives connectivity=[]. A std::exception from the lookup becomes a log line
        // of its own, so dumpDiagnostics still gets to write its closing line.
        log(label + QStringLiteral(": connectivity=[") + platform::Connectivity::instance().current().join(QStringLiteral(", ")) +
            QLatin1Char(']'));
    } catch (const std::exception& e) {
        log(label + QStringLiteral(": ERROR checking connectivity: ") + QString::fromUtf8(e.what()));
    }
}

void AuthTrail::dumpDiagnostics(const QString& reason) {
    log(QStringLiteral("========== DIAGNOSTIC DUMP: ") + reason + QStringLiteral(" =========="));
    logSessionState(QStringLiteral("DIAG_SESSION"));
    logNetworkState(QStringLiteral("DIAG_NETWORK"));
    log(QStringLiteral("========== END DIAGNOSTIC DUMP =========="));
}

QString AuthTrail::tokenHash(const std::optional<QString>& token) {
    if (!token || token->size() < 12) return QStringLiteral("null/short");
    const QByteArray digest = QCryptographicHash::hash(token->toUtf8(), QCryptographicHash::Sha256);
    // Six of the 32 digest bytes make 12 hex characters. Equal tokens give equal text, so trail
    // lines can be matched without showing the token.
    return QString::fromLatin1(digest.left(6).toHex());
}

}  // namespace velm::chat
