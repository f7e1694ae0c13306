#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QQuickWindow;

namespace velm::app {

// Follows a window to the first frame it swaps among those synced after the watch began: a
// frame already on its way by then holds nothing built since. `lineAtSync` runs while that
// frame is synced, when the window's own thread waits for the render thread (so it may read
// what that thread owns). The swap's time is read on the thread that swaps, and the line is
// logged with it (", swapped at " and the UTC time) on this object's thread, whose turn may
// come well after the swap when it is busy with the next frame; `drawn` follows, once.
class FirstFrameWatch : public QObject {
public:
    FirstFrameWatch(QQuickWindow& window, std::function<QString()> lineAtSync, std::function<void()> drawn,
                    QObject* parent = nullptr);

private:
    std::function<void()> drawn_;
    bool done_ = false;
};

}  // namespace velm::app
