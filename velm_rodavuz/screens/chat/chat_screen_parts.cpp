#include "velm_rodavuz/screens/chat/chat_screen_parts.h"

#include "core/completer.h"
#include "velm_chat/database/tables/users_table.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace velm::app::chat_screen {

QStringList idList(const QString& json) {
    QStringList out;
    for (const QJsonValue& v : QJsonDocument::fromJson(json.toUtf8()).array()) {
        const QString id = v.isString() ? v.toString() : v.toVariant().toString();
        if (!id.trimmed().isEmpty() && !out.contains(id)) out << id;
    }
    return out;
}

QString sendFailureText(const QString& error) {
    if (error.contains(QLatin1String("Authentication not ready")))
        return QStringLiteral("⏱️ Authentication still loading - please wait and try again");
    return QStringLiteral("❌ Failed to send message: ") + error;
}

void showSendFailure(SnackBarHost& snacks, const QString& error) {
    const bool waiting = error.contains(QLatin1String("Authentication not ready"));
    snacks.show(sendFailureText(error), kSnackMs, waiting ? SnackTone::Warning : SnackTone::Error);
}

QString labelOf(const chat::User& user) {
    return chat::user_display_name::resolveRenderableUserLabel(user.displayName, user.username, user.nickname)
        .value_or(QString());
}

QCoro::Task<> nextFrame(FrameScheduler& frames) {
    auto drawn = std::make_shared<core::Completer<void>>();
    frames.afterNextFrame([drawn]() { drawn->complete(); });
    co_await drawn->wait();
}

}  // namespace velm::app::chat_screen
