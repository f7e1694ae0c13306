#pragma once

#include <QString>

#include <optional>

class QWindow;

namespace velm::runner {

// The desktop's token for this start: XDG_ACTIVATION_TOKEN (Wayland's activation) or
// DESKTOP_STARTUP_ID (X11's startup notification); empty when the start carried none.
QString activationTokenOfThisStart();

// The X server time a startup id carries after "_TIME"; none without one.
std::optional<quint32> startupIdTime(const QString& startupId);

// Restores the window and brings it forward for the start that carried the token, which
// lets a desktop that prevents focus stealing give it the focus. Without a token the
// window only asks, as any window may.
void bringForward(QWindow& window, const QString& token);

}  // namespace velm::runner
