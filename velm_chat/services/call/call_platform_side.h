#pragma once

#include "velm_chat/services/call/call_adoption.h"
#include "velm_chat/services/call/call_audio_session.h"
#include "velm_chat/services/call/call_tone_player.h"
#include "velm_chat/services/call/callkit_service.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::platform {
class NativeCallScreen;
}

namespace velm::chat {

class CallService;

// What surrounds one call engine on this device: the native call screen bridge, the
// adoption of calls whose live invite was missed, the tones and the call audio session.
// Made right after the engine exists and destroyed before it is disposed; it follows the
// engine's signals and never outlives it.
class CallPlatformSide : public QObject {
    Q_OBJECT
public:
    CallPlatformSide(CallService& engine, CallAdoptionBackend backend, platform::NativeCallScreen* screen = nullptr,
                     QObject* parent = nullptr);
    ~CallPlatformSide() override;

    // Once the engine is initialised: the bridge, a stashed invite, then the server sweep,
    // which runs again each time the call inbox reconnects.
    QCoro::Task<> start();
    // The shell's resume chain.
    QCoro::Task<> onAppResumed();

    CallKitService& callKit() { return callKit_; }
    CallTonePlayer& tones() { return tones_; }
    CallAudioSession& audioSession() { return audio_; }
    CallAdoption& adoption() { return adoption_; }

private:
    void onCallChanged(const std::optional<Call>& call);
    void onTornDown(const Call& call, bool localInitiated);

    QPointer<CallService> engine_;
    CallKitService callKit_;
    CallTonePlayer tones_;
    CallAudioSession audio_;
    CallAdoption adoption_;
    QList<QMetaObject::Connection> connections_;
    QSet<QString> announced_;
    QSet<QString> connected_;
    QSet<QString> activated_;
    bool started_ = false;
};

}  // namespace velm::chat
