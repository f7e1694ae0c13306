#pragma once

#include <QObject>
#include <QString>

namespace velm::app {

// What the mini player bars and the inline audio players show and do: the voice note that
// is active (from the voice playback state) and the audio document that is active (from
// its player). One object for every screen ("Playback" in QML).
class PlaybackBars final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool voiceVisible READ voiceVisible NOTIFY voiceChanged)
    Q_PROPERTY(bool voicePlaying READ voicePlaying NOTIFY voiceChanged)
    Q_PROPERTY(QString voiceRemaining READ voiceRemaining NOTIFY voiceChanged)
    Q_PROPERTY(QString voiceSpeedLabel READ voiceSpeedLabel NOTIFY voiceChanged)
    Q_PROPERTY(bool docVisible READ docVisible NOTIFY docChanged)
    Q_PROPERTY(bool docPlaying READ docPlaying NOTIFY docChanged)
    Q_PROPERTY(bool docLoading READ docLoading NOTIFY docChanged)
    Q_PROPERTY(QString docMessageId READ docMessageId NOTIFY docChanged)
    Q_PROPERTY(QString docTitle READ docTitle NOTIFY docChanged)
    Q_PROPERTY(QString docRemaining READ docRemaining NOTIFY docChanged)
    Q_PROPERTY(QString docSpeedLabel READ docSpeedLabel NOTIFY docChanged)
    Q_PROPERTY(qint64 docPositionMs READ docPositionMs NOTIFY docChanged)
    Q_PROPERTY(qint64 docDurationMs READ docDurationMs NOTIFY docChanged)

public:
    static PlaybackBars& instance();

    bool voiceVisible() const;
    bool voicePlaying() const;
    QString voiceRemaining() const;
    QString voiceSpeedLabel() const;
    bool docVisible() const;
    bool docPlaying() const;
    bool docLoading() const;
    QString docMessageId() const;
    QString docTitle() const;
    QString docRemaining() const;
    QString docSpeedLabel() const;
    qint64 docPositionMs() const;
    qint64 docDurationMs() const;

    Q_INVOKABLE void voicePlayPause();
    Q_INVOKABLE void voiceCycleSpeed();
    Q_INVOKABLE void voiceClose();
    // The inline player's button: starts, pauses or resumes this document.
    Q_INVOKABLE void docToggle(const QString& messageId, const QString& title, const QString& path);
    Q_INVOKABLE void docPlayPause();
    Q_INVOKABLE void docSeekFraction(double fraction);
    Q_INVOKABLE void docCycleSpeed();
    Q_INVOKABLE void docClose();
    // "m:ss" (minutes unpadded), clamped to 0..240 h.
    Q_INVOKABLE QString formatTime(qint64 ms) const;
    // A speed chip's label: "1.0×", "1.5×", "2.0×", "0.5×", else the number and "×".
    static QString speedLabel(double speed);

Q_SIGNALS:
    void voiceChanged();
    void docChanged();

private:
    PlaybackBars();
};

}  // namespace velm::app
