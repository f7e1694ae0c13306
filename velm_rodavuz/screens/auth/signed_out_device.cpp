/*
 * Keeps a few notes per account in the platform preferences, one key per account and fact, so that
 * a later sign-in can pick them up. remember() writes them at sign-out, the query functions read
 * them, and each forget function removes its own key; settleCount() turns an open count into a
 * settled answer. The account that removed this device has one shared key instead, so a newer
 * removal replaces the older one.
 */
#include "velm_rodavuz/screens/auth/signed_out_device.h"

#include "platform/preferences.h"

namespace velm::app::signed_out_device {

namespace {
QString unrevokedKey(const QString& userId) { return QStringLiteral("signed_out_unrevoked_device_") + userId; }
QString onlyCopyKey(const QString& userId) { return QStringLiteral("signed_out_only_key_copy_wiped_") + userId; }
QString uncountedKey(const QString& userId) { return QStringLiteral("signed_out_key_copies_uncounted_") + userId; }
const QString kRemovedKey = QStringLiteral("signed_out_removed_device_account");
}  // namespace

// Only adds notes and clears none: with no device id and onlyCopyWiped false nothing is written,
// and notes from an earlier sign-out stay.
void remember(const QString& userId, const std::optional<QString>& unrevokedDeviceId,
              std::optional<bool> onlyCopyWiped) {
    platform::Preferences& prefs = platform::Preferences::instance();
    if (unrevokedDeviceId && !unrevokedDeviceId->isEmpty()) prefs.setString(unrevokedKey(userId), *unrevokedDeviceId);
    if (!onlyCopyWiped) {
        prefs.setBool(uncountedKey(userId), true);
    } else if (*onlyCopyWiped) {
        prefs.setBool(onlyCopyKey(userId), true);
    }
}

std::optional<QString> unrevoked(const QString& userId) {
    std::optional<QString> id = platform::Preferences::instance().getString(unrevokedKey(userId));
    if (id && id->isEmpty()) return std::nullopt;
    return id;
}

QStringList accountsOwingRevoke() {
    // An empty user id leaves the bare prefix, so cutting it off each key found gives back the
    // account's id; unrevoked() then drops keys whose value is empty.
    const QString prefix = unrevokedKey(QString());
    QStringList out;
    for (const QString& key : platform::Preferences::instance().keysWithPrefix(prefix)) {
        const QString userId = key.mid(prefix.size());
        if (!userId.isEmpty() && unrevoked(userId)) out << userId;
    }
    return out;
}

void forgetUnrevoked(const QString& userId) { platform::Preferences::instance().remove(unrevokedKey(userId)); }

bool onlyCopyWiped(const QString& userId) {
    return platform::Preferences::instance().getBool(onlyCopyKey(userId)).value_or(false);
}

void forgetOnlyCopyWiped(const QString& userId) { platform::Preferences::instance().remove(onlyCopyKey(userId)); }

bool copiesUncounted(const QString& userId) {
    return platform::Preferences::instance().getBool(uncountedKey(userId)).value_or(false);
}

void settleCount(const QString& userId, int otherDevices) {
    platform::Preferences& prefs = platform::Preferences::instance();
    // Written before the uncounted note goes: if the process ended between the two, the count
    // would still be owed and could be made again.
    if (otherDevices == 0) prefs.setBool(onlyCopyKey(userId), true);
    prefs.remove(uncountedKey(userId));
}

void rememberRemoved(const QString& userId) { platform::Preferences::instance().setString(kRemovedKey, userId); }

std::optional<QString> removedAccount() {
    std::optional<QString> id = platform::Preferences::instance().getString(kRemovedKey);
    if (id && id->isEmpty()) return std::nullopt;
    return id;
}

void forgetRemoved() { platform::Preferences::instance().remove(kRemovedKey); }

}  // namespace velm::app::signed_out_device
