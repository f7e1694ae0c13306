#pragma once

#include "velm_rodavuz/widgets/user_avatar.h"

#include <QSet>
#include <QString>

#include <map>
#include <optional>

namespace velm::test {

// An avatar cache that holds the given people's pictures and nobody else's, with the given
// friends; nothing is ever fetched. The signed-in user is "me".
class CachedAvatarSources final : public app::AvatarSources {
public:
    CachedAvatarSources(std::map<QString, QString> pictures, QSet<QString> friends = {})
        : pictures_(std::move(pictures)), friends_(std::move(friends)) {}
    // The synchronous and the asynchronous lookup share pathOf(), so they cannot disagree about a
    // person.
    std::optional<QString> trySynchronousCachedPath(const QString& id) override { return pathOf(id); }
    QCoro::Task<std::optional<QString>> getCachedAvatarPath(QString id) override { co_return pathOf(id); }
    // A person without a cached picture gets no URL or path here either, so no other source can
    // fill the gap.
    QCoro::Task<std::optional<QString>> getUserAvatarUrl(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> getAvatarPath(QString) override { co_return std::nullopt; }
    void deleteCachedFile(const QString&) override {}
    void registerAvatarCacheSize(int) override {}
    // Friendships count as loaded from the start, so a test needs no loading step before
    // isFriendCached().
    bool friendshipLoaded() override { return true; }
    bool isFriendCached(const QString& id) override { return friends_.contains(id); }
    std::optional<QString> signedInUserId() override { return QStringLiteral("me"); }

private:
    // An unknown id gives nullopt, while an id stored with an empty path gives a present but empty
    // string.
    std::optional<QString> pathOf(const QString& id) const {
        const auto it = pictures_.find(id);
        return it == pictures_.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    std::map<QString, QString> pictures_;
    QSet<QString> friends_;
};

}  // namespace velm::test
