#pragma once

#include "velm_rodavuz/services/method_channel.h"

#include <functional>

namespace velm::runner {

class WindowTheme;

// The runner's own channel "com.velm/titlebar": one method, "setDarkMode" with a bool.
// Answers success (also without a window), "bad_args" for a missing or non-bool argument,
// not implemented for any other method name.
app::MethodResult handleTitlebarCall(WindowTheme& theme, bool windowExists, const QString& method,
                                     const std::optional<QVariant>& argument);

// Serves the channel for a window while the returned guard lives.
class TitleBarChannel {
public:
    TitleBarChannel(WindowTheme& theme, std::function<bool()> windowExists);
    ~TitleBarChannel();
    TitleBarChannel(const TitleBarChannel&) = delete;
    TitleBarChannel& operator=(const TitleBarChannel&) = delete;
};

}  // namespace velm::runner
