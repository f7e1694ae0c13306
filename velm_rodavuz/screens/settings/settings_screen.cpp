#include "velm_rodavuz/screens/settings/settings_screen.h"

#include "core/async.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/theme_notifier.h"
#include "velm_rodavuz/utils/logger.h"

#include <iterator>

namespace velm::app {

namespace {
const QUrl kSettingsView(QStringLiteral("qrc:/velm/qml/SettingsScreen.qml"));
constexpr ThemeMode kChoices[] = {ThemeMode::system, ThemeMode::light, ThemeMode::dark};
}  // namespace

SettingsScreen::SettingsScreen(ThemeNotifier& theme, std::function<SnackBarHost&()> snackBars, QObject* parent)
    : QObject(parent), theme_(theme), snackBars_(std::move(snackBars)) {
    connect(&theme_, &ThemeNotifier::modeChanged, this, &SettingsScreen::themeChanged);
}

int SettingsScreen::themeMode() const { return theme_.modeIndex(); }

QString SettingsScreen::themeLabel() const { return theme_.modeLabel(); }

QStringList SettingsScreen::themeChoices() const {
    QStringList out;
    for (ThemeMode mode : kChoices) out << themeModeLabel(mode);
    return out;
}

void SettingsScreen::chooseTheme(int index) {
    if (index < 0 || index >= int(std::size(kChoices))) return;
    try {
        theme_.setThemeMode(kChoices[index]);
    } catch (...) {
        // The theme has changed for this run; only remembering it failed.
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("SETTINGS: could not store the theme: ") + error);
        if (snackBars_) snackBars_().show(QStringLiteral("Could not save the theme: ") + error, 4000);
    }
}

void defineSettingsSection(std::function<ThemeNotifier&()> theme, std::function<SnackBarHost&()> snackBars) {
    ScreenRegistry::define(QStringLiteral("SettingsScreen"), [theme, snackBars](const ScreenRequest&, QObject* parent) {
        return ScreenInstance{kSettingsView, new SettingsScreen(theme(), snackBars, parent)};
    });
}

}  // namespace velm::app
