#pragma once

#include <QString>

#include <optional>

class QWindow;

namespace velm::runner {

// The desktop's token for a start, as the environment holds it now: XDG_ACTIVATION_TOKEN
// (Wayland's activation) or DESKTOP_STARTUP_ID (X11's startup notification); empty when
// there is none.
QString activationTokenInEnvironment();
// Keeps the token of this start. Called before the application object exists: Qt's
// platforms take the token out of the environment when they start.
void rememberActivationTokenOfThisStart();
// The kept token; without one, the environment's.
QString activationTokenOfThisStart();

// The X server time a startup id carries after "_TIME"; none without one.
std::optional<quint32> startupIdTime(const QString& startupId);

// Restores the window and brings it forward for the start that carried the token, which
// lets a desktop that prevents focus stealing give it the focus. Without a token the
// window only asks, as any window may.
void bringForward(QWindow& window, const QString& token);

}  // namespace velm::runner
