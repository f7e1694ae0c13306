#pragma once

#include <QAbstractAnimation>
#include <QCoreApplication>

namespace velm::test {

// Drives every animation (QML transitions among them) by steps the test takes, so a test
// moves a dialog's opening on by what it names instead of waiting on the wall clock.
class SteppedAnimations final : public QAnimationDriver {
public:
    SteppedAnimations() { install(); }
    ~SteppedAnimations() override { uninstall(); }

    // Moves the running animations on by ms in steps of a frame, then lets the scene follow.
    void advance(int ms) {
        for (int left = ms; left > 0; left -= kFrameMs) {
            elapsed_ += left < kFrameMs ? left : kFrameMs;
            advanceAnimation();
            QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
    }
    qint64 elapsed() const override { return elapsed_; }

protected:
    // The time counts from each start, as the system driver's does: the animation timer
    // starts the driver again after it has stood idle, and would otherwise take everything
    // stepped before as having passed in its first frame.
    void start() override {
        elapsed_ = 0;
        QAnimationDriver::start();
    }

private:
    static constexpr int kFrameMs = 16;
    qint64 elapsed_ = 0;
};

}  // namespace velm::test
