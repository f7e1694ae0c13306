#include "velm_chat/providers/avatar_provider.h"

#include "core/clock.h"

namespace velm::chat {

void AvatarRefreshNotifier::refreshAvatar(const QString& userId) {
    auto next = state();
    next.insert(userId, QString::number(core::clock().nowMs()));
    setState(std::move(next));
}

const core::NotifierProvider<AvatarRefreshNotifier> avatarRefreshProvider(
    [](const core::ProviderRef&) { return std::make_shared<AvatarRefreshNotifier>(); });

}  // namespace velm::chat
