/*
 * Writes diagnostic lines about sign-in state to the log store: sessions, token claims, refreshes,
 * connectivity and sign-outs. The coroutine methods are thin shells around synchronous writers,
 * which the larger reports call directly so that their lines come out in order. Session and
 * connectivity data come from two providers that must be set beforehand; without one, the report
 * holds an error line in place of the data. The tokens it is given are logged as short
 * fingerprints or as selected claims. Failures while reading a session, a token or the network
 * become log lines and do not reach the caller.
 */
#include "velm_chat/utils/auth_logger.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/date_time.h"
#include "supabase/errors.h"
#include "velm_chat/crypto/digest.h"
#include "velm_chat/utils/log_store.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <cmath>
#include <mutex>
#include <stdexcept>

namespace velm::chat {

namespace {

constexpr qsizetype kMinTokenChars = 12;
constexpr int kFingerprintHexChars = 16;
constexpr qsizetype kShortIdChars = 8;
constexpr int kStackLines = 5;
// Seconds beyond which a claim cannot be a date (the date type's range).
constexpr qint64 kMaxClaimSeconds = 8640000000000LL;

// The providers are set once at start-up and may be read from any thread context.
std::mutex providerMutex;
AuthLogger::SessionProvider sessionProvider;
AuthLogger::ConnectivityProvider connectivityProvider;

// A copy of a provider slot, taken under the lock, to call outside it.
template <typename Provider>
Provider current(const Provider& slot) {
    // The slot comes in by reference and is copied here, under the lock; passing it by value would
    // read it before the lock was held. The mutex is not recursive, so a provider called under it
    // could not set a provider itself.
    std::lock_guard lock(providerMutex);
    return slot;
}

QString frameLine() { return QString(42, QLatin1Char('=')); }

// Turns the middle part of a token into its JSON claims and throws with a reason at the first step
// that fails, which the caller logs.
QJsonObject decodeJwtPayload(const QString& part) {
    QByteArray encoded = part.toLatin1();
    // Four base64 characters carry three bytes, so a remainder of one holds just 6 bits and cannot
    // form a byte. Other lengths are padded to a multiple of four: 22 characters get two '='.
    if (encoded.size() % 4 == 1) throw std::runtime_error("invalid base64url length");
    while (encoded.size() % 4 != 0) encoded.append('=');
    auto decoded = QByteArray::fromBase64Encoding(
        encoded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw std::runtime_error("invalid base64url payload");
    QStringDecoder utf8(QStringDecoder::Utf8);
    // Must be a QString and not auto: the decoder converts lazily, and hasError() below means
    // something only after the conversion has run.
    const QString text = utf8(*decoded);
    if (utf8.hasError()) throw std::runtime_error("payload is not valid UTF-8");
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        throw std::runtime_error("invalid JSON payload: " + parseError.errorString().toStdString());
    }
    if (!doc.isObject()) throw std::runtime_error("payload is not a JSON object");
    return doc.object();
}

std::optional<qint64> secondsClaim(const QJsonObject& claims, const QString& key) {
    const QJsonValue v = claims.value(key);
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    const double d = v.toDouble();
    if (!v.isDouble() || std::trunc(d) != d || std::fabs(d) > double(kMaxClaimSeconds)) {
        throw std::runtime_error("claim " + key.toStdString() + " is not an integer of seconds");
    }
    return qint64(d);
}

// An absent or null claim is shown as the word "null", while a claim of another type throws and so
// costs the whole token report.
QString textClaim(const QJsonObject& claims, const QString& key) {
    const QJsonValue v = claims.value(key);
    if (v.isUndefined() || v.isNull()) return QStringLiteral("null");
    if (!v.isString()) throw std::runtime_error("claim " + key.toStdString() + " is not a text");
    return v.toString();
}

// Words the time left until expiry. 300 seconds read "valid for 5min", 299 seconds "EXPIRING in
// 4min 59sec", and -90 seconds "EXPIRED 1min ago".
QString expiryStatus(qint64 remainingMicros) {
    const qint64 minutes = remainingMicros / 60000000;  // truncated toward zero
    // Tests the microseconds and not the minutes: 30 seconds past expiry truncate to 0 minutes and
    // would otherwise read as still expiring.
    if (remainingMicros < 0) return QStringLiteral("EXPIRED ") + QString::number(-minutes) + QStringLiteral("min ago");
    if (minutes >= 5) return QStringLiteral("valid for ") + QString::number(minutes) + QStringLiteral("min");
    const qint64 seconds = (remainingMicros / 1000000) % 60;
    return QStringLiteral("EXPIRING in ") + QString::number(minutes) + QStringLiteral("min ") +
           QString::number(seconds) + QStringLiteral("sec");
}

}  // namespace

void AuthLogger::setSessionProvider(SessionProvider provider) {
    std::lock_guard lock(providerMutex);
    sessionProvider = std::move(provider);
}

void AuthLogger::setConnectivityProvider(ConnectivityProvider provider) {
    std::lock_guard lock(providerMutex);
    connectivityProvider = std::move(provider);
}

// The single way from here to the log store. The level is INFO for error lines too; the text
// prefix tells them apart.
void AuthLogger::write(const QString& line) { LogStore::append(QStringLiteral("INFO"), line, QStringLiteral("AUTH")); }

// Gives a fingerprint by which two log lines can be seen to hold the same token without showing
// it: the first 16 hex digits, 8 of the digest's 32 bytes. A missing token and one under 12
// characters read alike, and a failing digest gives a fixed text, so the line is still written.
QString AuthLogger::tokenHash(const std::optional<QString>& token) {
    if (!token || token->size() < kMinTokenChars) return QStringLiteral("null/short");
    QByteArray hex;
    try {
        hex = crypto::sha256(token->toUtf8()).toHex();
    } catch (...) {
        return QStringLiteral("sha256:unavailable");
    }
    return QStringLiteral("sha256:") + QString::fromLatin1(hex.left(kFingerprintHexChars));
}

// Hands a log coroutine to core::start for callers that do not await it.
void AuthLogger::trail(QCoro::Task<> line) { core::start(std::move(line), QStringLiteral("AuthLogger")); }

// The co_return makes this a coroutine. A QCoro task starts at once and nothing is awaited here,
// so the line is written by the time the call returns; the other log methods work the same way.
QCoro::Task<> AuthLogger::log(QString message) {
    write(message);
    co_return;
}

QCoro::Task<> AuthLogger::logSetSession(std::optional<QString> refreshToken, int tokenVersion) {
    write(QStringLiteral("SET_SESSION: [main_setSupabaseSession] refresh=") + tokenHash(refreshToken) +
          QStringLiteral(" version=") + QString::number(tokenVersion) +
          QStringLiteral(" reason=\"Token version changed, syncing main isolate\""));
    write(QStringLiteral("SET_SESSION: WARNING - setSession() ALWAYS consumes the refresh token!"));
    co_return;
}

QCoro::Task<> AuthLogger::logLock(QString event, QString holder) {
    write(QStringLiteral("LOCK: ") + event + QStringLiteral(" by ") + holder);
    co_return;
}

QCoro::Task<> AuthLogger::logLifecycle(QString event) {
    write(QStringLiteral("LIFECYCLE: ") + event);
    co_return;
}

// The new token and version come before the old ones in the parameters but after them in the line.
// Both pairs have the same types, so swapped arguments would compile.
QCoro::Task<> AuthLogger::logRefresh(QString caller, std::optional<QString> newRefreshToken, int newVersion,
                                     std::optional<QString> oldRefreshToken, int oldVersion) {
    write(QStringLiteral("REFRESH: [") + caller + QStringLiteral("] OK old=") + tokenHash(oldRefreshToken) +
          QStringLiteral("(v") + QString::number(oldVersion) + QStringLiteral(") -> new=") +
          tokenHash(newRefreshToken) + QStringLiteral("(v") + QString::number(newVersion) + QLatin1Char(')'));
    co_return;
}

// The exception is borrowed and may be null, which leaves out the detail line. At most five lines
// of the stack go out, as one log entry; an empty trace still writes its prefix.
QCoro::Task<> AuthLogger::logError(QString context, QString error, QString stackTrace,
                                   const supabase::AuthException* authError) {
    write(QStringLiteral("ERROR: [") + context + QStringLiteral("] ") + error);
    const QStringList stackLines = stackTrace.split(QLatin1Char('\n'));
    write(QStringLiteral("ERROR_STACK: ") + stackLines.mid(0, kStackLines).join(QLatin1Char('\n')));
    if (authError) {
        write(QStringLiteral("ERROR_DETAIL: ") + authError->kind() + QStringLiteral(" statusCode=") +
              QString::number(authError->statusCode()) + QStringLiteral(" message=") + authError->message());
    }
    co_return;
}

void AuthLogger::writeSessionState(const QString& label) {
    try {
        const SessionProvider provider = current(sessionProvider);
        // Thrown to reach the handler below, so a missing provider gives one error line under the
        // same label.
        if (!provider) throw std::runtime_error("the backend client is not initialised");
        const std::optional<AuthSessionSnapshot> session = provider();
        if (!session) {
            write(label + QStringLiteral(": session=NULL user=NULL"));
            return;
        }
        write(label + QStringLiteral(": session=PRESENT access=") + tokenHash(session->accessToken) +
              QStringLiteral(" refresh=") + tokenHash(session->refreshToken));
        // Comes after the token line, so a short id still leaves the fingerprints in the log but
        // ends the report before the claims.
        if (session->userId.size() < kShortIdChars) throw std::runtime_error("the user id is shorter than 8 characters");
        write(label + QStringLiteral(": user=") + session->userId.left(kShortIdChars) + QStringLiteral("... email=") +
              session->email.value_or(QStringLiteral("none")));
        // Catches its own failures, so a malformed token is reported as a parse failure and not as
        // an error reading the session.
        writeJwtInfo(session->accessToken, label);
    } catch (...) {
        write(label + QStringLiteral(": ERROR reading session: ") + core::currentExceptionText());
    }
}

// Decodes the middle part alone; the header and signature are not looked at, so the values logged
// are what the token says of itself. An empty text splits into one part and is reported as an
// invalid format.
void AuthLogger::writeJwtInfo(const QString& token, const QString& label) {
    try {
        const QStringList parts = token.split(QLatin1Char('.'));
        if (parts.size() != 3) {
            write(label + QStringLiteral(": Invalid JWT format (") + QString::number(parts.size()) +
                  QStringLiteral(" parts)"));
            return;
        }
        const QJsonObject claims = decodeJwtPayload(parts[1]);
        // The claims are all read before anything is written, so a bad one yields the failure line
        // alone and no half report.
        const std::optional<qint64> exp = secondsClaim(claims, QStringLiteral("exp"));
        const std::optional<qint64> iat = secondsClaim(claims, QStringLiteral("iat"));
        const QString sub = textClaim(claims, QStringLiteral("sub"));
        const QString role = textClaim(claims, QStringLiteral("role"));
        const QString aal = textClaim(claims, QStringLiteral("aal"));
        if (!exp) {
            write(label + QStringLiteral(": No exp claim in JWT"));
            return;
        }
        // Read once, so that the expiry and the age below are measured from the same moment.
        const qint64 nowMicros = core::clock().nowMicros();
        const auto expiry = core::DateTime::fromMillisecondsSinceEpoch(*exp * 1000, true);
        const QString status = expiryStatus(expiry.microsecondsSinceEpoch() - nowMicros);
        write(label + QStringLiteral(": exp=") + expiry.toIso8601String().replace(QLatin1Char('T'), QLatin1Char(' ')) +
              QStringLiteral(" (") + status + QStringLiteral(") sub=") + sub.left(kShortIdChars) +
              QStringLiteral("... role=") + role + QStringLiteral(" aal=") + aal);
        if (iat) {
            const auto issued = core::DateTime::fromMillisecondsSinceEpoch(*iat * 1000, true);
            // Whole minutes, truncated toward zero: 125 seconds give 2. An issue time ahead of
            // this clock by a minute or more gives a negative age.
            const qint64 ageMinutes = (nowMicros - issued.microsecondsSinceEpoch()) / 60000000;
            write(label + QStringLiteral(": issued=") + issued.toIso8601String() + QStringLiteral(" age=") +
                  QString::number(ageMinutes) + QStringLiteral("min"));
        }
    } catch (...) {
        write(label + QStringLiteral(": Failed to parse JWT: ") + core::currentExceptionText());
    }
}

void AuthLogger::writeNetworkState(const QString& label) {
    try {
        const ConnectivityProvider provider = current(connectivityProvider);
        if (!provider) throw std::runtime_error("the connectivity service is not initialised");
        write(label + QStringLiteral(": connectivity=[") + provider().join(QStringLiteral(", ")) + QLatin1Char(']'));
    } catch (...) {
        write(label + QStringLiteral(": ERROR checking connectivity: ") + core::currentExceptionText());
    }
}

// Writes session and network state between two frame lines. Both writers catch what their
// providers throw, so the closing line still follows.
void AuthLogger::writeSignOutDetected(const QString& trigger) {
    write(frameLine());
    write(QStringLiteral("SIGNOUT_DETECTED: trigger=") + trigger);
    writeSessionState(QStringLiteral("SIGNOUT_STATE"));
    writeNetworkState(QStringLiteral("SIGNOUT_NETWORK"));
    write(frameLine());
}

QCoro::Task<> AuthLogger::logSessionState(QString label) {
    writeSessionState(label);
    co_return;
}

QCoro::Task<> AuthLogger::logJwtInfo(QString token, QString label) {
    writeJwtInfo(token, label);
    co_return;
}

QCoro::Task<> AuthLogger::logNetworkState(QString label) {
    writeNetworkState(label);
    co_return;
}

QCoro::Task<> AuthLogger::dumpDiagnostics(QString reason) {
    write(QStringLiteral("========== DIAGNOSTIC DUMP: ") + reason + QStringLiteral(" =========="));
    writeSessionState(QStringLiteral("DIAG_SESSION"));
    writeNetworkState(QStringLiteral("DIAG_NETWORK"));
    write(QStringLiteral("========== END DIAGNOSTIC DUMP =========="));
    co_return;
}

QCoro::Task<> AuthLogger::logSignOutDetected(QString trigger) {
    writeSignOutDetected(trigger);
    co_return;
}

// Logs the event, then adds detail for two kinds: a sign-out brings the full report, a token
// refresh the claims of the new access token. A refresh without a session gets the event line
// alone.
QCoro::Task<> AuthLogger::logAuthEvent(QString eventName, std::optional<AuthSessionSnapshot> session) {
    write(QStringLiteral("AUTH_EVENT: ") + eventName + QStringLiteral(" (session=") +
          (session ? QStringLiteral("present") : QStringLiteral("null")) + QLatin1Char(')'));
    // The report asks the session provider for its state and does not use the session passed in,
    // so the two can differ in the log.
    if (eventName == QLatin1String("signedOut")) {
        // The trigger is the event's text form: its type and its name.
        writeSignOutDetected(QStringLiteral("AuthChangeEvent.") + eventName);
    } else if (eventName == QLatin1String("tokenRefreshed") && session) {
        writeJwtInfo(session->accessToken, QStringLiteral("TOKEN_REFRESHED"));
    }
    co_return;
}

}  // namespace velm::chat
