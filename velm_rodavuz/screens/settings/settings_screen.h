#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace velm::app {

class SnackBarHost;
class ThemeNotifier;

// The settings page. Only its Appearance section's "Theme" row is built so far: its subtitle
// names the mode in force and its dialog ("Choose Theme") switches the theme at once.
class SettingsScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(int themeMode READ themeMode NOTIFY themeChanged)
    Q_PROPERTY(QString themeLabel READ themeLabel NOTIFY themeChanged)
    Q_PROPERTY(QStringList themeChoices READ themeChoices CONSTANT)

public:
    SettingsScreen(ThemeNotifier& theme, std::function<SnackBarHost&()> snackBars, QObject* parent = nullptr);

    int themeMode() const;
    QString themeLabel() const;
    // The dialog's rows in order: "System Default", "Light", "Dark".
    QStringList themeChoices() const;
    // The dialog's row at this index was chosen; others are ignored.
    Q_INVOKABLE void chooseTheme(int index);

Q_SIGNALS:
    void themeChanged();

private:
    ThemeNotifier& theme_;
    std::function<SnackBarHost&()> snackBars_;
};

// Gives the shell its "SettingsScreen" page.
void defineSettingsSection(std::function<ThemeNotifier&()> theme, std::function<SnackBarHost&()> snackBars);

}  // namespace velm::app
