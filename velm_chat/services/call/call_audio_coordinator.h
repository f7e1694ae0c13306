#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace velm::chat {

class CallService;
class MediaSessionBridge;
struct Call;

// Pauses the voice note or audio document playing when a call becomes live and resumes the
// same item after it, unless the user changed or resumed it meanwhile.
class CallAudioCoordinator : public QObject {
    Q_OBJECT
public:
    explicit CallAudioCoordinator(MediaSessionBridge* bridge = nullptr, QObject* parent = nullptr);
    ~CallAudioCoordinator() override;

    // This thread's coordinator.
    static CallAudioCoordinator& instance();

    // Follows this engine's calls (a new engine after a sign-in replaces the old); none
    // logs and leaves the coordinator unstarted.
    void start(CallService* engine);
    bool started() const { return started_; }

private:
    void onCall(const std::optional<Call>& call);
    MediaSessionBridge& bridge() const;

    MediaSessionBridge* bridge_;
    QPointer<CallService> engine_;
    QMetaObject::Connection subscription_;
    bool started_ = false;
    bool callLive_ = false;
    std::optional<QString> pausedId_;
};

}  // namespace velm::chat
