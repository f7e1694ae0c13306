/*
 * Pure text checks with no state: each result depends on the arguments alone. The strength score
 * and the error checks run separately and can disagree: "Ab1" scores medium, yet passwordError
 * turns it down for registration as too short. The error checks test their rules in order and
 * return the first failure, so a field shows one message at a time.
 */
#include "velm_rodavuz/screens/auth/login_form_rules.h"

#include <algorithm>

namespace velm::app::login_form_rules {

namespace {
// ASCII only: letters such as é or Cyrillic ones count neither for the score nor for the letter
// rule of registration.
bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }
bool isAsciiUpper(QChar c) { return c >= u'A' && c <= u'Z'; }
bool isSpecial(QChar c) { return QStringLiteral("!@#$%^&*(),.?\":{}|<>").contains(c); }

bool any(const QString& text, bool (*test)(QChar)) { return std::any_of(text.begin(), text.end(), test); }
}  // namespace

// Up to six points: two for length, four for kinds of character. An upper-case letter earns two,
// as a letter and as upper case. "password" gets 2 (length 6, letter) and is weak; "abc123" gets 3
// and is medium; "Password12" gets 5 and is strong.
PasswordStrength calculatePasswordStrength(const QString& password) {
    if (password.isEmpty()) return PasswordStrength::none;
    int points = 0;
    if (password.size() >= 6) ++points;
    if (password.size() >= 10) ++points;
    if (any(password, isAsciiLetter)) ++points;
    if (any(password, isAsciiDigit)) ++points;
    if (any(password, isSpecial)) ++points;
    if (any(password, isAsciiUpper)) ++points;
    if (points <= 2) return PasswordStrength::weak;
    if (points <= 4) return PasswordStrength::medium;
    return PasswordStrength::strong;
}

QString strengthLabel(PasswordStrength strength) {
    switch (strength) {
    case PasswordStrength::weak: return QStringLiteral("Weak");
    case PasswordStrength::medium: return QStringLiteral("Fair");
    case PasswordStrength::strong: return QStringLiteral("Strong");
    case PasswordStrength::none: break;
    }
    return {};
}

QString withoutWhitespace(const QString& text) {
    QString out;
    out.reserve(text.size());
    // Drops whitespace inside the text as well as at its ends, tabs and line breaks included: " a
    // b" becomes "ab".
    for (QChar c : text)
        if (!c.isSpace()) out.append(c);
    return out;
}

std::optional<QString> usernameError(const QString& username, bool registering) {
    // Tested before the space rule, so a name of blanks alone is reported as missing.
    if (username.trimmed().isEmpty()) return QStringLiteral("Please enter your username");
    if (username.contains(QLatin1Char(' '))) return QStringLiteral("Username cannot contain spaces");
    if (registering && username.size() < 4) return QStringLiteral("Username must be at least 4 characters");
    return std::nullopt;
}

std::optional<QString> passwordError(const QString& password, bool registering) {
    if (password.isEmpty()) return QStringLiteral("Please enter your password");
    // Sign-in stops here, so an existing password that breaks the registration rules can still be
    // entered.
    if (!registering) return std::nullopt;
    if (password.size() < 6) return QStringLiteral("Password must be at least 6 characters");
    if (!any(password, isAsciiLetter)) return QStringLiteral("Password must contain at least one letter");
    if (!any(password, isAsciiDigit)) return QStringLiteral("Password must contain at least one number");
    return std::nullopt;
}

std::optional<QString> confirmationError(const QString& confirmation, const QString& password) {
    if (confirmation.isEmpty()) return QStringLiteral("Please re-enter your password");
    if (confirmation != password) return QStringLiteral("Passwords do not match");
    return std::nullopt;
}

}  // namespace velm::app::login_form_rules
