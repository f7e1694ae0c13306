#include "velm_rodavuz/utils/first_frame_watch.h"

#include "core/clock.h"
#include "core/date_time.h"
#include "velm_rodavuz/utils/logger.h"

#include <QQuickWindow>

#include <atomic>
#include <memory>

namespace velm::app {

namespace {

// Shared with the render thread: its slots hold this (and the line's reader), never the watch.
struct WatchedFrame {
    std::atomic<bool> synced{false};
    std::atomic<bool> swapped{false};
    QString line;          // written at the sync, read once the swap is heard of
    qint64 swappedAt = 0;  // written at the swap, before `swapped`
};

}  // namespace

FirstFrameWatch::FirstFrameWatch(QQuickWindow& window, std::function<QString()> lineAtSync,
                                 std::function<void()> drawn, QObject* parent)
    : QObject(parent), drawn_(std::move(drawn)) {
    auto frame = std::make_shared<WatchedFrame>();
    connect(
        &window, &QQuickWindow::beforeSynchronizing, this,
        [frame, lineAtSync = std::move(lineAtSync)] {
            if (frame->synced.load(std::memory_order_relaxed)) return;
            frame->line = lineAtSync();
            frame->synced.store(true, std::memory_order_release);
        },
        Qt::DirectConnection);
    connect(
        &window, &QQuickWindow::frameSwapped, this,
        [frame] {
            if (!frame->synced.load(std::memory_order_acquire) || frame->swapped.load(std::memory_order_relaxed))
                return;
            frame->swappedAt = core::clock().nowMicros();
            frame->swapped.store(true, std::memory_order_release);
        },
        Qt::DirectConnection);
    connect(
        &window, &QQuickWindow::frameSwapped, this,
        [this, frame] {
            if (done_ || !frame->swapped.load(std::memory_order_acquire)) return;
            done_ = true;
            Logger::info(frame->line + QStringLiteral(", swapped at ") +
                         core::DateTime::fromMicrosecondsSinceEpoch(frame->swappedAt, true).toIso8601String());
            drawn_();
        },
        Qt::QueuedConnection);
}

}  // namespace velm::app
