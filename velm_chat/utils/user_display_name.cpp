/*
 * Picks the name to show for a person and turns away texts that look like account identifiers.
 * resolveSafeUserLabel asks resolveRenderableUserLabel, which puts each candidate through
 * looksLikeOpaqueUserId and returns the first that passes. The fallback is not put through that
 * check.
 */
#include "velm_chat/utils/user_display_name.h"

#include <QRegularExpression>

#include <algorithm>

namespace velm::chat {
namespace user_display_name {

namespace {

// Narrower than QChar::isDigit, which also accepts digits of other scripts.
bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }
bool isAsciiLetter(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// One per thread context: no compiled pattern is shared across threads.
const QRegularExpression& uuidShape() {
    static thread_local const QRegularExpression re(QStringLiteral(
        "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    return re;
}

}  // namespace

bool looksLikeOpaqueUserId(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return true;
    if (std::all_of(t.begin(), t.end(), isAsciiDigit)) return true;
    if (uuidShape().match(t).hasMatch()) return true;
    // A single word of 24 such characters is turned away, while one of 23 letters passes; a space
    // or an accented letter inside lets a longer text through.
    if (t.size() >= 24 && std::all_of(t.begin(), t.end(), [](QChar c) {
            return isAsciiLetter(c) || isAsciiDigit(c) || c == QLatin1Char('_') || c == QLatin1Char('-');
        }))
        return true;
    return false;
}

std::optional<QString> resolveRenderableUserLabel(const std::optional<QString>& displayName,
                                                  const std::optional<QString>& username,
                                                  const std::optional<QString>& nickname) {
    // The order differs from that of the parameters: nickname first, username last.
    for (const std::optional<QString>* candidate : {&nickname, &displayName, &username}) {
        const QString t = candidate->value_or(QString()).trimmed();
        if (!t.isEmpty() && !looksLikeOpaqueUserId(t)) return t;
    }
    return std::nullopt;
}

QString resolveSafeUserLabel(const std::optional<QString>& displayName, const QString& fallback,
                             const std::optional<QString>& username, const std::optional<QString>& nickname) {
    return resolveRenderableUserLabel(displayName, username, nickname).value_or(fallback);
}

}  // namespace user_display_name
}  // namespace velm::chat
