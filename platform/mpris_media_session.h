#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace velm::platform {

// What the desktop's media controls are told about the program's playback.
struct MprisPlayback {
    enum class Status { stopped, playing, paused };
    Status status = Status::stopped;
    QString trackId;  // the item's id; empty when stopped
    QString title;
    qint64 lengthMs = 0;
    qint64 positionMs = 0;
    double rate = 1.0;
};

// The controls the desktop may use; an absent one is not offered.
struct MprisControls {
    std::function<void()> play;
    std::function<void()> pause;
    std::function<void()> stop;
    std::function<void(qint64 positionMs)> setPosition;
    // The live position; absent: the last one given to update().
    std::function<qint64()> position;
};

class MprisPlayerAdaptor;

// The program's media session on the desktop session bus, as the MPRIS interfaces
// (org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player at /org/mpris/MediaPlayer2),
// so that media keys, the panel and playerctl see and control it.
class MprisMediaSession final : public QObject {
    Q_OBJECT
public:
    static inline const QString kObjectPath = QStringLiteral("/org/mpris/MediaPlayer2");

    MprisMediaSession(QDBusConnection bus, QString identity, MprisControls controls, QObject* parent = nullptr);
    ~MprisMediaSession() override;

    // Registers "org.mpris.MediaPlayer2." + serviceSuffix; false (and logged) when the bus
    // is not there or the name is taken.
    bool start(const QString& serviceSuffix);
    bool started() const { return started_; }
    QString serviceName() const { return serviceName_; }

    void update(const MprisPlayback& playback);
    const MprisPlayback& playback() const { return playback_; }
    const MprisControls& controls() const { return controls_; }
    QString identity() const { return identity_; }

private:
    void emitChanged(const QVariantMap& changed);

    QDBusConnection bus_;
    QString identity_;
    MprisControls controls_;
    MprisPlayback playback_;
    QString serviceName_;
    bool started_ = false;
};

// org.mpris.MediaPlayer2
class MprisRootAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ canQuit)
    Q_PROPERTY(bool CanRaise READ canRaise)
    Q_PROPERTY(bool HasTrackList READ hasTrackList)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QStringList SupportedUriSchemes READ none)
    Q_PROPERTY(QStringList SupportedMimeTypes READ none)
public:
    explicit MprisRootAdaptor(MprisMediaSession* session);
    bool canQuit() const { return false; }
    bool canRaise() const { return false; }
    bool hasTrackList() const { return false; }
    QString identity() const;
    QStringList none() const { return {}; }
public Q_SLOTS:
    void Raise() {}
    void Quit() {}

private:
    MprisMediaSession* session_;
};

// org.mpris.MediaPlayer2.Player
class MprisPlayerAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ rate)
    Q_PROPERTY(double MinimumRate READ minimumRate)
    Q_PROPERTY(double MaximumRate READ maximumRate)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Volume READ volume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(bool CanGoNext READ no)
    Q_PROPERTY(bool CanGoPrevious READ no)
    Q_PROPERTY(bool CanPlay READ canPlay)
    Q_PROPERTY(bool CanPause READ canPause)
    Q_PROPERTY(bool CanSeek READ canSeek)
    Q_PROPERTY(bool CanControl READ canControl)
public:
    explicit MprisPlayerAdaptor(MprisMediaSession* session);
    QString playbackStatus() const;
    double rate() const;
    double minimumRate() const { return 0.5; }
    double maximumRate() const { return 2.0; }
    QVariantMap metadata() const;
    double volume() const { return 1.0; }
    qlonglong position() const;
    bool no() const { return false; }
    bool canPlay() const;
    bool canPause() const;
    bool canSeek() const;
    bool canControl() const { return true; }

    static QString statusName(MprisPlayback::Status status);
    static QVariantMap metadataOf(const MprisPlayback& playback);

public Q_SLOTS:
    void Play();
    void Pause();
    void PlayPause();
    void Stop();
    void Next() {}
    void Previous() {}
    void Seek(qlonglong offsetMicros);
    void SetPosition(const QDBusObjectPath& trackId, qlonglong positionMicros);

Q_SIGNALS:
    void Seeked(qlonglong positionMicros);

private:
    MprisMediaSession* session_;
};

}  // namespace velm::platform
