#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class AudioEngine;
}

namespace velm::app {

// The voice-draft bar's own player: opens the draft's file, plays and pauses it, seeks from
// the waveform and goes back to the start when it ends. A file it cannot open leaves play
// off and the stored length shown. One per draft: a new draft gets a new player.
class VoiceDraftPlayer final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(bool playing READ playing NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString timeText READ timeText NOTIFY changed)

public:
    VoiceDraftPlayer(QString audioPath, qint64 durationMs, QObject* parent = nullptr);
    ~VoiceDraftPlayer() override;

    bool loaded() const { return loaded_; }
    bool playing() const { return playing_; }
    qint64 positionMs() const { return positionMs_; }
    qint64 durationMs() const { return durationMs_; }
    // Played part, 0 … 1.
    double progress() const;
    // The time left while playing or once moved, else the length ("m:ss").
    QString timeText() const;

    // The play/pause button; nothing until the file is open.
    Q_INVOKABLE void toggle();
    // A tap or drag on the waveform, 0 … 1 of the length.
    Q_INVOKABLE void seek(double fraction);
    // A drag along the waveform began or ended: swipe-to-reply waits meanwhile.
    Q_INVOKABLE void setScrubbing(bool scrubbing);
    // The waveform's bar width and gap, as the voice bubble's strip.
    Q_INVOKABLE QVariantMap geometry(int bars, qreal width, qreal height) const;

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<> load(QPointer<VoiceDraftPlayer> self, std::shared_ptr<chat::AudioEngine> engine, QString path);
    void subscribe();

    std::shared_ptr<chat::AudioEngine> engine_;
    bool loaded_ = false;
    bool playing_ = false;
    bool completed_ = false;
    qint64 positionMs_ = 0;
    qint64 durationMs_ = 0;
};

}  // namespace velm::app
