#include "velm_rodavuz/theme/title_bar_theme.h"

#include "velm_rodavuz/services/method_channel.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

bool TitleBarTheme::wantsDark(ThemeMode mode, bool platformDark) {
    return mode == ThemeMode::dark || (mode == ThemeMode::system && platformDark);
}

void TitleBarTheme::update(ThemeMode mode, bool platformDark) {
    const bool dark = wantsDark(mode, platformDark);
    if (last_ == dark) return;
    last_ = dark;
    frames_.afterNextFrame([dark]() {
        MethodResult result = MethodChannels::invoke(QString::fromLatin1(kChannel), QString::fromLatin1(kMethod), dark);
        if (result.kind == MethodResult::Kind::success)
            Logger::info(QStringLiteral("🎨 Title bar dark mode set to: ") + (dark ? QStringLiteral("true") : QStringLiteral("false")));
        else
            Logger::info(QStringLiteral("❌ Failed to set title bar dark mode: ") + describeFailure(result));
    });
}

}  // namespace velm::app
