/*
 * Reads the desktop's colour scheme once over the session bus when constructed, then follows the
 * portal's change signal. Both the reply and the signal pass through unwrap() and
 * fromColorScheme() into dark_, and changed() is emitted only when that result differs.
 */
#include "platform/system_theme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>

namespace velm::platform {

namespace {
constexpr char kService[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInterface[] = "org.freedesktop.portal.Settings";
constexpr char kGroup[] = "org.freedesktop.appearance";
constexpr char kKey[] = "color-scheme";

// The portal wraps the value in one or two variants depending on the method.
uint unwrap(QVariant value) {
    // Peels variants until a plain value is left. One that is not a number becomes 0, which
    // fromColorScheme() maps to no preference.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value.toUInt();
}
}  // namespace

std::optional<bool> PortalSystemTheme::fromColorScheme(uint value) {
    if (value == 1) return true;
    if (value == 2) return false;
    return std::nullopt;
}

PortalSystemTheme::PortalSystemTheme(QObject* parent) : SystemTheme(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus dark_ stays empty and no change is ever followed.
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    call << QString::fromLatin1(kGroup) << QString::fromLatin1(kKey);
    // A bounded call at start-up; a desktop without the portal answers an error at once.
    QDBusMessage answer = bus.call(call, QDBus::Block, 500);
    if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty())
        dark_ = fromColorScheme(unwrap(answer.arguments().first()));
    // Subscribed even when the read failed, so a later change can still supply an answer. The slot
    // is found by this text, which must match its declaration.
    bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                SLOT(onSettingChanged(QString, QString, QDBusVariant)));
}

void PortalSystemTheme::onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    // The signal reports changes of other settings as well.
    if (group != QLatin1String(kGroup) || key != QLatin1String(kKey)) return;
    std::optional<bool> dark = fromColorScheme(unwrap(value.variant()));
    if (dark == dark_) return;
    dark_ = dark;
    Q_EMIT changed();
}

}  // namespace velm::platform
