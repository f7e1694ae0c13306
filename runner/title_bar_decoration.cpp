/*
 * Builds the function that writes one window's dark or light hint; it holds a QPointer, so a call
 * after the window's deletion does nothing.
 */
#include "runner/title_bar_decoration.h"

#include "runner/x11_window.h"

#include <QPointer>
#include <QWindow>

namespace velm::runner {

WindowTheme::Applier titleBarThemeApplier(QWindow& window) {
    QPointer<QWindow> target(&window);
    return [target](bool dark) {
        if (!target || !x11::onX11()) return;
        x11::setTextProperty(*target, "_GTK_THEME_VARIANT", dark ? QByteArrayLiteral("dark") : QByteArrayLiteral("light"));
    };
}

}  // namespace velm::runner
