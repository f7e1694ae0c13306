#include "velm_rodavuz/utils/merged_chat_state.h"

#include "platform/preferences.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/direct_chat_merge.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/voice_draft_service.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <functional>
#include <mutex>
#include <optional>

namespace velm::app {

namespace {

// The value under `from` goes to `into` unless `into` holds one; `join` may combine both.
void moveValue(const QString& from, const QString& into,
               const std::function<std::optional<QJsonValue>(const QJsonValue&, const QJsonValue&)>& join = {}) {
    platform::Preferences& prefs = platform::Preferences::instance();
    std::optional<QJsonValue> moved;
    prefs.update(from, [&](const std::optional<QJsonValue>& value) -> std::optional<QJsonValue> {
        moved = value;
        return value;
    });
    if (!moved) return;
    bool taken = false;
    prefs.update(into, [&](const std::optional<QJsonValue>& kept) -> std::optional<QJsonValue> {
        if (!kept) {
            taken = true;
            return moved;
        }
        const std::optional<QJsonValue> both = join ? join(*kept, *moved) : std::nullopt;
        taken = both.has_value();
        return both ? both : kept;
    });
    if (taken) prefs.remove(from);
}

std::optional<QJsonValue> joinTexts(const QJsonValue& kept, const QJsonValue& moved) {
    if (!kept.isString() || !moved.isString()) return std::nullopt;
    if (kept.toString() == moved.toString()) return kept;
    return QJsonValue(kept.toString() + QLatin1Char('\n') + moved.toString());
}

void follow(const chat::AccountId& account, const QString& from, const QString& into) {
    moveValue(DraftService::keyFor(account, from), DraftService::keyFor(account, into), joinTexts);
    moveValue(VoiceDraftService::keyFor(account, from), VoiceDraftService::keyFor(account, into));
    moveValue(scroll_anchor::prefKey(from), scroll_anchor::prefKey(into));
    // The services' memory is the UI thread's: they read their stores again there.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, [account, from, into] {
        scroll_anchor::clear(from);
        scroll_anchor::read(into);
        if (DraftService::instance().account() == account) DraftService::instance().init(account);
        if (VoiceDraftService::instance().account() == account) VoiceDraftService::instance().init(account);
    });
}

}  // namespace

void followMergedChats() {
    static std::once_flag once;
    std::call_once(once, [] { chat::addConversationMove(follow); });
}

}  // namespace velm::app
