#include "runner/window_activation.h"

#include "runner/x11_window.h"

#include <QGuiApplication>
#include <QWindow>

namespace velm::runner {

namespace {

std::optional<QString>& rememberedToken() {
    static std::optional<QString> token;
    return token;
}

}  // namespace

QString activationTokenInEnvironment() {
    const QString wayland = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    if (!wayland.isEmpty()) return wayland;
    return qEnvironmentVariable("DESKTOP_STARTUP_ID");
}

void rememberActivationTokenOfThisStart() { rememberedToken() = activationTokenInEnvironment(); }

QString activationTokenOfThisStart() { return rememberedToken().value_or(activationTokenInEnvironment()); }

std::optional<quint32> startupIdTime(const QString& startupId) {
    const qsizetype at = startupId.lastIndexOf(QStringLiteral("_TIME"));
    if (at < 0) return std::nullopt;
    bool ok = false;
    const quint32 time = startupId.mid(at + 5).toUInt(&ok);
    if (!ok) return std::nullopt;
    return time;
}

void bringForward(QWindow& window, const QString& token) {
    if (window.windowStates() & Qt::WindowMinimized) window.showNormal();
    window.raise();
    if (!token.isEmpty() && x11::onX11()) {
        // The window takes the start's id, so the window manager counts the activation as
        // the launch the user asked for; the launcher's busy cursor ends with it.
        x11::setTextProperty(window, "_NET_STARTUP_ID", token.toUtf8());
        x11::requestActivation(window, startupIdTime(token).value_or(0));
        x11::endStartupNotification(window, token.toUtf8());
        return;
    }
    // Wayland's plugin hands the activation token in the environment to the compositor with
    // the next activation request.
    if (!token.isEmpty() && QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    window.requestActivate();
}

}  // namespace velm::runner
