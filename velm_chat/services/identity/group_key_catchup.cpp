// The group-key catch-up of EncryptionService: one debounced timer per thread context and
// the sweep it starts.
#include "velm_chat/services/identity/group_key_catchup.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/thread_context.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/encryption/encryption_failure.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/network/transient_network_exception.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace velm::chat {

namespace {

// Both delays count from the latest request, as each request restarts the one timer. A login at 0
// s and a key upload at 10 s give a single sweep at 15 s, with the upload's user and reason.
constexpr qint64 kAfterLoginMs = 30000;
constexpr qint64 kAfterPublishMs = 5000;
// The log line in the sweep spells this number out, so the two have to change together.
constexpr int kMaxRotationsPerSweep = 12;
constexpr qint64 kPauseBetweenRotationsMs = 450;

// The pending user and reason belong to the running timer and are replaced together with it.
struct CatchupState {
    GroupCatchupHooks hooks;
    std::optional<QString> pendingUserId;
    std::optional<QString> pendingReason;
    core::TimerHandle timer;
};

CatchupState& state() { return core::ThreadContext::local<CatchupState>(); }

// Used when no unarchivedChats hook is installed. The strings are moved out of the query's
// temporary result, which nothing else reads.
std::vector<CatchupChat> sessionChats() {
    std::vector<CatchupChat> out;
    // Only groups are candidates: their ids and member lists, not whole rows.
    for (auto& group : ChatSession::requireDb().getGroupChatMembers()) {
        out.push_back(CatchupChat{std::move(group.id), QStringLiteral("group"), std::move(group.participantIds)});
    }
    return out;
}

// The groups whose member list holds the user, in row order; unreadable lists are passed over.
QStringList candidateGroups(const std::vector<CatchupChat>& chats, const QString& userId) {
    QStringList out;
    for (const auto& chat : chats) {
        // sessionChats yields groups only, but the hook may return other types.
        if (chat.type != QStringLiteral("group")) continue;
        const auto document = QJsonDocument::fromJson(chat.participantIds.toUtf8());
        // Malformed or empty text parses to a document that is not an array, so that chat is
        // skipped.
        if (!document.isArray()) continue;
        // Whole entries are compared, case included: for ["a","b"] the user "b" matches and "B"
        // does not.
        if (document.array().contains(QJsonValue(userId))) out << chat.id;
    }
    return out;
}

}  // namespace

void EncryptionService::installGroupCatchupHooks(const GroupCatchupHooks& hooks) { state().hooks = hooks; }

// A hook that was never installed counts as switched off.
bool EncryptionService::groupCatchupEncryptionEnabled() {
    const auto& enabled = state().hooks.enabled;
    return enabled && enabled();
}

void EncryptionService::scheduleGroupEncryptionCatchupAfterLogin(QString userId) {
    scheduleGroupEncryptionCatchupDebounced(std::move(userId), kAfterLoginMs, QStringLiteral("post_login_wrap_catchup"));
}

void EncryptionService::scheduleGroupEncryptionCatchupAfterPublicKeyUpload(QString userId) {
    scheduleGroupEncryptionCatchupDebounced(std::move(userId), kAfterPublishMs,
                                            QStringLiteral("device_key_publish_catchup"));
}

void EncryptionService::scheduleGroupEncryptionCatchupDebounced(QString userId, qint64 delayMs, QString reason) {
    // A request made while switched off is dropped, not kept for later.
    if (!groupCatchupEncryptionEnabled()) return;
    auto& s = state();
    s.pendingUserId = std::move(userId);
    s.pendingReason = std::move(reason);
    s.timer.cancel();
    // The callback captures nothing and reads the state when it fires. Taking the values out with
    // exchange leaves no stale request behind.
    s.timer = core::clock().singleShot(delayMs, []() {
        auto& fired = state();
        const auto user = std::exchange(fired.pendingUserId, std::nullopt);
        const auto reason = std::exchange(fired.pendingReason, std::nullopt);
        if (!user) return;
        core::start(runGroupEncryptionCatchupSweep(*user, reason.value_or(QStringLiteral("wrap_catchup"))),
                    QStringLiteral("group_key_catchup"));
    });
}

