#include "velm_rodavuz/screens/auth/signed_out_device.h"

#include "platform/preferences.h"

namespace velm::app::signed_out_device {

namespace {
QString unrevokedKey(const QString& userId) { return QStringLiteral("signed_out_unrevoked_device_") + userId; }
QString onlyCopyKey(const QString& userId) { return QStringLiteral("signed_out_only_key_copy_wiped_") + userId; }
}  // namespace

void remember(const QString& userId, const std::optional<QString>& unrevokedDeviceId, bool onlyCopyWiped) {
    platform::Preferences& prefs = platform::Preferences::instance();
    if (unrevokedDeviceId && !unrevokedDeviceId->isEmpty()) prefs.setString(unrevokedKey(userId), *unrevokedDeviceId);
    if (onlyCopyWiped) prefs.setBool(onlyCopyKey(userId), true);
}

std::optional<QString> unrevoked(const QString& userId) {
    std::optional<QString> id = platform::Preferences::instance().getString(unrevokedKey(userId));
    if (id && id->isEmpty()) return std::nullopt;
    return id;
}

void forgetUnrevoked(const QString& userId) { platform::Preferences::instance().remove(unrevokedKey(userId)); }

bool onlyCopyWiped(const QString& userId) {
    return platform::Preferences::instance().getBool(onlyCopyKey(userId)).value_or(false);
}

void forgetOnlyCopyWiped(const QString& userId) { platform::Preferences::instance().remove(onlyCopyKey(userId)); }

}  // namespace velm::app::signed_out_device
