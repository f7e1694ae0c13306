#pragma once

#include "velm_chat/services/media/audio_engine.h"

#include <QStringList>

#include <memory>
#include <vector>

namespace velm::test {

// An audio player that does what it is told at once and reports only when the test says.
class FakeAudioEngine final : public chat::AudioEngine {
public:
    struct Log {
        QStringList calls;
        std::vector<FakeAudioEngine*> made;
        std::optional<qint64> loadDuration = 60000;
        bool failLoad = false;
        bool failPause = false;
        bool failSeek = false;
    };
    explicit FakeAudioEngine(std::shared_ptr<Log> log) : log_(std::move(log)) { log_->made.push_back(this); }
    ~FakeAudioEngine() override { std::erase(log_->made, this); }

    QCoro::Task<std::optional<qint64>> load(QString path) override {
        log_->calls << QStringLiteral("load ") + path;
        if (log_->failLoad) throw std::runtime_error("unreadable");
        processing_ = chat::AudioProcessing::ready;
        co_return log_->loadDuration;
    }
    void play() override { log_->calls << QStringLiteral("play"); playing_ = true; }
    void pause() override {
        log_->calls << QStringLiteral("pause");
        if (log_->failPause) throw std::runtime_error("pause refused");
        playing_ = false;
    }
    void seek(qint64 ms) override {
        log_->calls << QStringLiteral("seek %1").arg(ms);
        if (log_->failSeek) throw std::runtime_error("seek refused");
    }
    void setSpeed(double s) override { log_->calls << QStringLiteral("speed %1").arg(s); }
    void stop() override { log_->calls << QStringLiteral("stop"); playing_ = false; }
    bool playing() const override { return playing_; }
    chat::AudioProcessing processing() const override { return processing_; }

    void report(bool playing, chat::AudioProcessing p) {
        playing_ = playing;
        processing_ = p;
        Q_EMIT stateReported(playing, p);
    }

    // Installs a factory of fakes that write into one log; the returned log is the test's.
    static std::shared_ptr<Log> install() {
        auto log = std::make_shared<Log>();
        chat::AudioEngine::setFactory([log] { return std::make_unique<FakeAudioEngine>(log); });
        return log;
    }

private:
    std::shared_ptr<Log> log_;
    bool playing_ = false;
    chat::AudioProcessing processing_ = chat::AudioProcessing::idle;
};

}  // namespace velm::test
