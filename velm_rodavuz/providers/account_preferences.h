#pragma once

#include <QString>

#include <functional>
#include <optional>

class QObject;

namespace velm::chat {
class AccountId;
}

namespace velm::app {

// Preferences a user gives their own account (the theme, the sent-bubble colour, whether the
// notes chat is hidden) are kept under the account's id, so the next account signed in on
// this computer starts from its own.
namespace AccountPreferences {
// base + "_" + the account's owner id, as every preference of one account is named.
QString keyFor(const QString& base, const chat::AccountId& account);
// The key of the account whose session this context has installed; none when signed out.
std::optional<QString> signedInKey(const QString& base);
// Calls changed, on receiver's thread, whenever this context's signed-in account changes.
void onAccountChanged(QObject* receiver, std::function<void()> changed);
// The device-wide values that earlier versions kept under the bare names move, once, to the
// account signed in at this start (where it has none of its own); with nobody signed in
// they are dropped, since nobody can be told to own them.
void adoptDeviceWide(const std::optional<chat::AccountId>& account);
}  // namespace AccountPreferences

}  // namespace velm::app
