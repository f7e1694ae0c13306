#pragma once

#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}
namespace velm::supabase {
class RealtimeChannel;
class SupabaseClient;
}

namespace velm::app {

// Keeps the cached pictures of the signed-in user's friends current: live over realtime
// channels that follow their profiles rows, by the cursor catch-up for what those missed,
// and on demand for users just met. A changed picture is fetched into the avatar cache and
// the avatar refresh stamp bumped, so every shown disc of that user redraws; a removed one
// is dropped and the discs fall back to initials. Users who are not friends are never
// fetched. One per thread context; nothing throws (failures are logged).
class AvatarSyncService {
public:
    static constexpr int kShardSize = 60;
    static constexpr int kMaxShards = 8;

    // The server's current avatar_url of a user (none: no picture); throws when it cannot be read.
    using AvatarUrlReader = std::function<QCoro::Task<std::optional<QString>>(QString userId)>;

    static AvatarSyncService& instance();

    // The friends followed live: sorted, in groups of 60, at most 8 groups.
    static std::vector<QStringList> shardsFor(const QSet<QString>& friendIds);

    // Keeps the scope for the refresh stamps and makes every realtime friendship change
    // re-make the channels.
    void initialize(core::ProviderScope* scope);
    QCoro::Task<> subscribeProfileChanges();
    QCoro::Task<> unsubscribeProfileChanges();
    QCoro::Task<> cursorSync();
    QCoro::Task<> syncAvatarsForUsers(QStringList userIds);
    // The same, not awaited, for users just met (a message sender, search results).
    static void startSyncFor(QStringList userIds);
    // The user's picture as the server names it now: fetched, or dropped when there is none.
    // A failed read or download keeps the picture this device has.
    QCoro::Task<> refreshUserAvatar(QString userId);
    // Redraws the user's discs from the cached file, which stays.
    void refreshUserAvatarUI(const QString& userId);
    void registerAvatarCacheSize(int pixels);

    // One profiles row as a realtime UPDATE brings it: a changed picture is refreshed.
    void handleProfileChange(const QJsonObject& row);
    // The names of the open channels (tests).
    QStringList channelNames() const;
    // Tests; none restores the server's.
    void setAvatarUrlReader(AvatarUrlReader reader);

private:
    AvatarSyncService();
    QCoro::Task<> remakeChannels();
    void triggerProviderRefresh(const QString& userId);

    core::ProviderScope* scope_ = nullptr;
    AvatarUrlReader readAvatarUrl_;
    std::vector<std::shared_ptr<supabase::RealtimeChannel>> channels_;
    QPointer<supabase::SupabaseClient> channelClient_;
    std::optional<QSet<QString>> followed_;
    QString followedFor_;
    bool subscribing_ = false;
    bool subscribeAgain_ = false;
};

}  // namespace velm::app
