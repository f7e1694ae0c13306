#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What a sign-out that wiped an account's key leaves for that account's next sign-in on
// this device: the id of this device when the server could not be told to drop it, and
// whether the wiped key was the account's only copy, or that nobody could tell.
namespace velm::app::signed_out_device {

// onlyCopyWiped is none when the account's devices could not be counted.
void remember(const QString& userId, const std::optional<QString>& unrevokedDeviceId,
              std::optional<bool> onlyCopyWiped);
// The device id whose revoke is still owed to the server.
std::optional<QString> unrevoked(const QString& userId);
// The accounts that owe one.
QStringList accountsOwingRevoke();
void forgetUnrevoked(const QString& userId);
// The account's only key was wiped here: no device can link it, a new key is the way on.
bool onlyCopyWiped(const QString& userId);
void forgetOnlyCopyWiped(const QString& userId);
// The key was wiped without knowing whether another device holds it: the next sign-in
// counts the account's devices before it asks for a link.
bool copiesUncounted(const QString& userId);
// The count owed by copiesUncounted came in: none left means the only copy was wiped.
void settleCount(const QString& userId, int otherDevices);

// This device was removed from the account and stopped itself: until the user moves on to
// the sign-in form, the set-up screen says so, also across a restart.
void rememberRemoved(const QString& userId);
std::optional<QString> removedAccount();
void forgetRemoved();

}  // namespace velm::app::signed_out_device
