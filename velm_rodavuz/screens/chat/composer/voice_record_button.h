#pragma once

#include "velm_chat/models/voice_draft.h"

#include <QList>
#include <QObject>
#include <QPointF>
#include <QString>

#include <chrono>
#include <functional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class CallService;
class VoiceRecordingService;
}

namespace velm::app {

class SnackBarHost;

// Where the record button hands what it does; the composer wires them.
struct VoiceRecordCallbacks {
    std::function<void(const QString& path, const QString& duration, const QList<double>& waveform)> onSend;
    std::function<void()> onRecordingStarted;
    std::function<void()> onRecordingStopped;
    std::function<void()> onLocked;
    std::function<void(std::chrono::milliseconds)> onDurationChanged;
    std::function<void(std::function<void()> send, std::function<void()> cancel, std::function<void()> pause)>
        onLockedControls;
    std::function<void(const chat::VoiceDraft&)> onDraftCreated;
    std::function<void()> onDraftFailed;
};

// The microphone button: hold to record, release to send (under a second sends nothing and
// deletes the file), slide left past half the screen to discard, up more than 80 to lock;
// a pause (the locked controls', the system's or a call's) keeps the recording as a draft.
class VoiceRecordButton final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY changed)
    Q_PROPERTY(bool isLocked READ isLocked NOTIFY changed)
    Q_PROPERTY(bool showLockHint READ showLockHint NOTIFY changed)
    Q_PROPERTY(bool inCancelZone READ inCancelZone NOTIFY changed)
    Q_PROPERTY(double dragOffsetX READ dragOffsetX NOTIFY changed)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY changed)
    Q_PROPERTY(QString slideText READ slideText NOTIFY changed)
    Q_PROPERTY(double screenWidth READ screenWidth WRITE setScreenWidth NOTIFY changed)

public:
    static constexpr qint64 kMinSendMs = 1000;
    static constexpr double kLockRise = 80.0;

    VoiceRecordButton(chat::VoiceRecordingService& recorder, VoiceRecordCallbacks callbacks, SnackBarHost* snacks,
                      QObject* parent = nullptr);
    ~VoiceRecordButton() override;

    bool isRecording() const { return isRecording_; }
    bool isLocked() const { return isLocked_; }
    bool showLockHint() const { return showLockHint_; }
    bool inCancelZone() const { return inCancelZone_; }
    double dragOffsetX() const { return dragOffsetX_; }
    QString elapsedText() const { return formatDuration(elapsed_); }
    QString slideText() const;
    double screenWidth() const { return screenWidth_; }
    void setScreenWidth(double width);
    bool starting() const { return starting_; }
    bool stopping() const { return stopping_; }

    Q_INVOKABLE void pointerDown(double x, double y);
    Q_INVOKABLE void pointerMove(double x, double y);
    Q_INVOKABLE void pointerUp();
    Q_INVOKABLE void pointerCancel();

    // The locked controls: send and delete only while locked.
    void sendRecording();
    void cancelRecordingExternal();
    void pauseToDraft();
    void cancelRecording();
    void stopRecordingAndSend();

    // "m:ss", minutes not wrapped at 60.
    static QString formatDuration(std::chrono::milliseconds elapsed);

Q_SIGNALS:
    void changed();

private:
    // Keeps the recording as a draft when the engine's call comes.
    void followCalls(chat::CallService* engine);
    static QCoro::Task<> startSteps(QPointer<VoiceRecordButton> self);
    static QCoro::Task<> sendSteps(QPointer<VoiceRecordButton> self);
    static QCoro::Task<> discardSteps(QPointer<VoiceRecordButton> self);
    static QCoro::Task<> pauseSteps(QPointer<VoiceRecordButton> self);
    void startRecording();
    void resetGestureUi();
    void stoppedUi();
    bool recorderRecords() const;

    chat::VoiceRecordingService& recorder_;
    VoiceRecordCallbacks callbacks_;
    SnackBarHost* snacks_;
    // This button started the recorder's current recording.
    bool owns_ = false;
    bool isRecording_ = false;
    bool isLocked_ = false;
    bool hasPermission_ = true;
    bool starting_ = false;
    bool stopping_ = false;
    bool pendingTearDown_ = false;
    bool interruptionHandled_ = false;
    bool showLockHint_ = false;
    bool inCancelZone_ = false;
    bool cancelledBySlide_ = false;
    QPointF pressOrigin_;
    double dragOffsetX_ = 0.0;
    double screenWidth_ = 1280.0;
    std::chrono::milliseconds elapsed_{0};
    QList<double> amplitudes_;
    QList<QMetaObject::Connection> subscriptions_;
    QMetaObject::Connection callSubscription_;
};

}  // namespace velm::app
