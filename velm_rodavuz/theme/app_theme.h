#pragma once

#include <QColor>
#include <QObject>
#include <QString>

namespace velm::app {

// The colour scheme of the light and dark themes.
struct ColorScheme {
    QColor primary, onPrimary;
    // The themes give no container of their own: it is the primary colour.
    QColor primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary;
    QColor error, onError;
    QColor surface, onSurface, onSurfaceVariant;
    QColor surfaceDim, surfaceBright;
    QColor surfaceContainer, surfaceContainerHighest;
    QColor outline, inversePrimary;
    QColor background, onBackground;
};

namespace AppTheme {
ColorScheme light();
ColorScheme dark();
// "assets/velmblack512.png" on the light theme, "assets/velmwhite512.png" on the dark one.
QString getLogoAsset(bool dark);
}  // namespace AppTheme

// The colours of the theme in force, for the views.
class ThemeColors : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(QColor primary READ primary NOTIFY changed)
    Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY changed)
    Q_PROPERTY(QColor primaryContainer READ primaryContainer NOTIFY changed)
    Q_PROPERTY(QColor onPrimaryContainer READ onPrimaryContainer NOTIFY changed)
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor onSurface READ onSurface NOTIFY changed)
    Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant NOTIFY changed)
    Q_PROPERTY(QColor surfaceDim READ surfaceDim NOTIFY changed)
    Q_PROPERTY(QColor surfaceBright READ surfaceBright NOTIFY changed)
    Q_PROPERTY(QColor surfaceContainer READ surfaceContainer NOTIFY changed)
    Q_PROPERTY(QColor surfaceContainerHighest READ surfaceContainerHighest NOTIFY changed)
    Q_PROPERTY(QColor background READ background NOTIFY changed)
    Q_PROPERTY(QColor onBackground READ onBackground NOTIFY changed)
    Q_PROPERTY(QColor outline READ outline NOTIFY changed)
    Q_PROPERTY(QColor error READ error NOTIFY changed)

public:
    using QObject::QObject;
    void setDark(bool dark);
    bool dark() const { return dark_; }
    const ColorScheme& scheme() const { return scheme_; }
    QColor primary() const { return scheme_.primary; }
    QColor onPrimary() const { return scheme_.onPrimary; }
    QColor primaryContainer() const { return scheme_.primaryContainer; }
    QColor onPrimaryContainer() const { return scheme_.onPrimaryContainer; }
    QColor surface() const { return scheme_.surface; }
    QColor onSurface() const { return scheme_.onSurface; }
    QColor onSurfaceVariant() const { return scheme_.onSurfaceVariant; }
    QColor surfaceDim() const { return scheme_.surfaceDim; }
    QColor surfaceBright() const { return scheme_.surfaceBright; }
    QColor surfaceContainer() const { return scheme_.surfaceContainer; }
    QColor surfaceContainerHighest() const { return scheme_.surfaceContainerHighest; }
    QColor background() const { return scheme_.background; }
    QColor onBackground() const { return scheme_.onBackground; }
    QColor outline() const { return scheme_.outline; }
    QColor error() const { return scheme_.error; }

Q_SIGNALS:
    void changed();

private:
    bool dark_ = false;
    ColorScheme scheme_ = AppTheme::light();
};

}  // namespace velm::app
