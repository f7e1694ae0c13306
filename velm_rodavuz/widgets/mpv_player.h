#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

struct mpv_handle;

namespace velm::app {

// What libmpv is given for a media path: a web address unchanged, a local path as its
// file URL (a space or "#" in the name stays part of the name).
QString mpvAddress(const QString& pathOrUrl);

// One libmpv player on the main thread: opens a local file, plays, pauses, seeks, changes
// the rate and stops; its position, duration, buffered position, rate and pause state
// follow libmpv's property changes. MpvVideoItem draws its picture in the Qt Quick scene.
// Times are in milliseconds.
class MpvPlayer final : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 position READ position NOTIFY positionChanged)
    Q_PROPERTY(qint64 duration READ duration NOTIFY durationChanged)
    Q_PROPERTY(qint64 buffered READ buffered NOTIFY bufferedChanged)
    Q_PROPERTY(double rate READ rate NOTIFY rateChanged)
    Q_PROPERTY(bool paused READ paused NOTIFY pausedChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)

public:
    // Throws std::runtime_error when libmpv cannot be set up. An audio-only player has no
    // picture and needs no video surface.
    explicit MpvPlayer(QObject* parent = nullptr, bool audioOnly = false);
    ~MpvPlayer() override;

    mpv_handle* handle() const { return mpv_; }
    qint64 position() const { return position_; }
    qint64 duration() const { return duration_; }
    qint64 buffered() const { return buffered_; }
    double rate() const { return rate_; }
    bool paused() const { return paused_; }
    bool loaded() const { return loaded_; }
    // A video surface (MpvVideoItem) draws this player: libmpv's video output needs one
    // before a file is opened.
    bool renderAttached() const { return renderAttached_; }
    Q_INVOKABLE void setRenderAttached(bool attached);

    // Opens the path (or web address, see mpvAddress) without starting it, once a video surface is attached (at most
    // 5 s of waiting); throws std::runtime_error when libmpv cannot load it.
    QCoro::Task<> open(QString path);
    Q_INVOKABLE void play();
    Q_INVOKABLE void pause();
    Q_INVOKABLE void togglePause();
    Q_INVOKABLE void seek(qint64 positionMs);
    Q_INVOKABLE void setRate(double rate);
    // Ends playback and unloads the file.
    Q_INVOKABLE void stop();

    // The player every opening of the full-screen page shares; made on first use.
    static MpvPlayer* shared();
    static bool hasShared();
    // Forgets the shared player (after a failed opening); the next opening makes a new one.
    static void destroyShared();

Q_SIGNALS:
    void positionChanged();
    void durationChanged();
    void bufferedChanged();
    void rateChanged();
    void pausedChanged();
    void loadedChanged();
    void renderAttachedChanged();
    // The file of the last open() is ready (error empty) or could not be loaded.
    void openFinished(QString error);
    // libmpv reported an error: one of its error lines, or a file that stopped playing.
    void errorReported(QString text);
    // Playback reached the end of the file (it stays loaded, paused at its end).
    void endReached();

private:
    Q_INVOKABLE void drainEvents();
    QCoro::Task<> untilRenderAttached();
    void command(std::initializer_list<const char*> args);

    mpv_handle* mpv_ = nullptr;
    qint64 position_ = 0;
    qint64 duration_ = 0;
    qint64 buffered_ = 0;
    double rate_ = 1.0;
    bool paused_ = true;
    bool loaded_ = false;
    bool opening_ = false;
    bool renderAttached_ = false;
    bool audioOnly_ = false;
    bool eof_ = false;
};

}  // namespace velm::app
