/*
 * Connects the title-bar method channel to the window's theme. The guard's constructor registers a
 * handler that passes each call to handleTitlebarCall, which checks the method name, then the
 * argument, before it changes the theme.
 */
#include "runner/title_bar_channel.h"

#include "runner/window_theme.h"
#include "velm_rodavuz/theme/title_bar_theme.h"

namespace velm::runner {

app::MethodResult handleTitlebarCall(WindowTheme& theme, bool windowExists, const QString& method,
                                     const std::optional<QVariant>& argument) {
    if (method != QLatin1String(app::TitleBarTheme::kMethod)) return app::MethodResult::notImplemented();
    // The type must be exactly bool: a number or string is refused, not converted.
    if (!argument || argument->typeId() != QMetaType::Bool)
        return app::MethodResult::error(QStringLiteral("bad_args"), QStringLiteral("setDarkMode expects a bool"));
    theme.setByApp(argument->toBool(), windowExists);
    return app::MethodResult::success();
}

TitleBarChannel::TitleBarChannel(WindowTheme& theme, std::function<bool()> windowExists) {
    // The handler keeps a reference to theme, so theme must outlive this guard; windowExists is
    // asked anew at each call.
    app::MethodChannels::setHandler(
        QString::fromLatin1(app::TitleBarTheme::kChannel),
        [&theme, windowExists](const QString& method, const std::optional<QVariant>& argument) {
            return handleTitlebarCall(theme, windowExists(), method, argument);
        });
}

TitleBarChannel::~TitleBarChannel() {
    app::MethodChannels::removeHandler(QString::fromLatin1(app::TitleBarTheme::kChannel));
}

}  // namespace velm::runner
