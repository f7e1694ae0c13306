#include "velm_rodavuz/services/stall_monitor.h"

#include "core/activity.h"
#include "core/clock.h"
#include "core/worker.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/window_event_activity.h"

#include "tests/support/event_wait.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <QQmlComponent>
#include <QQmlEngine>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

// A stall is wall time, so the UI thread is really held here: a short while, and only a
// lower bound is asserted.
void holdTheThread() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

QCoro::Task<> blockingFirstStep() {
    holdTheThread();
    co_return;
}

// Steps resumed on a later turn, by a loop that runs nothing labelled itself.
QCoro::Task<> blockingAfterAWorker() {
    auto work = [] { return 1; };
    auto working = core::runOnWorker(std::move(work));
    co_await std::move(working);
    holdTheThread();
}

QCoro::Task<> blockingAfterASleep() {
    co_await core::sleep(0);
    holdTheThread();
}

QCoro::Task<> blockingAfterAFrame(FrameScheduler* frames) {
    auto drawing = chat_screen::nextFrame(*frames);
    co_await std::move(drawing);
    holdTheThread();
}

TEST(StallMonitorTest, AHeldEventLoopIsLoggedWithWhatRan) {
    test::TempDir dir;
    test::LogCapture logs;
    core::SystemClock wall;
    StallMonitor monitor(wall);
    Navigator navigator;
    FrameScheduler frames;
    const QMetaObject::Connection building =
        QObject::connect(&navigator, &Navigator::changed, &navigator, [] { holdTheThread(); });

    struct Case {
        const char* name;
        std::function<void()> run;
        QString activity;
    };
    core::TimerHandle timer;
    const Case cases[] = {
        {"a timer started under a label",
         [&] {
             const core::ActivityScope activity(QStringLiteral("chat page"));
             timer = wall.singleShot(0, [] { holdTheThread(); });
         },
         QStringLiteral("chat page")},
        {"a timer started under none", [&] { timer = wall.singleShot(0, [] { holdTheThread(); }); },
         QStringLiteral("timer")},
        {"a task's first steps", [] { core::start(QStringLiteral("media save"), [] { return blockingFirstStep(); }); },
         QStringLiteral("media save")},
        {"a route's views built", [&] { navigator.push(QStringLiteral("chat")); }, QStringLiteral("route chat")},
        {"a task's steps after its worker answered",
         [] { core::start(QStringLiteral("links read"), [] { return blockingAfterAWorker(); }); },
         QStringLiteral("links read")},
        {"a task's steps after its timer",
         [] { core::start(QStringLiteral("older page"), [] { return blockingAfterASleep(); }); },
         QStringLiteral("older page")},
        {"a task's steps after the next frame",
         [&] {
             core::start(QStringLiteral("jump"), [&] { return blockingAfterAFrame(&frames); });
             QMetaObject::invokeMethod(&navigator, [&] { frames.frameDrawn(); }, Qt::QueuedConnection);
         },
         QStringLiteral("jump")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        monitor.reset();
        // The work runs from the loop, as a handler does, once a heartbeat is on its way.
        test::waitForEvents(80);
        QMetaObject::invokeMethod(&navigator, c.run, Qt::QueuedConnection);
        const auto labelled = [&]() -> std::optional<StallMonitor::Stall> {
            for (const StallMonitor::Stall& stall : monitor.stalls())
                if (stall.activity == c.activity) return stall;
            return std::nullopt;
        };
        ASSERT_TRUE(test::waitUntil([&] { return labelled().has_value(); }, 5000));
        EXPECT_GE(labelled()->ms, 100);
        EXPECT_GE(monitor.longestStallMs(), 100);
        EXPECT_TRUE(logs.contains(QStringLiteral("(running: ") + c.activity + QStringLiteral(")")));
    }
    QObject::disconnect(building);
}

// What a labelled step (a jump's) leaves to the QML engine runs on a later turn: its scroll
// animation's first step in Qt's animation timer, where the list makes the rows it reaches,
// and a Qt.callLater that places the jumped-to row again. Those deliveries are named, so a
// stall in them is not left unlabelled.
TEST(StallMonitorTest, WhatAStepLeavesToTheQmlEngineForALaterTurnIsNamed) {
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nItem { id: item\n"
                      "NumberAnimation { id: move; target: item; property: \"x\"; to: 100; duration: 300 }\n"
                      "function scroll() { move.start() }\n"
                      "function place() { Qt.callLater(function() { item.y = 1 }) } }",
                      QUrl());
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    struct Named : QObject {
        QStringList activities;
        bool eventFilter(QObject* receiver, QEvent* event) override {
            if (const QString activity = qtObjectEventActivity(*receiver, *event); !activity.isEmpty()) activities << activity;
            return false;
        }
    } named;
    QCoreApplication::instance()->installEventFilter(&named);
    struct Case {
        const char* call;
        const char* activity;
    } cases[] = {{"scroll", kAnimationActivity}, {"place", kLaterCallActivity}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        named.activities.clear();
        {
            const core::ActivityScope jump(QStringLiteral("chat jump to message"));
            QMetaObject::invokeMethod(root.get(), c.call);
        }
        EXPECT_TRUE(test::waitUntil([&] { return named.activities.contains(QLatin1String(c.activity)); }, 2000))
            << named.activities.join(", ").toStdString();
    }
    QCoreApplication::instance()->removeEventFilter(&named);

    QObject plain;
    QEvent call(QEvent::MetaCall);
    EXPECT_TRUE(qtObjectEventActivity(plain, call).isEmpty()) << "nothing else is named";
}

}  // namespace
}  // namespace velm::app
