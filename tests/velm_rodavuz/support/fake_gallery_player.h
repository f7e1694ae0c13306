#pragma once

#include "core/clock.h"
#include "velm_rodavuz/screens/chat/media_gallery.h"

#include <QFileInfo>
#include <QObject>
#include <QStringList>

#include <stdexcept>
#include <utility>

namespace velm::test {

// The gallery's shared player, keeping what it was told in order, with the properties the
// video controls read. An opening takes 100 ms on the clock; a path ending in
// "broken.mp4" cannot be opened.
class FakeGalleryPlayer final : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 position READ zero CONSTANT)
    Q_PROPERTY(qint64 duration MEMBER duration CONSTANT)
    Q_PROPERTY(qint64 buffered READ zero CONSTANT)
    Q_PROPERTY(double rate MEMBER rate CONSTANT)
    Q_PROPERTY(bool paused MEMBER paused NOTIFY pausedChanged)

public:
    static constexpr qint64 kOpenMs = 100;

    bool made = false;
    bool paused = true;
    qint64 duration = 12000;
    double rate = 1.0;
    QStringList calls;

    qint64 zero() const { return 0; }
    QStringList take() { return std::exchange(calls, {}); }

    app::GalleryVideoPlayer seam() {
        app::GalleryVideoPlayer v;
        v.exists = [this] { return made; };
        v.player = [this]() -> QObject* {
            made = true;
            return this;
        };
        v.open = [this](QString path) -> QCoro::Task<> {
            calls << QStringLiteral("open ") + QFileInfo(path).fileName();
            co_await core::sleep(kOpenMs);
            if (path.endsWith(QLatin1String("broken.mp4"))) throw std::runtime_error("no demuxer");
        };
        v.play = [this] { setPaused(false, QStringLiteral("play")); };
        v.togglePause = [this] { setPaused(!paused, QStringLiteral("toggle")); };
        v.stop = [this] { setPaused(true, QStringLiteral("stop")); };
        v.destroy = [this] {
            made = false;
            calls << QStringLiteral("destroy");
        };
        return v;
    }

Q_SIGNALS:
    void pausedChanged();

private:
    void setPaused(bool value, const QString& call) {
        calls << call;
        paused = value;
        Q_EMIT pausedChanged();
    }
};

}  // namespace velm::test
