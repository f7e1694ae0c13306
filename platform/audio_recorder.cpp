#include "platform/audio_recorder.h"

#include "core/clock.h"
#include "platform/private_files.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QMediaDevices>
#include <QtEndian>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace velm::platform {

namespace {
constexpr int kWavHeaderBytes = 44;

QByteArray wavHeader(int sampleRate, int channels, quint32 dataBytes) {
    QByteArray h(kWavHeaderBytes, '\0');
    auto put32 = [&](int at, quint32 v) { qToLittleEndian<quint32>(v, h.data() + at); };
    auto put16 = [&](int at, quint16 v) { qToLittleEndian<quint16>(v, h.data() + at); };
    h.replace(0, 4, "RIFF");
    put32(4, 36 + dataBytes);
    h.replace(8, 8, "WAVEfmt ");
    put32(16, 16);
    put16(20, 1);  // PCM
    put16(22, quint16(channels));
    put32(24, quint32(sampleRate));
    put32(28, quint32(sampleRate * channels * 2));
    put16(32, quint16(channels * 2));
    put16(34, 16);
    h.replace(36, 4, "data");
    put32(40, dataBytes);
    return h;
}

double rmsDbfs(const QByteArray& pcm) {
    const qsizetype samples = pcm.size() / 2;
    if (samples == 0) return -std::numeric_limits<double>::infinity();
    double sum = 0;
    for (qsizetype i = 0; i < samples; ++i) {
        const double v = qFromLittleEndian<qint16>(pcm.constData() + 2 * i) / 32768.0;
        sum += v * v;
    }
    const double rms = std::sqrt(sum / double(samples));
    return rms > 0 ? 20.0 * std::log10(rms) : -std::numeric_limits<double>::infinity();
}
}  // namespace

