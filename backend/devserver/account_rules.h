#pragma once

#include <QJsonValue>
#include <QString>

#include <optional>

namespace velm::devserver {

// What an account's sign-in address, password and username may be. Each check answers
// nullopt when the input passes, or the message to refuse it with.

// Control characters (NUL among them) would be cut or altered on the way to the database.
bool hasControlCharacters(const QString& text);
// Spaces, controls and characters that print as nothing (zero-width, bidi marks, …).
bool hasBlankOrInvisibleCharacters(const QString& text);

// bcrypt reads at most this many bytes; a longer password is refused, never cut.
constexpr int kMaxPasswordBytes = 72;
constexpr int kMinPasswordLength = 6;
std::optional<QString> passwordProblem(const QString& password);

// domain empty: any domain.
std::optional<QString> emailProblem(const QString& email, const QString& domain);

// The username of a new account: the address's local part, in the case the metadata
// gives when it gives one that matches. Sets *problem when there is none.
constexpr int kMinUsernameLength = 3;
constexpr int kMaxUsernameLength = 30;
QString usernameFor(const QString& email, const QJsonValue& metadataUsername, QString* problem);

}  // namespace velm::devserver
