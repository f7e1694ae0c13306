#include "velm_rodavuz/providers/account_preferences.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_session.h"
#include "velm_rodavuz/providers/hide_note_to_self.h"
#include "velm_rodavuz/theme/outgoing_bubble_presets.h"
#include "velm_rodavuz/theme/theme_notifier.h"
#include "velm_rodavuz/utils/logger.h"

#include <QObject>

namespace velm::app {

namespace AccountPreferences {

QString keyFor(const QString& base, const chat::AccountId& account) {
    return base + QLatin1Char('_') + account.owner();
}

std::optional<QString> signedInKey(const QString& base) {
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    if (!session) return std::nullopt;
    return keyFor(base, session->account());
}

void onAccountChanged(QObject* receiver, std::function<void()> changed) {
    QObject::connect(&chat::ChatSession::revision(), &chat::SessionRevision::changed, receiver,
                     [changed = std::move(changed)](int) { changed(); });
}

void adoptDeviceWide(const std::optional<chat::AccountId>& account) {
    platform::Preferences& prefs = platform::Preferences::instance();
    for (const char* name : {ThemeNotifier::kPreferenceKey, OutgoingBubblePresets::kPreferenceKey,
                             HideNoteToSelfNotifier::kPreferenceKey}) {
        const QString base = QString::fromLatin1(name);
        try {
            std::optional<QJsonValue> deviceWide;
            prefs.update(base, [&](const std::optional<QJsonValue>& value) {
                deviceWide = value;
                return value;
            });
            if (!deviceWide) continue;
            // Written to the account before it leaves the device-wide name: never lost between.
            if (account) {
                prefs.update(keyFor(base, *account),
                             [&](const std::optional<QJsonValue>& own) { return own ? own : deviceWide; });
            }
            prefs.remove(base);
        } catch (...) {
            Logger::warning(QStringLiteral("SETTINGS: ") + base + QStringLiteral(" not moved to the account: ") +
                            core::currentExceptionText());
        }
    }
}

}  // namespace AccountPreferences

}  // namespace velm::app
