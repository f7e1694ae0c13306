#include "velm_rodavuz/theme/theme_notifier.h"

#include "platform/preferences.h"
#include "velm_rodavuz/providers/account_preferences.h"

namespace velm::app {

QString themeModeKey(ThemeMode mode) {
    switch (mode) {
    case ThemeMode::light: return QStringLiteral("light");
    case ThemeMode::dark: return QStringLiteral("dark");
    case ThemeMode::system: break;
    }
    return QStringLiteral("system");
}

ThemeMode themeModeFromKey(const std::optional<QString>& key) {
    if (key == QStringLiteral("light")) return ThemeMode::light;
    if (key == QStringLiteral("dark")) return ThemeMode::dark;
    return ThemeMode::system;
}

QString themeModeLabel(ThemeMode mode) {
    switch (mode) {
    case ThemeMode::light: return QStringLiteral("Light");
    case ThemeMode::dark: return QStringLiteral("Dark");
    case ThemeMode::system: break;
    }
    return QStringLiteral("System Default");
}

namespace {
std::optional<QString> signedInKey() {
    return AccountPreferences::signedInKey(QString::fromLatin1(ThemeNotifier::kPreferenceKey));
}

ThemeMode storedMode() {
    std::optional<QString> stored;
    try {
        const std::optional<QString> key = signedInKey();
        if (key) stored = platform::Preferences::instance().getString(*key);
    } catch (const platform::PreferencesError&) {
        // A value of another kind counts as no choice.
    }
    return themeModeFromKey(stored);
}
}  // namespace

ThemeNotifier::ThemeNotifier(QObject* parent) : QObject(parent), mode_(storedMode()) {
    AccountPreferences::onAccountChanged(this, [this] { show(storedMode()); });
}

void ThemeNotifier::show(ThemeMode mode) {
    if (mode_ == mode) return;
    mode_ = mode;
    Q_EMIT modeChanged();
}

void ThemeNotifier::setThemeMode(ThemeMode mode) {
    show(mode);
    const std::optional<QString> key = signedInKey();
    if (key) platform::Preferences::instance().setString(*key, themeModeKey(mode));
}

}  // namespace velm::app
