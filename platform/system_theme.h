#pragma once

#include <QDBusVariant>
#include <QObject>

#include <optional>

namespace velm::platform {

// The desktop's light or dark preference. changed() follows a change while the program runs.
class SystemTheme : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    // True for dark, false for light, none when the desktop does not say.
    virtual std::optional<bool> prefersDark() const = 0;

Q_SIGNALS:
    void changed();
};

// The freedesktop settings portal's "org.freedesktop.appearance" "color-scheme"
// (1 = prefer dark, 2 = prefer light, 0 = no preference); without a portal it has no answer.
class PortalSystemTheme final : public SystemTheme {
    Q_OBJECT

public:
    explicit PortalSystemTheme(QObject* parent = nullptr);
    std::optional<bool> prefersDark() const override { return dark_; }

    // The portal's colour-scheme number as a light or dark preference.
    static std::optional<bool> fromColorScheme(uint value);

private Q_SLOTS:
    void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    std::optional<bool> dark_;
};

// A fixed answer (tests).
class FixedSystemTheme final : public SystemTheme {
    Q_OBJECT

public:
    explicit FixedSystemTheme(std::optional<bool> dark, QObject* parent = nullptr) : SystemTheme(parent), dark_(dark) {}
    std::optional<bool> prefersDark() const override { return dark_; }
    void set(std::optional<bool> dark) {
        if (dark == dark_) return;
        dark_ = dark;
        Q_EMIT changed();
    }

private:
    std::optional<bool> dark_;
};

}  // namespace velm::platform
