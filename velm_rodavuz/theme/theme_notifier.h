#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace velm::app {

enum class ThemeMode { system, light, dark };

// "system", "light", "dark".
QString themeModeKey(ThemeMode mode);
// The stored text as a mode; unknown text or none gives system.
ThemeMode themeModeFromKey(const std::optional<QString>& key);
// "System Default", "Light", "Dark".
QString themeModeLabel(ThemeMode mode);

// The signed-in account's theme choice, stored in the preference "theme_mode_" + its id
// (absent means system, as it is while nobody is signed in). It follows the account signed in.
class ThemeNotifier : public QObject {
    Q_OBJECT
    Q_PROPERTY(int mode READ modeIndex NOTIFY modeChanged)
    Q_PROPERTY(QString modeLabel READ modeLabel NOTIFY modeChanged)

public:
    static constexpr const char* kPreferenceKey = "theme_mode";

    // Loads the signed-in account's stored mode at once.
    explicit ThemeNotifier(QObject* parent = nullptr);

    ThemeMode mode() const { return mode_; }
    int modeIndex() const { return int(mode_); }
    QString modeLabel() const { return themeModeLabel(mode_); }

    // The state changes first (watchers redraw), then the choice is stored; a failed write
    // reaches the caller and the mode stays changed for this run.
    void setThemeMode(ThemeMode mode);

Q_SIGNALS:
    void modeChanged();

private:
    void show(ThemeMode mode);
    ThemeMode mode_ = ThemeMode::system;
};

}  // namespace velm::app
