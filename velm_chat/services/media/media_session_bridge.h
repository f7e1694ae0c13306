#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class AudioDocumentPlaybackManager;
class VoiceMessageManager;

enum class MediaSourceKind { voice, audioDocument };
QString mediaSourceKindName(MediaSourceKind kind);

struct MediaPlaybackSnapshot {
    std::optional<QString> id;
    MediaSourceKind kind = MediaSourceKind::voice;
    bool active = false;
    bool playing = false;
    qint64 positionMs = 0;
    qint64 durationMs = 0;
    double speed = 1.0;
    // What a desktop panel shows for the item ("Voice message", a document's file name).
    QString title;
    bool operator==(const MediaPlaybackSnapshot&) const = default;
    QString toString() const;
};

// One player seen as a media session source.
class MediaPlaybackSource : public QObject {
    Q_OBJECT
public:
    virtual MediaPlaybackSnapshot snapshot() const = 0;
    virtual QCoro::Task<> pause() = 0;
    virtual QCoro::Task<> resume() = 0;
    virtual QCoro::Task<> stop() = 0;
    virtual MediaSourceKind kind() const = 0;

Q_SIGNALS:
    void snapshotChanged(const velm::chat::MediaPlaybackSnapshot& snapshot);
};

class VoiceMediaSource final : public MediaPlaybackSource {
    Q_OBJECT
public:
    using Control = std::function<QCoro::Task<>()>;
    // Pause and resume go to the player unless given: the program passes its playback
    // state's, which the bubbles and the bar follow.
    explicit VoiceMediaSource(VoiceMessageManager& player, Control pause = {}, Control resume = {});
    MediaPlaybackSnapshot snapshot() const override;
    QCoro::Task<> pause() override;
    QCoro::Task<> resume() override;
    QCoro::Task<> stop() override;
    MediaSourceKind kind() const override { return MediaSourceKind::voice; }

private:
    VoiceMessageManager& player_;
    Control pause_;
    Control resume_;
};

class AudioDocMediaSource final : public MediaPlaybackSource {
    Q_OBJECT
public:
    explicit AudioDocMediaSource(AudioDocumentPlaybackManager& player);
    MediaPlaybackSnapshot snapshot() const override;
    QCoro::Task<> pause() override;
    QCoro::Task<> resume() override;
    QCoro::Task<> stop() override;
    MediaSourceKind kind() const override { return MediaSourceKind::audioDocument; }

private:
    AudioDocumentPlaybackManager& player_;
};

// Makes the two players one media session: at most one source is active, a source that
// becomes active stops the other; the active playback is published, de-duplicated, for the
// desktop's media controls.
class MediaSessionBridge final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kJumpMs = 500;
    static MediaSessionBridge& instance();
    // A bridge of its own (tests); the program uses instance().
    MediaSessionBridge() = default;

    // Once per bridge; a second call does nothing.
    void registerSources(std::vector<MediaPlaybackSource*> sources);
    std::optional<MediaPlaybackSnapshot> activeSnapshot() const;
    QCoro::Task<> pause();
    QCoro::Task<> resume();
    QCoro::Task<> stop();
    std::optional<MediaPlaybackSnapshot> lastPublished() const { return lastPublished_; }

Q_SIGNALS:
    // The active playback, or none when playback went idle.
    void published(const std::optional<velm::chat::MediaPlaybackSnapshot>& snapshot);

private:
    void onSnapshot(MediaPlaybackSource* source, const MediaPlaybackSnapshot& snapshot);
    bool shouldPublish(const MediaPlaybackSnapshot& next) const;
    void publish(std::optional<MediaPlaybackSnapshot> snapshot);

    std::vector<MediaPlaybackSource*> sources_;
    MediaPlaybackSource* active_ = nullptr;
    std::optional<MediaPlaybackSnapshot> lastPublished_;
    qint64 publishedAtMs_ = 0;
    bool registered_ = false;
};

}  // namespace velm::chat

Q_DECLARE_METATYPE(velm::chat::MediaPlaybackSnapshot)
