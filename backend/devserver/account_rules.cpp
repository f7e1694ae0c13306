/*
 * Decides which addresses, passwords and usernames a sign-up may use, and words the refusal. The
 * email check comes first in a sign-up, because usernameFor takes everything before the "@"
 * without judging the address itself.
 */
#include "backend/devserver/account_rules.h"

#include <QRegularExpression>

#include <algorithm>

namespace velm::devserver {

bool hasControlCharacters(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return c.category() == QChar::Other_Control;
    });
}

bool hasBlankOrInvisibleCharacters(const QString& text) {
    // Whole code points are judged, since a character beyond the 16-bit range would otherwise show
    // up as two surrogates and be refused.
    const QList<uint> points = text.toUcs4();
    return std::any_of(points.begin(), points.end(), [](uint c) {
        switch (QChar::category(char32_t(c))) {
        case QChar::Other_Control:
        case QChar::Other_Format:       // zero-width joiners, bidi marks, soft hyphen, BOM
        case QChar::Other_Surrogate:    // a lone half of a pair
        case QChar::Other_PrivateUse:
        case QChar::Other_NotAssigned:
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
        case QChar::Mark_NonSpacing:    // combining marks and variation selectors alone
        case QChar::Mark_Enclosing:
            return true;
        default:
            // Hangul fillers print as nothing but are letters.
            return c == 0x115f || c == 0x1160 || c == 0x3164 || c == 0xffa0;
        }
    });
}

std::optional<QString> passwordProblem(const QString& password) {
    if (hasControlCharacters(password)) return QString("Password must not contain control characters");
    // Bytes count here, not characters: 40 letters "é" make 80 bytes and are refused.
    if (password.toUtf8().size() > kMaxPasswordBytes) {
        return QString("Password cannot be longer than %1 bytes").arg(kMaxPasswordBytes);
    }
    // size() counts UTF-16 units, so three emoji outside the 16-bit range already count as six.
    if (password.size() < kMinPasswordLength) {
        return QString("Password should be at least %1 characters.").arg(kMinPasswordLength);
    }
    return std::nullopt;
}

std::optional<QString> emailProblem(const QString& email, const QString& domain) {
    // Exactly one "@" fits this pattern. The closing "$" also matches before a final newline,
    // which is why control characters are tested separately.
    static const QRegularExpression kEmail(R"(^[^@\s]+@[^@\s]+$)");
    if (hasControlCharacters(email) || !kEmail.match(email).hasMatch()) {
        return QString("Unable to validate email address: invalid format");
    }
    if (!domain.isEmpty() && email.section('@', 1).compare(domain, Qt::CaseInsensitive) != 0) {
        return QString("Unable to validate email address: only addresses under %1 are accepted").arg(domain);
    }
    return std::nullopt;
}

QString usernameFor(const QString& email, const QJsonValue& metadataUsername, QString* problem) {
    const QString local = email.section('@', 0, 0);
    QString username = local;
    // A missing or null username leaves the local part as it stands.
    if (!metadataUsername.isUndefined() && !metadataUsername.isNull()) {
        const QString given = metadataUsername.toString();
        if (!metadataUsername.isString() || given.compare(local, Qt::CaseInsensitive) != 0) {
            *problem = "The username must be the local part of the email address";
            return {};
        }
        username = given;
    }
    if (hasBlankOrInvisibleCharacters(username)) {
        *problem = "The username must not contain spaces, control or invisible characters";
        return {};
    }
    // The message is set on every empty return, so a caller can test the result alone.
    if (username.size() < kMinUsernameLength || username.size() > kMaxUsernameLength) {
        *problem = QString("The username must have %1 to %2 characters").arg(kMinUsernameLength).arg(kMaxUsernameLength);
        return {};
    }
    return username;
}

}  // namespace velm::devserver
