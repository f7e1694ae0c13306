#include "velm_rodavuz/theme/app_theme.h"

namespace velm::app {

namespace {
// The design system's standard error reds: the dark one is light enough to be read as text
// on the dark surfaces, with dark content on it.
const QColor kErrorRed(0xB3, 0x26, 0x1E);
const QColor kErrorRedOnDark(0xF2, 0xB8, 0xB5);
}

namespace AppTheme {

ColorScheme light() {
    ColorScheme c;
    c.primary = Qt::black;
    c.onPrimary = Qt::white;
    c.primaryContainer = c.primary;
    c.onPrimaryContainer = c.onPrimary;
    c.secondary = Qt::black;
    c.onSecondary = Qt::white;
    c.error = kErrorRed;
    c.onError = Qt::white;
    c.surface = QColor(0xF6F6F6);
    c.onSurface = Qt::black;
    c.onSurfaceVariant = QColor(0x5C5C5C);
    c.surfaceDim = c.surface;
    c.surfaceBright = c.surface;
    c.surfaceContainer = QColor(0xEAEAEA);
    c.surfaceContainerHighest = QColor(0xDDDDDD);
    c.outline = QColor(0x808080);
    c.inversePrimary = Qt::white;
    c.background = Qt::white;
    c.onBackground = Qt::black;
    return c;
}

ColorScheme dark() {
    ColorScheme c;
    c.primary = QColor(0xDADADA);
    c.onPrimary = Qt::black;
    c.primaryContainer = c.primary;
    c.onPrimaryContainer = c.onPrimary;
    c.secondary = Qt::white;
    c.onSecondary = Qt::black;
    c.error = kErrorRedOnDark;
    c.onError = QColor(0x60, 0x14, 0x10);
    c.surface = QColor(0x121212);
    c.onSurface = Qt::white;
    c.onSurfaceVariant = QColor(0xC4C4C4);
    c.surfaceDim = QColor(0x0E0E0E);
    c.surfaceBright = QColor(0x1E1E1E);
    c.surfaceContainer = QColor(0x1A1A1A);
    c.surfaceContainerHighest = QColor(0x2A2A2A);
    c.outline = QColor(0x808080);
    c.inversePrimary = Qt::black;
    c.background = QColor(0x121212);
    c.onBackground = Qt::white;
    return c;
}

QString getLogoAsset(bool dark) {
    return dark ? QStringLiteral("assets/velmwhite512.png") : QStringLiteral("assets/velmblack512.png");
}

}  // namespace AppTheme

void ThemeColors::setDark(bool dark) {
    if (dark == dark_) return;
    dark_ = dark;
    scheme_ = dark ? AppTheme::dark() : AppTheme::light();
    Q_EMIT changed();
}

}  // namespace velm::app