bool WavWriter::open(const QString& path, int sampleRate, int channels) {
    file_.setFileName(path);
    // A recording is its account's alone.
    if (!ensurePrivateFile(path) || !file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    dataBytes_ = 0;
    file_.write(wavHeader(sampleRate, channels, 0));
    return true;
}

void WavWriter::append(const QByteArray& pcm) {
    if (!file_.isOpen() || pcm.isEmpty()) return;
    file_.write(pcm);
    dataBytes_ += pcm.size();
    levelDbfs_ = rmsDbfs(pcm);
}

std::optional<QString> WavWriter::close() {
    if (!file_.isOpen()) return std::nullopt;
    const QString path = file_.fileName();
    // The sizes in the header, now that they are known.
    QFile& f = file_;
    f.seek(4);
    QByteArray size(4, '\0');
    qToLittleEndian<quint32>(quint32(36 + dataBytes_), size.data());
    f.write(size);
    f.seek(40);
    qToLittleEndian<quint32>(quint32(dataBytes_), size.data());
    f.write(size);
    f.close();
    return path;
}

std::optional<qint64> WavWriter::durationMs(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray h = f.read(kWavHeaderBytes);
    if (h.size() < kWavHeaderBytes || !h.startsWith("RIFF") || h.mid(8, 8) != "WAVEfmt " || h.mid(36, 4) != "data")
        return std::nullopt;
    const quint32 byteRate = qFromLittleEndian<quint32>(h.constData() + 28);
    if (byteRate == 0) return std::nullopt;
    // A capture that ended without its header sizes: the file's own length counts.
    const qint64 data = std::min<qint64>(qFromLittleEndian<quint32>(h.constData() + 40), f.size() - kWavHeaderBytes);
    return data * 1000 / byteRate;
}

namespace {

// The system's default audio input through Qt Multimedia.
class QtAudioRecorder final : public AudioRecorder {
public:
    bool hasInputDevice() const override { return !QMediaDevices::audioInputs().isEmpty(); }

    QCoro::Task<> start(RecordConfig config, QString path) override {
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        if (device.isNull()) throw std::runtime_error("No audio recording device");
        QAudioFormat format;
        format.setSampleRate(config.sampleRate);
        format.setChannelCount(config.channels);
        format.setSampleFormat(QAudioFormat::Int16);
        if (!device.isFormatSupported(format)) throw std::runtime_error("The input device cannot record 16-bit PCM");
        if (!writer_.open(path, config.sampleRate, config.channels))
            throw std::runtime_error("Cannot write " + path.toStdString());
        source_ = std::make_unique<QAudioSource>(device, format);
        connect(source_.get(), &QAudioSource::stateChanged, this, [this](QAudio::State s) {
            if (s == QAudio::SuspendedState) Q_EMIT stateChanged(RecorderState::paused);
            else if (s == QAudio::ActiveState) Q_EMIT stateChanged(RecorderState::recording);
        });
        input_ = source_->start();
        if (!input_) {
            source_.reset();
            writer_.close();
            throw std::runtime_error("Could not open the audio input");
        }
        connect(input_, &QIODevice::readyRead, this, [this]() { writer_.append(input_->readAll()); });
        co_return;
    }

    QCoro::Task<std::optional<QString>> stop() override {
        if (!source_) co_return std::nullopt;
        if (input_) writer_.append(input_->readAll());
        source_->stop();
        source_.reset();
        input_ = nullptr;
        Q_EMIT stateChanged(RecorderState::stopped);
        co_return writer_.close();
    }

    double currentLevelDbfs() const override {
        if (!source_) throw std::runtime_error("not recording");
        return writer_.levelDbfs();
    }

private:
    std::unique_ptr<QAudioSource> source_;
    QIODevice* input_ = nullptr;
    WavWriter writer_;
};

AudioRecorder* installedRecorder = nullptr;

}  // namespace

AudioRecorder& AudioRecorder::instance() {
    if (installedRecorder) return *installedRecorder;
    if (qEnvironmentVariable("VELM_AUDIO_INPUT") == QLatin1String("generated")) {
        static GeneratedAudioRecorder generated;
        return generated;
    }
    static QtAudioRecorder system;
    return system;
}

void AudioRecorder::install(AudioRecorder* recorder) { installedRecorder = recorder; }

struct GeneratedAudioRecorder::Running {
    RecordConfig config;
    WavWriter writer;
    core::TimerHandle timer;
    qint64 samples = 0;
};

GeneratedAudioRecorder::GeneratedAudioRecorder(QObject* parent) : AudioRecorder(parent) {}
GeneratedAudioRecorder::~GeneratedAudioRecorder() = default;

QCoro::Task<> GeneratedAudioRecorder::start(RecordConfig config, QString path) {
    if (!hasDevice_) throw std::runtime_error("No audio recording device");
    auto running = std::make_unique<Running>();
    running->config = config;
    if (!running->writer.open(path, config.sampleRate, config.channels))
        throw std::runtime_error("Cannot write " + path.toStdString());
    Running* r = running.get();
    running_ = std::move(running);
    // A 440 Hz tone whose loudness swells and fades once a second, in blocks of 100 ms.
    r->timer = core::clock().repeating(100, [r]() {
        const int block = r->config.sampleRate * r->config.channels / 10;
        QByteArray pcm(block * 2, '\0');
        for (int i = 0; i < block; ++i, ++r->samples) {
            const double t = double(r->samples) / r->config.sampleRate;
            const double loud = 0.05 + 0.45 * (0.5 + 0.5 * std::sin(2 * M_PI * t));
            qToLittleEndian<qint16>(qint16(loud * 32767 * std::sin(2 * M_PI * 440 * t)), pcm.data() + 2 * i);
        }
        r->writer.append(pcm);
    });
    Q_EMIT stateChanged(RecorderState::recording);
    co_return;
}

QCoro::Task<std::optional<QString>> GeneratedAudioRecorder::stop() {
    if (!running_) co_return std::nullopt;
    std::unique_ptr<Running> r = std::move(running_);
    r->timer.cancel();
    Q_EMIT stateChanged(RecorderState::stopped);
    co_return r->writer.close();
}

double GeneratedAudioRecorder::currentLevelDbfs() const {
    if (!running_) throw std::runtime_error("not recording");
    return running_->writer.levelDbfs();
}

void GeneratedAudioRecorder::simulatePause() {
    if (running_) Q_EMIT stateChanged(RecorderState::paused);
}

}  // namespace velm::platform
