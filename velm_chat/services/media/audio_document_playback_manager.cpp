#include "velm_chat/services/media/audio_document_playback_manager.h"

#include "core/async.h"
#include "core/stack_trace.h"
#include "velm_chat/utils/logger.h"

#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <array>

namespace velm::chat {

namespace {
constexpr std::array<double, 4> kRates{1.0, 1.5, 2.0, 0.5};
}

AudioDocumentPlaybackManager& AudioDocumentPlaybackManager::instance() {
    static AudioDocumentPlaybackManager* manager = new AudioDocumentPlaybackManager();
    return *manager;
}

void AudioDocumentPlaybackManager::resetForTests() {
    idleTimer_.cancel();
    releasePlayer();
    messageId_.reset();
    title_.reset();
    positionMs_ = durationMs_ = 0;
    status_ = AudioDocStatus::idle;
    rate_ = 1.0;
}

AudioDocState AudioDocumentPlaybackManager::state() const {
    return {messageId_, title_, status_, positionMs_, durationMs_, rate_};
}

void AudioDocumentPlaybackManager::releasePlayer() {
    for (const auto& c : subscriptions_) disconnect(c);
    subscriptions_.clear();
    if (!engine_) return;
    AudioEngine* e = engine_.release();
    try {
        e->stop();
    } catch (...) {
    }
    e->disconnect();
    e->deleteLater();
}

QCoro::Task<> AudioDocumentPlaybackManager::play(QString id, QString title, QString path) {
    idleTimer_.cancel();
    if (messageId_ == id && engine_) {
        auto resuming = resume();
        co_await std::move(resuming);
        co_return;
    }
    releasePlayer();
    messageId_ = id;
    title_ = title;
    positionMs_ = durationMs_ = 0;
    status_ = AudioDocStatus::loading;
    publish();
    bool failed = false;
    try {
        engine_ = AudioEngine::create();
        QPointer<AudioEngine> engine(engine_.get());
        subscriptions_ << connect(engine, &AudioEngine::positionReported, this, [this](qint64 ms) {
            positionMs_ = ms;
            publish();
        }) << connect(engine, &AudioEngine::durationReported, this, [this](qint64 ms) {
            durationMs_ = ms;
            publish();
        }) << connect(engine, &AudioEngine::stateReported, this, [this](bool playing, AudioProcessing p) {
            if (p == AudioProcessing::completed) {
                Logger::info(QStringLiteral("🎵 AUDIODOC: completed — releasing player and media session"));
                core::start(stop(), QStringLiteral("audiodoc.completed"));
                return;
            }
            if (p != AudioProcessing::ready) return;
            const AudioDocStatus next = playing ? AudioDocStatus::playing : AudioDocStatus::paused;
            if (next == status_) return;
            status_ = next;
            publish();
        }) << connect(engine, &AudioEngine::errorReported, this, [](const QString& text) {
            Logger::error(QStringLiteral("🎵 AUDIODOC: libmpv ERROR: ") + text);
        });
        // A "file://" address names its local file; any other path is one already.
        const QString file = path.startsWith(QLatin1String("file://")) ? QUrl(path).toLocalFile() : path;
        auto loading = engine->load(file);
        const std::optional<qint64> duration = co_await std::move(loading);
        if (!engine || engine_.get() != engine.data()) co_return;
        if (duration && *duration > 0 && durationMs_ == 0) {
            durationMs_ = *duration;
            publish();
        }
        if (rate_ != 1.0) engine->setSpeed(rate_);
        engine->play();
    } catch (...) {
        Logger::error(QStringLiteral("🎵 AUDIODOC: open FAILED: ") + core::currentExceptionText() + QLatin1Char('\n') +
                      core::currentStackTrace());
        failed = true;
    }
    if (failed) {
        auto stopping = stop();
        co_await std::move(stopping);
    }
}

QCoro::Task<> AudioDocumentPlaybackManager::toggle(QString id, QString title, QString path) {
    if (messageId_ != id || !engine_) {
        auto playing = play(id, title, path);
        co_await std::move(playing);
    } else if (status_ == AudioDocStatus::playing) {
        auto pausing = pause();
        co_await std::move(pausing);
    } else {
        auto resuming = resume();
        co_await std::move(resuming);
    }
}

QCoro::Task<> AudioDocumentPlaybackManager::pause() {
    if (!engine_) co_return;
    engine_->pause();
    status_ = AudioDocStatus::paused;
    publish();
    idleTimer_ = core::clock().singleShot(kIdleTeardownMs, [this] {
        if (status_ != AudioDocStatus::paused) return;
        Logger::info(QStringLiteral("🎵 AUDIODOC: idle for 5m — releasing player"));
        core::start(stop(), QStringLiteral("audiodoc.idle"));
    });
}

QCoro::Task<> AudioDocumentPlaybackManager::resume() {
    if (!engine_) co_return;
    idleTimer_.cancel();
    engine_->play();
    status_ = AudioDocStatus::playing;
    publish();
}

QCoro::Task<> AudioDocumentPlaybackManager::seek(qint64 positionMs) {
    if (!engine_) co_return;
    idleTimer_.cancel();
    engine_->seek(positionMs);
    positionMs_ = positionMs;
    publish();
}

QCoro::Task<> AudioDocumentPlaybackManager::seekFraction(double fraction) {
    if (durationMs_ <= 0) co_return;
    auto seeking = seek(qint64(double(durationMs_) * std::clamp(fraction, 0.0, 1.0)));
    co_await std::move(seeking);
}

QCoro::Task<> AudioDocumentPlaybackManager::cycleSpeed() {
    idleTimer_.cancel();
    const auto it = std::find(kRates.begin(), kRates.end(), rate_);
    rate_ = it == kRates.end() ? 1.0 : kRates[size_t((it - kRates.begin() + 1) % int(kRates.size()))];
    if (engine_) {
        try {
            engine_->setSpeed(rate_);
        } catch (...) {
        }
    }
    publish();
    co_return;
}

QCoro::Task<> AudioDocumentPlaybackManager::stop() {
    idleTimer_.cancel();
    releasePlayer();
    messageId_.reset();
    title_.reset();
    positionMs_ = durationMs_ = 0;
    status_ = AudioDocStatus::idle;
    publish();
    co_return;
}

}  // namespace velm::chat
