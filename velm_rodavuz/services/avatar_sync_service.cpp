/*
 * Keeps friends' pictures in the avatar cache in step with the server by realtime profile updates,
 * a cursor pass and syncs for given ids. initialize comes first: it stores the scope that the
 * cursor pass and the redraws use, and hooks friendship changes to the subscription. A realtime
 * row goes through handleProfileChange to refreshUserAvatar, which reads the URL from the server
 * again, updates the cache and then triggers the redraw. The signed-in account can change during
 * an await, so it is compared again before results are applied. Channels and flags belong to one
 * instance per thread.
 */
#include "velm_rodavuz/services/avatar_sync_service.h"

#include "core/async.h"
#include "core/provider_scope.h"
#include "supabase/http_transport.h"
#include "supabase/realtime_channel.h"
#include "supabase/realtime_client.h"
#include "supabase/supabase_client.h"
#include "velm_chat/providers/avatar_provider.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_rodavuz/services/avatar_cursor_sync.h"
#include "velm_rodavuz/services/avatar_service.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/avatar_cache.h"
#include "velm_rodavuz/widgets/group_avatar_loader.h"

#include <QJsonValue>

#include <algorithm>

namespace velm::app {

namespace {

// A missing, null or non-string value becomes an empty string, which stands for no picture.
QString trimmedUrl(const QJsonValue& value) { return value.isString() ? value.toString().trimmed() : QString(); }

// The server's answer, with a failure left to throw: a failed read is no removed picture.
QCoro::Task<std::optional<QString>> readServerAvatarUrl(QString userId) {
    auto query = supabase::SupabaseClient::instance().from(QStringLiteral("profiles")).select(QStringLiteral("avatar_url"));
    query.eq(QStringLiteral("id"), userId).maybeSingle().timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
    auto pending = query.execute();
    const QJsonValue row = co_await std::move(pending);
    // A null row turns into an empty object here, so a missing profile and a null avatar_url both
    // answer none.
    const QJsonValue url = row.toObject().value(QLatin1String("avatar_url"));
    std::optional<QString> answer;
    if (url.isString()) answer = url.toString();
    co_return answer;
}

}  // namespace

AvatarSyncService::AvatarSyncService() : readAvatarUrl_(readServerAvatarUrl) {}

AvatarSyncService& AvatarSyncService::instance() {
    // Each thread has its own service with its own channels and flags, so the flags need no lock.
    thread_local AvatarSyncService service;
    return service;
}

// QSet has no stable order, so sorting makes the split depend only on who the friends are. With
// 130 friends the shards hold 60, 60 and 10. With 500 the loop stops at eight shards, 480 ids, and
// the last 20 in sort order are left out.
std::vector<QStringList> AvatarSyncService::shardsFor(const QSet<QString>& friendIds) {
    QStringList sorted = friendIds.values();
    std::sort(sorted.begin(), sorted.end());
    std::vector<QStringList> shards;
    for (qsizetype at = 0; at < sorted.size() && int(shards.size()) < kMaxShards; at += kShardSize)
        shards.push_back(sorted.mid(at, kShardSize));
    return shards;
}

void AvatarSyncService::initialize(core::ProviderScope* scope) {
    scope_ = scope;
    // The hook looks the service up when it fires instead of capturing this, so it acts on the
    // instance of the thread it runs on.
    chat::FriendshipService::onFriendsChanged() = [] {
        core::start(AvatarSyncService::instance().subscribeProfileChanges(), QStringLiteral("avatar profile subscription"));
    };
    // The sender still passes the friend filter in syncAvatarsForUsers, so a message from a
    // stranger fetches nothing.
    chat::senderAvatarSync() = [](QString senderId) { startSyncFor({senderId}); };
}

void AvatarSyncService::startSyncFor(QStringList userIds) {
    core::start(instance().syncAvatarsForUsers(std::move(userIds)), QStringLiteral("avatar sync"));
}

QStringList AvatarSyncService::channelNames() const {
    QStringList names;
    for (const auto& channel : channels_) names << channel->name();
    return names;
}

void AvatarSyncService::setAvatarUrlReader(AvatarUrlReader reader) {
    // Calling an empty std::function throws, so an empty reader is replaced by the server's.
    readAvatarUrl_ = reader ? std::move(reader) : AvatarUrlReader(readServerAvatarUrl);
}

void AvatarSyncService::registerAvatarCacheSize(int pixels) { app::registerAvatarCacheSize(pixels); }

QCoro::Task<> AvatarSyncService::subscribeProfileChanges() {
    // One re-make at a time; a call meanwhile asks for one more with the newest friend set.
    if (subscribing_) {
        // A flag, not a count: three calls during one re-make lead to a single further pass, which
        // reads the friend set afresh.
        subscribeAgain_ = true;
        co_return;
    }
    subscribing_ = true;
    do {
        // Cleared before the re-make, not after it, or a request arriving during the await would
        // be lost.
        subscribeAgain_ = false;
        try {
            auto remaking = remakeChannels();
            co_await std::move(remaking);
        } catch (...) {
            // Caught inside the loop, so a failed pass still honours a waiting request and still
            // reaches the reset of subscribing_. Left set, that flag would turn every later call
            // into a no-op.
            Logger::warning(QStringLiteral("AVATAR REALTIME: subscription failed: ") + core::currentExceptionText());
        }
    } while (subscribeAgain_);
    subscribing_ = false;
}

QCoro::Task<> AvatarSyncService::remakeChannels() {
    const std::optional<QString> me = chat::SupabaseAuthProvider::signedInUserId();
    if (!me) co_return;
    supabase::SupabaseClient& client = supabase::SupabaseClient::instance();
    const QSet<QString> friends = chat::FriendshipService::acceptedFriendIds();
    if (friends.isEmpty()) {
        co_await unsubscribeProfileChanges();
        co_return;
    }
    // With the same friends, the same account and a living client the open channels stay, so a
    // friendship event that leaves the accepted set unchanged does not resubscribe. channelClient_
    // is null once the client is destroyed.
    if (!channels_.empty() && followed_ == friends && followedFor_ == *me && channelClient_) co_return;
    co_await unsubscribeProfileChanges();
    // The account may have changed while the old channels went.
    if (chat::SupabaseAuthProvider::signedInUserId() != me) co_return;  // current-session: compared with the held account
    const std::vector<QStringList> shards = shardsFor(friends);
    int followed = 0;
    for (size_t index = 0; index < shards.size(); ++index) {
        const QStringList& ids = shards[index];
        const QString shard = QString::number(index);
        auto channel = client.realtime().channel(QStringLiteral("avatar-") + *me + QLatin1Char('-') + shard);
        // The filter limits the channel to its own shard: ids a and b give id=in.(a,b).
        channel->onPostgresChanges(supabase::PostgresChangeEvent::update, QStringLiteral("public"), QStringLiteral("profiles"),
                                   QStringLiteral("id=in.(") + ids.join(QLatin1Char(',')) + QLatin1Char(')'),
                                   [](const supabase::PostgresChangePayload& change) {
                                       AvatarSyncService::instance().handleProfileChange(change.newRecord);
                                   });
        // Copied for the status callback, which can run after this coroutine and its shards are
        // gone.
        const qsizetype count = ids.size();
        channel->subscribe([shard, count](supabase::ChannelStatus status, const std::optional<QString>& error) {
            if (error) {
                Logger::warning(QStringLiteral("AVATAR REALTIME: shard ") + shard + QStringLiteral(" subscribe error: ") + *error);
            } else if (status == supabase::ChannelStatus::subscribed) {
                Logger::info(QStringLiteral("AVATAR REALTIME: shard ") + shard + QStringLiteral(" subscribed for ") +
                             QString::number(count) + QStringLiteral(" friend(s)"));
            }
        });
        channels_.push_back(std::move(channel));
        followed += int(count);
    }
    // With 500 friends followed is 480, and the warning reports 20 of 500.
    if (followed < friends.size()) {
        Logger::warning(QStringLiteral("AVATAR REALTIME: ") + QString::number(friends.size() - followed) + QStringLiteral(" of ") +
                        QString::number(friends.size()) + QStringLiteral(" friends beyond ") + QString::number(kMaxShards) +
                        QStringLiteral(" shards — those contacts refresh via cursorSync only"));
    }
    channelClient_ = &client;
    // Recorded only after the loop. If opening a channel throws, followed_ is still empty, so the
    // next call does not take the early return above.
    followed_ = friends;
    followedFor_ = *me;
}

QCoro::Task<> AvatarSyncService::unsubscribeProfileChanges() {
    // The members are emptied before the first await, so a call that comes in meanwhile finds no
    // channels and cannot remove the same one twice.
    std::vector<std::shared_ptr<supabase::RealtimeChannel>> channels = std::exchange(channels_, {});
    QPointer<supabase::SupabaseClient> client = std::exchange(channelClient_, nullptr);
    followed_.reset();
    followedFor_.clear();
    for (const auto& channel : channels) {
        // Removal goes through the client that opened the channels; once it is destroyed there is
        // nothing to call.
        if (!client) break;
        try {
            auto removing = client->realtime().removeChannel(channel);
            co_await std::move(removing);
        } catch (...) {
            // Caught per channel, so one failed removal does not keep the others open.
            Logger::warning(QStringLiteral("AVATAR REALTIME: removeChannel failed: ") + core::currentExceptionText());
        }
    }
}

void AvatarSyncService::handleProfileChange(const QJsonObject& row) {
    const QString id = row.value(QLatin1String("id")).toString();
    if (id.isEmpty()) return;
    const QString url = trimmedUrl(row.value(QLatin1String("avatar_url")));
    // Nothing cached also counts as an empty string. A removed picture with a URL still cached
    // therefore differs and is refreshed, while no picture on either side is equal and ends here.
    const QString cached = AvatarCache::shared().cachedUrl(id).value_or(QString());
    // A change of anything else (the display name) fetches nothing.
    if (url == cached) return;
    Logger::info(QStringLiteral("AVATAR REALTIME: avatar changed for ") + id);
    // The row's URL is not passed on. refreshUserAvatar asks the server again, so a late event
    // still ends with the current picture.
    core::start(refreshUserAvatar(id), QStringLiteral("avatar refresh"));
}

QCoro::Task<> AvatarSyncService::cursorSync() {
    auto pass = AvatarCursorSync::run(scope_);
    co_await std::move(pass);
}

QCoro::Task<> AvatarSyncService::syncAvatarsForUsers(QStringList userIds) {
    if (userIds.isEmpty()) {
        Logger::info(QStringLiteral("👥 No users to sync avatars for"));
        co_return;
    }
    const std::optional<QString> me = chat::SupabaseAuthProvider::signedInUserId();
    QStringList kept;
    // The user is not in their own friend list, so their id is let through separately. With nobody
    // signed in, me is none and equals no id.
    for (const QString& id : userIds)
        if (id == me || chat::FriendshipService::isFriendCached(id)) kept << id;
    if (kept.isEmpty()) {
        Logger::info(QStringLiteral("👥 No friend avatars to sync (filtered ") + QString::number(userIds.size()) +
                     QStringLiteral(" non-friend(s))"));
        co_return;
    }
    Logger::info(QStringLiteral("🔄 Syncing avatars for ") + QString::number(kept.size()) + QStringLiteral(" users (of ") +
                 QString::number(userIds.size()) + QLatin1Char(')'));
    try {
        AvatarService avatars;
        co_await avatars.syncAvatarsForUsers(kept);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to sync avatars for users: ") + core::currentExceptionText());
    }
}

// Reads the server's URL, then leaves the cache alone, drops the picture or downloads it. The
// account is checked after both awaits, so a switch in between ends the work.
QCoro::Task<> AvatarSyncService::refreshUserAvatar(QString userId) {
    const std::optional<QString> account = chat::SupabaseAuthProvider::signedInUserId();
    if (!account) co_return;
    try {
        auto reading = readAvatarUrl_(userId);
        const std::optional<QString> server = co_await std::move(reading);
        if (chat::SupabaseAuthProvider::signedInUserId() != account) co_return;
        const QString url = server.value_or(QString()).trimmed();
        AvatarCache& cache = AvatarCache::shared();
        // An equal URL is enough only when there is no picture or its file is still on disk; a
        // known URL whose file has gone is downloaded again.
        if (url == cache.cachedUrl(userId).value_or(QString()) && (url.isEmpty() || cache.trySynchronousCachedPathForLogicalId(userId)))
            co_return;
        Logger::info(QStringLiteral("🔄 Refreshing avatar for user: ") + userId);
        if (url.isEmpty()) {
            Logger::info(QStringLiteral("👤 User ") + userId + QStringLiteral(" has no avatar — clearing local cache"));
            cache.removeCachedAvatar(userId);
            triggerProviderRefresh(userId);
            co_return;
        }
        const auto loader = GroupAvatarLoader::live();
        std::optional<QString> stored;
        // Without a loader stored stays none and is handled like a failed download.
        if (loader) {
            auto fetching = loader->getUserAvatarPath(userId, url);
            stored = co_await std::move(fetching);
        }
        if (chat::SupabaseAuthProvider::signedInUserId() != account) co_return;
        if (!stored) {
            Logger::warning(QStringLiteral("⚠️ Avatar download failed for ") + userId + QStringLiteral(" — keeping previous cache"));
            co_return;
        }
        // Comes after the download, so the discs redraw once the new file is there to be shown.
        triggerProviderRefresh(userId);
        Logger::info(QStringLiteral("✅ Avatar refreshed for user: ") + userId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to refresh avatar for ") + userId + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
}

void AvatarSyncService::refreshUserAvatarUI(const QString& userId) {
    Logger::info(QStringLiteral("🎨 Gentle UI refresh for avatar: ") + userId + QStringLiteral(" (cache preserved)"));
    triggerProviderRefresh(userId);
    Logger::info(QStringLiteral("✅ Avatar UI refreshed for user: ") + userId);
}

void AvatarSyncService::triggerProviderRefresh(const QString& userId) {
    // Without a scope, as before initialize, the cache work still counts and only the redraw is
    // skipped.
    if (!scope_) return;
    try {
        scope_->read(chat::avatarRefreshProvider)->refreshAvatar(userId);
        Logger::info(QStringLiteral("🔄 Triggered avatar provider refresh for user: ") + userId);
    } catch (...) {
        // Exceptions stop here because refreshUserAvatarUI has no catch of its own, and a missed
        // redraw should not undo a refresh that already reached the cache.
        Logger::warning(QStringLiteral("⚠️ Could not trigger provider refresh: ") + core::currentExceptionText());
    }
}

}  // namespace velm::app
