#include "velm_rodavuz/theme/theme_notifier.h"

#include "platform/preferences.h"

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

ThemeNotifier::ThemeNotifier(QObject* parent) : QObject(parent) {
    std::optional<QString> stored;
    try {
        stored = platform::Preferences::instance().getString(QString::fromLatin1(kPreferenceKey));
    } catch (const platform::PreferencesError&) {
        // A value of another kind counts as no choice.
    }
    mode_ = themeModeFromKey(stored);
}

void ThemeNotifier::setThemeMode(ThemeMode mode) {
    if (mode_ != mode) {
        mode_ = mode;
        Q_EMIT modeChanged();
    }
    platform::Preferences::instance().setString(QString::fromLatin1(kPreferenceKey), themeModeKey(mode));
}

}  // namespace velm::app
