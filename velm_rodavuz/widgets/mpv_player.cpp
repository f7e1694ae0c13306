#include "velm_rodavuz/widgets/mpv_player.h"

#include "velm_rodavuz/widgets/mpv_api.h"

#include "core/async.h"

#include <QByteArray>
#include <QMetaObject>
#include <QUrl>

#include <clocale>
#include <cstdint>
#include <vector>
#include <stdexcept>

#include <mpv/client.h>
#include <qcoro/qcorosignal.h>

namespace velm::app {

namespace {
// The scene may take a while to make its first GL frame on a busy machine.
constexpr qint64 kSurfaceWaitMs = 15000;
enum Observed : uint64_t { kTimePos = 1, kDuration, kCacheTime, kSpeed, kPause, kEof };

MpvPlayer*& sharedPlayer() {
    static MpvPlayer* player = nullptr;
    return player;
}

qint64 toMs(double seconds) { return qint64(seconds * 1000.0 + 0.5); }
}  // namespace

MpvPlayer::MpvPlayer(QObject* parent, bool audioOnly) : QObject(parent), audioOnly_(audioOnly) {
    // libmpv reads numbers in the C locale and refuses to start under another.
    std::setlocale(LC_NUMERIC, "C");
    mpv_ = mpv::api().mpv_create();
    if (!mpv_) throw std::runtime_error("libmpv could not be created");
    mpv::api().mpv_set_option_string(mpv_, "vo", audioOnly ? "null" : "libmpv");
    if (audioOnly) {
        mpv::api().mpv_set_option_string(mpv_, "vid", "no");
        // A machine without a sound device still plays the note on its clock.
        mpv::api().mpv_set_option_string(mpv_, "audio-fallback-to-null", "yes");
    }
    mpv::api().mpv_set_option_string(mpv_, "hwdec", "no");
    mpv::api().mpv_set_option_string(mpv_, "keep-open", "yes");
    mpv::api().mpv_set_option_string(mpv_, "idle", "yes");
    mpv::api().mpv_set_option_string(mpv_, "input-default-bindings", "no");
    mpv::api().mpv_set_option_string(mpv_, "terminal", "no");
    mpv::api().mpv_set_option_string(mpv_, "osc", "no");
    if (mpv::api().mpv_initialize(mpv_) < 0) {
        mpv::api().mpv_terminate_destroy(mpv_);
        mpv_ = nullptr;
        throw std::runtime_error("libmpv could not be initialized");
    }
    // libmpv's own error lines reach the listeners of errorReported.
    mpv::api().mpv_request_log_messages(mpv_, "error");
    mpv::api().mpv_observe_property(mpv_, kTimePos, "time-pos", MPV_FORMAT_DOUBLE);
    mpv::api().mpv_observe_property(mpv_, kDuration, "duration", MPV_FORMAT_DOUBLE);
    mpv::api().mpv_observe_property(mpv_, kCacheTime, "demuxer-cache-time", MPV_FORMAT_DOUBLE);
    mpv::api().mpv_observe_property(mpv_, kSpeed, "speed", MPV_FORMAT_DOUBLE);
    mpv::api().mpv_observe_property(mpv_, kPause, "pause", MPV_FORMAT_FLAG);
    mpv::api().mpv_observe_property(mpv_, kEof, "eof-reached", MPV_FORMAT_FLAG);
    // libmpv wakes us from its own thread; the events are read on ours.
    mpv::api().mpv_set_wakeup_callback(
        mpv_,
        [](void* self) {
            QMetaObject::invokeMethod(static_cast<MpvPlayer*>(self), "drainEvents", Qt::QueuedConnection);
        },
        this);
}

MpvPlayer::~MpvPlayer() {
    if (sharedPlayer() == this) sharedPlayer() = nullptr;
    if (mpv_) {
        mpv::api().mpv_set_wakeup_callback(mpv_, nullptr, nullptr);
        mpv::api().mpv_terminate_destroy(mpv_);
    }
}

void MpvPlayer::command(std::initializer_list<const char*> args) {
    std::vector<const char*> list(args);
    list.push_back(nullptr);
    mpv::api().mpv_command_async(mpv_, 0, list.data());
}

void MpvPlayer::setRenderAttached(bool attached) {
    if (attached == renderAttached_) return;
    renderAttached_ = attached;
    Q_EMIT renderAttachedChanged();
}

QCoro::Task<> MpvPlayer::untilRenderAttached() {
    while (!renderAttached_) co_await qCoro(this, &MpvPlayer::renderAttachedChanged);
}

QString mpvAddress(const QString& pathOrUrl) {
    if (pathOrUrl.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) ||
        pathOrUrl.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        return pathOrUrl;
    return QUrl::fromLocalFile(pathOrUrl).toString(QUrl::FullyEncoded);
}

QCoro::Task<> MpvPlayer::open(QString path) {
    QPointer<MpvPlayer> self(this);
    if (!renderAttached_ && !audioOnly_) {
        auto attaching = core::withTimeout(untilRenderAttached(), kSurfaceWaitMs);
        try {
            co_await std::move(attaching);
        } catch (const core::TimeoutError&) {
            throw std::runtime_error("no video surface to draw on");
        }
        if (!self) throw std::runtime_error("the player was destroyed");
    }
    opening_ = true;
    int pause = 1;
    mpv::api().mpv_set_property(mpv_, "pause", MPV_FORMAT_FLAG, &pause);
    const QByteArray uri = mpvAddress(path).toUtf8();
    command({"loadfile", uri.constData(), "replace"});
    const QString error = co_await qCoro(this, &MpvPlayer::openFinished);
    if (!error.isEmpty()) throw std::runtime_error(error.toStdString());
    if (!self) throw std::runtime_error("the player was destroyed");
}

void MpvPlayer::play() {
    // At its end the file stays loaded and paused (keep-open), and unpausing there would
    // pause again at once: playing again starts it over.
    if (eof_ && loaded_) command({"seek", "0", "absolute+exact"});
    int pause = 0;
    mpv::api().mpv_set_property_async(mpv_, 0, "pause", MPV_FORMAT_FLAG, &pause);
}

void MpvPlayer::pause() {
    int pause = 1;
    mpv::api().mpv_set_property_async(mpv_, 0, "pause", MPV_FORMAT_FLAG, &pause);
}

void MpvPlayer::togglePause() { paused_ ? play() : pause(); }

void MpvPlayer::seek(qint64 positionMs) {
    if (!loaded_) return;
    const QByteArray at = QByteArray::number(double(std::max<qint64>(0, positionMs)) / 1000.0, 'f', 3);
    command({"seek", at.constData(), "absolute+exact"});
    // The labels and the bar follow at once; libmpv confirms with its next time-pos.
    position_ = std::max<qint64>(0, positionMs);
    Q_EMIT positionChanged();
}

void MpvPlayer::setRate(double rate) {
    mpv::api().mpv_set_property_async(mpv_, 0, "speed", MPV_FORMAT_DOUBLE, &rate);
}

void MpvPlayer::stop() {
    command({"stop"});
    if (loaded_) {
        loaded_ = false;
        Q_EMIT loadedChanged();
    }
    position_ = 0;
    duration_ = 0;
    buffered_ = 0;
    Q_EMIT positionChanged();
    Q_EMIT durationChanged();
    Q_EMIT bufferedChanged();
}

void MpvPlayer::drainEvents() {
    while (mpv_) {
        mpv_event* event = mpv::api().mpv_wait_event(mpv_, 0);
        if (event->event_id == MPV_EVENT_NONE) break;
        switch (event->event_id) {
        case MPV_EVENT_FILE_LOADED:
            loaded_ = true;
            Q_EMIT loadedChanged();
            if (opening_) {
                opening_ = false;
                Q_EMIT openFinished(QString());
            }
            break;
        case MPV_EVENT_END_FILE: {
            const auto* end = static_cast<mpv_event_end_file*>(event->data);
            if (end->reason != MPV_END_FILE_REASON_ERROR) break;
            const QString text = QString::fromUtf8(mpv::api().mpv_error_string(end->error));
            if (opening_) {
                opening_ = false;
                Q_EMIT openFinished(text);
            } else {
                Q_EMIT errorReported(text);
            }
            break;
        }
        case MPV_EVENT_LOG_MESSAGE: {
            const auto* line = static_cast<mpv_event_log_message*>(event->data);
            Q_EMIT errorReported(QString::fromUtf8(line->prefix) + QStringLiteral(": ") +
                                 QString::fromUtf8(line->text).trimmed());
            break;
        }
        case MPV_EVENT_PROPERTY_CHANGE: {
            const auto* p = static_cast<mpv_event_property*>(event->data);
            const bool has = p->format != MPV_FORMAT_NONE && p->data;
            if (event->reply_userdata == kEof) {
                const bool eof = has && *static_cast<int*>(p->data) != 0;
                if (eof && !eof_) {
                    eof_ = true;
                    Q_EMIT endReached();
                }
                eof_ = eof;
                break;
            }
            if (event->reply_userdata == kPause) {
                const bool paused = has ? *static_cast<int*>(p->data) != 0 : true;
                if (paused != paused_) {
                    paused_ = paused;
                    Q_EMIT pausedChanged();
                }
                break;
            }
            const double v = has ? *static_cast<double*>(p->data) : 0.0;
            if (event->reply_userdata == kSpeed) {
                if (has && v != rate_) {
                    rate_ = v;
                    Q_EMIT rateChanged();
                }
            } else if (event->reply_userdata == kTimePos) {
                if (toMs(v) != position_) {
                    position_ = toMs(v);
                    Q_EMIT positionChanged();
                }
            } else if (event->reply_userdata == kDuration) {
                if (toMs(v) != duration_) {
                    duration_ = toMs(v);
                    Q_EMIT durationChanged();
                }
            } else if (event->reply_userdata == kCacheTime) {
                if (toMs(v) != buffered_) {
                    buffered_ = toMs(v);
                    Q_EMIT bufferedChanged();
                }
            }
            break;
        }
        default: break;
        }
    }
}

MpvPlayer* MpvPlayer::shared() {
    if (!sharedPlayer()) sharedPlayer() = new MpvPlayer();
    return sharedPlayer();
}

bool MpvPlayer::hasShared() { return sharedPlayer() != nullptr; }

void MpvPlayer::destroyShared() {
    MpvPlayer* player = sharedPlayer();
    sharedPlayer() = nullptr;
    if (!player) return;
    player->stop();
    // libmpv's core must outlive the render context a surface holds: it goes once the
    // surface has let go of it.
    if (!player->renderAttached()) {
        player->deleteLater();
        return;
    }
    connect(player, &MpvPlayer::renderAttachedChanged, player, [player]() {
        if (!player->renderAttached()) player->deleteLater();
    });
}

}  // namespace velm::app
