#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// Owns the folder of voice notes ("voice_messages" in the support folder), made when the
// message service starts. One instance per thread context.
class VoiceMessageService {
public:
    static VoiceMessageService& instance();

    // Never fails toward the caller: a failure is only logged.
    QCoro::Task<> initialize();

    const std::optional<QString>& folder() const { return folder_; }

private:
    std::optional<QString> folder_;
};

}  // namespace velm::chat
