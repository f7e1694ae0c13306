#include "velm_rodavuz/utils/first_frame_watch.h"

#include "core/date_time.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace velm;

namespace {

constexpr char kLine[] = "FRAME: drawn with ";

// A window whose frames the test syncs and swaps by hand, as its render thread would.
class FirstFrameWatchTest : public ::testing::Test {
protected:
    test::FakeClockScope fake;
    test::TempDir dir;
    test::LogCapture logs;
    QQuickWindow window;
    int rows = 3;
    int drawn = 0;
    std::unique_ptr<app::FirstFrameWatch> watch = std::make_unique<app::FirstFrameWatch>(
        window, [this] { return QString::fromLatin1(kLine) + QString::number(rows); }, [this] { ++drawn; });

    void sync() { Q_EMIT window.beforeSynchronizing(); }
    void swap() { Q_EMIT window.frameSwapped(); }
    void later(qint64 ms) { fake.clock.setNowMicros(fake.clock.nowMicros() + ms * 1000); }
    QString now() const { return core::DateTime::fromMicrosecondsSinceEpoch(fake.clock.nowMicros(), true).toIso8601String(); }
    QStringList frameLines() { return logs.texts().filter(QString::fromLatin1(kLine)); }
};

TEST_F(FirstFrameWatchTest, TheFirstFrameSyncedSinceTheWatchIsLoggedWithItsSwapsTimeOnce) {
    swap();  // a frame synced before the watch began
    QCoreApplication::processEvents();
    EXPECT_TRUE(frameLines().isEmpty());
    EXPECT_EQ(drawn, 0);

    sync();
    rows = 5;  // what changes after the sync is in a later frame
    later(40);
    const QString swappedAt = now();
    swap();
    EXPECT_EQ(drawn, 0) << "the window's thread hears of it on its next turn";
    later(25);  // that turn comes late: the line keeps the swap's time
    QCoreApplication::processEvents();
    EXPECT_EQ(frameLines(), QStringList{"FRAME: drawn with 3, swapped at " + swappedAt});
    EXPECT_EQ(drawn, 1);

    sync();
    swap();
    QCoreApplication::processEvents();
    EXPECT_EQ(frameLines().size(), 1);
    EXPECT_EQ(drawn, 1);
}

// The render thread syncs and swaps while the window's thread waits or works.
TEST_F(FirstFrameWatchTest, AFrameSwappedOnAnotherThreadIsHeardOfOnTheWatchersTurn) {
    const QString swappedAt = now();
    std::thread render([this] {
        sync();
        swap();
    });
    render.join();
    EXPECT_EQ(drawn, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(frameLines(), QStringList{"FRAME: drawn with 3, swapped at " + swappedAt});
    EXPECT_EQ(drawn, 1);
}

TEST_F(FirstFrameWatchTest, AWatchGoneBeforeItsTurnLogsAndCallsNothing) {
    sync();
    swap();
    watch.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(frameLines().isEmpty());
    EXPECT_EQ(drawn, 0);
}

}  // namespace
