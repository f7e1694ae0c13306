#pragma once

#include "core/providers.h"
#include "core/state_notifier.h"

#include <QMap>
#include <QString>

namespace velm::chat {

// User or group id → the time of the last forced refresh of its picture, in milliseconds
// since the epoch as decimal text. Avatar views pass their id's stamp as the refresh key,
// so a new stamp reloads the picture.
class AvatarRefreshNotifier final : public core::StateNotifier<QMap<QString, QString>> {
public:
    AvatarRefreshNotifier() : StateNotifier({}) {}
    // A copy of the map with the id stamped now (the clock's milliseconds).
    void refreshAvatar(const QString& userId);
};

extern const core::NotifierProvider<AvatarRefreshNotifier> avatarRefreshProvider;

}  // namespace velm::chat