// Finds groups whose newest key this user is refused and rotates them to a new epoch, one at a
// time.
QCoro::Task<> EncryptionService::runGroupEncryptionCatchupSweep(QString userId, QString reason) {
    if (!groupCatchupEncryptionEnabled()) co_return;
    // Copied because the hooks can be replaced while the sweep is suspended.
    const GroupCatchupHooks hooks = state().hooks;
    const auto signedIn = hooks.signedInUserId ? hooks.signedInUserId() : std::nullopt;
    // The account may have changed during the delay, and a sweep for a user no longer signed in
    // must not run.
    if (!signedIn || *signedIn != userId || !hooks.makeService) co_return;
    try {
        const auto chats = hooks.unarchivedChats ? hooks.unarchivedChats() : sessionChats();
        const QStringList candidates = candidateGroups(chats, userId);
        if (candidates.isEmpty()) co_return;
        // Made only when there is something to check, and owned by this coroutine through all its
        // waits.
        const std::unique_ptr<EncryptionService> service = hooks.makeService();
        int count = 0;
        for (const auto& conversationId : candidates) {
            // Checked before each candidate: after 12 rotations the next group ends the loop, even
            // if it needs nothing. The rest are left to a later sweep.
            if (count >= kMaxRotationsPerSweep) {
                Logger::info(QStringLiteral("GROUP_E2EE_CATCHUP: capped at 12 rotations this sweep"));
                break;
            }
            const bool unable = co_await service->isUserUnableToUnwrapLatestEpoch(conversationId, userId);
            if (!unable) continue;
            const QStringList members = co_await service->groupEpochs_->fetchActiveParticipantUserIds(conversationId);
            // The fetched list decides, since the local one only chose the candidates. A user who
            // has left, or who is alone in the group, gets no rotation.
            if (!members.contains(userId) || members.size() < 2) continue;
            bool rotated = false;
            try {
                co_await service->rotateGroupEncryptionEpoch(members, userId, conversationId, reason);
                rotated = true;
            } catch (...) {
                // One failed rotation does not stop the others; it neither counts towards the cap
                // nor causes a pause.
                Logger::warning(QStringLiteral("GROUP_E2EE_CATCHUP: rotate failed conv=") + conversationId +
                                QStringLiteral(": ") + core::currentExceptionText());
            }
            if (!rotated) continue;
            co_await core::sleep(kPauseBetweenRotationsMs);
            ++count;
        }
        if (count > 0) {
            Logger::info(QStringLiteral("GROUP_E2EE_CATCHUP: finished ") + QString::number(count) +
                         QStringLiteral(" rotation(s) for missing wraps"));
        }
    } catch (...) {
        // The sweep is started detached, so failures end here in the log. An outage rethrown by
        // the epoch check arrives here too.
        Logger::error(QStringLiteral("GROUP_E2EE_CATCHUP: sweep failed"), core::currentExceptionText());
    }
}

QCoro::Task<bool> EncryptionService::isUserUnableToUnwrapLatestEpoch(QString conversationId, QString userId) {
    const auto latest = co_await fetchLatestGroupEpoch(conversationId);
    // Without an epoch there is no key to be refused.
    if (!latest) co_return false;
    // Only a definite refusal re-keys: an outage ends the sweep, and any other failure (a
    // server error, a missing local key) skips the group, so a blip makes no new epochs.
    bool unable = false;
    try {
        // The key itself is not used; only whether loading it succeeds matters.
        co_await loadOrFetchGroupSymmetricKey(conversationId, userId, *latest);
    } catch (const encryption::GroupKeyUnwrapRefused&) {
        unable = true;
    } catch (const TransientNetworkException&) {
        throw;
    } catch (...) {
        Logger::warning(QStringLiteral("GROUP_E2EE_CATCHUP: could not load the key of conv=") + conversationId +
                        QStringLiteral(" epoch ") + QString::number(*latest) + QStringLiteral(", not re-keying: ") +
                        core::currentExceptionText());
    }
    co_return unable;
}

}  // namespace velm::chat
