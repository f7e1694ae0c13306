#pragma once

#include "velm_chat/services/call/call_backend.h"

#include <QObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

struct CallEngineState;

// The signed-in user's own name and avatar that invites carry, read once and kept fresh for
// half an hour.
class CallOwnProfile {
public:
    static constexpr qint64 kMyProfileFreshMs = 30 * 60 * 1000;

    struct Profile {
        QString displayName;
        std::optional<QString> avatarUrl;
    };

    CallOwnProfile(QObject& owner, const CallEngineState& state, const CallBackend& backend);

    QCoro::Task<Profile> forInvite(QString userId);
    // Reads it ahead, so the first invite need not wait for it.
    QCoro::Task<> prefetch(QString userId);
    // The next invite reads it again.
    void invalidate();

private:
    QObject& owner_;
    const CallEngineState& state_;
    const CallBackend& backend_;
    std::optional<Profile> cached_;
    qint64 fetchedAtMs_ = 0;
};

}  // namespace velm::chat
