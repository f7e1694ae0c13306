/*
 * Reads the user's name and avatar for an invite and reuses the last named answer while it is
 * fresh. prefetch runs the same path as an invite, so all it does is fill the cache that forInvite
 * looks at first. A failed read or a missing row yields empty fields, not an exception.
 */
#include "velm_chat/services/call/call_own_profile.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_chat/services/call/call_engine_state.h"
#include "velm_chat/utils/logger.h"

#include <QJsonObject>
#include <QPointer>

namespace velm::chat {

CallOwnProfile::CallOwnProfile(QObject& owner, const CallEngineState& state, const CallBackend& backend)
    : owner_(owner), state_(state), backend_(backend) {}

QCoro::Task<> CallOwnProfile::prefetch(QString userId) { co_await forInvite(userId); }

void CallOwnProfile::invalidate() {
    cached_.reset();
    fetchedAtMs_ = 0;
}

QCoro::Task<CallOwnProfile::Profile> CallOwnProfile::forInvite(QString userId) {
    if (cached_ && core::clock().monotonicMs() - fetchedAtMs_ < kMyProfileFreshMs) {
        Profile cached = *cached_;  // co_return of the member itself would move it out
        co_return cached;
    }
    Profile profile;
    if (backend_.fetchProfile) {
        QPointer<QObject> self(&owner_);
        // Copied into the coroutine, so the callable lives through the suspension.
        auto fetch = backend_.fetchProfile;
        try {
            const std::optional<QJsonObject> row = co_await fetch(userId);
            if (row) {
                profile.displayName = row->value(QLatin1String("display_name")).toString();
                const QJsonValue avatar = row->value(QLatin1String("avatar_url"));
                if (avatar.isString() && !avatar.toString().isEmpty()) profile.avatarUrl = avatar.toString();
            }
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: own profile read failed: ") + core::currentExceptionText());
        }
        // The read may outlast the owner, the engine's life or the sign-in; the answer then goes
        // back without being cached.
        if (!self || state_.disposed || state_.userId != userId) co_return profile;
    }
    // A nameless result, as after a failed read, is not kept, so the next invite reads again.
    if (!profile.displayName.isEmpty()) {
        cached_ = profile;
        fetchedAtMs_ = core::clock().monotonicMs();
    }
    co_return profile;
}

}  // namespace velm::chat
