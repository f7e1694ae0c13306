#pragma once

#include <QString>

#include <optional>

namespace velm::app {

enum class PasswordStrength { none, weak, medium, strong };

// The checks of the sign-in and registration form; each answers the message shown under
// its field, or none when the input passes. Registration adds rules sign-in does not have.
namespace login_form_rules {
PasswordStrength calculatePasswordStrength(const QString& password);
// "Weak", "Fair", "Strong"; empty for none.
QString strengthLabel(PasswordStrength strength);
// Fields refuse whitespace, typed or pasted.
QString withoutWhitespace(const QString& text);

std::optional<QString> usernameError(const QString& username, bool registering);
std::optional<QString> passwordError(const QString& password, bool registering);
std::optional<QString> confirmationError(const QString& confirmation, const QString& password);
}  // namespace login_form_rules

}  // namespace velm::app
