#include "velm_rodavuz/main/persisted_session.h"

#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "supabase/auth_client.h"
#include "velm_chat/services/session/secure_token_manager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace velm::app {

namespace {
void markRecoveryPending() { platform::Preferences::instance().setBool(QString::fromLatin1(kSessionRecoveryPending), true); }

// Whether a saved session must give way to the stored tokens.
bool mustDiscard(const QString& saved) {
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(saved.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return true;
    QJsonObject object = doc.object();
    if (!object.contains(QStringLiteral("access_token"))) return false;
    QJsonValue token = object.value(QStringLiteral("access_token"));
    if (!token.isString()) return true;
    return chat::SecureTokenManager::isTokenExpiringSoon(token.toString(), kSessionExpiryBufferMinutes);
}
}  // namespace

QCoro::Task<> inspectPersistedSession(QString backendUrl) {
    const QString key = supabase::AuthClient::storageKeyFor(QUrl(backendUrl));
    platform::SecureStore& store = platform::SecureStore::instance();
    std::optional<QString> saved = co_await store.read(key);
    if (!saved) {
        bool hasTokens = co_await chat::SecureTokenManager::hasTokens();
        if (hasTokens) markRecoveryPending();
        co_return;
    }
    if (!mustDiscard(*saved)) co_return;
    co_await store.remove(key);
    markRecoveryPending();
}

}  // namespace velm::app
