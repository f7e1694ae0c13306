/*
 * Checks the app's routes, dialogs, snack bars, screen lifetimes and frame callbacks without
 * drawing a window. Dialogs are routes as well: DialogService puts them on the Navigator it was
 * given, so the dialog tests look at both objects. What links the cases is late input, where a
 * stale handle, bar number or timer must leave whatever is current alone. Time comes from a fake
 * clock moved by hand, and frames from direct frameDrawn calls, so nothing here waits.
 */
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

namespace velm::app {
namespace {

TEST(NavigatorTest, DialogsCloseByHandleAndNeverTakeAPageWithThem) {
    Navigator nav;
    nav.push(QStringLiteral("home"));
    nav.push(QStringLiteral("chat"));
    // The dialog lies under the sheet, so closing it by handle takes a route out of the middle of
    // the stack: home, chat, confirm, menu becomes home, chat, menu.
    int dialog = nav.showDialog(QStringLiteral("confirm"));
    int sheet = nav.showSheet(QStringLiteral("menu"));

    EXPECT_FALSE(nav.pop()) << "a blind pop must not close a sheet";
    EXPECT_TRUE(nav.close(dialog));
    EXPECT_FALSE(nav.close(dialog)) << "closing twice must not close something else";
    EXPECT_EQ(nav.routeNames(), (QStringList{"home", "chat", "menu"}));
    EXPECT_TRUE(nav.close(sheet));
    EXPECT_FALSE(nav.close(1)) << "a page handle is not a dialog";

    nav.push(QStringLiteral("info"));
    // Drops info and then chat, stopping at the first route that matches, which itself stays.
    nav.popUntil([](const Route& r) { return r.name == QStringLiteral("home"); });
    EXPECT_EQ(nav.routeNames(), QStringList{"home"});
    EXPECT_FALSE(nav.pop()) << "the first page stays";
    // Unlike pop, replace may take away the last page, because it leaves another in its place.
    nav.replace(QStringLiteral("signin"));
    EXPECT_EQ(nav.routeNames(), QStringList{"signin"});
}

class DialogServiceTest : public ::testing::Test {
protected:
    Navigator nav;
    DialogService dialogs{nav};
    // The outer optional tells whether ask has finished; the inner one holds the chosen button, or
    // nothing when the dialog was dismissed.
    std::optional<std::optional<QString>> answer;

    // The request is taken by value so that it lives in the coroutine frame for as long as the
    // answer is awaited.
    QCoro::Task<> ask(DialogRequest request) { answer = co_await dialogs.ask(request); }
};

// A long save's dialog counts on while it runs; its one button stops the work and closes
// it, and a dialog closed by the work itself stops nothing.
TEST_F(DialogServiceTest, ACancellableProgressCountsOnAndItsCancelStopsTheWork) {
    // Both rounds use the same service, so each has to end with no dialog open, which the handle
    // of 0 confirms.
    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "finished");
        int stops = 0;
        const int handle = dialogs.showCancellableProgress(
            {QString(), QStringLiteral("Saving…"), {}, false, QStringLiteral("progress")}, [&] { ++stops; });
        EXPECT_EQ(dialogs.actions(), QStringList{"Cancel"});
        EXPECT_FALSE(dialogs.dismissible());
        dialogs.setProgressDetail(handle, QStringLiteral("3 of 200"));
        EXPECT_EQ(dialogs.detail(), "3 of 200");
        dialogs.dismiss(handle);
        EXPECT_EQ(dialogs.currentHandle(), handle) << "not closed by a tap outside";
        if (cancelled) dialogs.answer(handle, QStringLiteral("Cancel"));
        else dialogs.closeProgress(handle);
        EXPECT_EQ(dialogs.currentHandle(), 0);
        EXPECT_EQ(stops, cancelled ? 1 : 0);
        dialogs.setProgressDetail(handle, QStringLiteral("4 of 200"));  // a late count is ignored
        EXPECT_EQ(dialogs.detail(), "");
    }
}

TEST_F(DialogServiceTest, AnswerIsAwaitedAndTheDialogRouteCloses) {
    // A QCoro task runs at once up to its first suspension, so the dialog is already open when
    // this call returns.
    QCoro::Task<> asking = ask(DialogRequest{QStringLiteral("Delete?"), QStringLiteral("Sure?"), QStringList{"Cancel", "Delete"}, true});
    ASSERT_NE(dialogs.currentHandle(), 0);
    EXPECT_EQ(nav.currentName(), QStringLiteral("dialog"));
    EXPECT_EQ(dialogs.actions(), (QStringList{"Cancel", "Delete"}));
    const int handle = dialogs.currentHandle();

    dialogs.answer(handle, QStringLiteral("Nope"));  // not one of its buttons
    EXPECT_FALSE(answer);
    dialogs.answer(handle, QStringLiteral("Delete"));
    EXPECT_EQ(answer, std::optional<QString>(QStringLiteral("Delete")));
    EXPECT_TRUE(nav.routes().empty());
    dialogs.answer(handle, QStringLiteral("Cancel"));  // stale
    EXPECT_EQ(answer, std::optional<QString>(QStringLiteral("Delete")));
}

TEST_F(DialogServiceTest, DismissalAnswersNoneUnlessTheDialogBlocks) {
    QCoro::Task<> blocking = ask(DialogRequest{QStringLiteral("Signing out..."), {}, QStringList{}, false});
    dialogs.dismiss(dialogs.currentHandle());
    EXPECT_FALSE(answer) << "a blocking dialog ignores a tap outside";

    // The blocking dialog is still open and unanswered, so the second question goes through its
    // own service on the same navigator.
    DialogService other(nav);
    std::optional<std::optional<QString>> otherAnswer;
    // The coroutine reaches its captures through the lambda object, so the lambda is a named local
    // that outlives the task; a temporary would leave them dangling.
    auto askOther = [&]() -> QCoro::Task<> {
        DialogRequest request{QStringLiteral("Leave?"), {}, QStringList{"Yes"}, true};
        otherAnswer = co_await other.ask(request);
    };
    QCoro::Task<> asking = askOther();
    other.dismiss(other.currentHandle());
    ASSERT_TRUE(otherAnswer);
    EXPECT_EQ(*otherAnswer, std::nullopt);
}

TEST_F(DialogServiceTest, ScriptedAnswersAreGivenAtOnceAndRecorded) {
    // Picks the last button, here Yes out of No and Yes. A request without buttons would break
    // last(), which needs a non-empty list.
    dialogs.setScript([](const DialogRequest& r) -> std::optional<QString> { return r.actions.last(); });
    QCoro::Task<> asking = ask(DialogRequest{QStringLiteral("Block?"), {}, QStringList{"No", "Yes"}, true});
    EXPECT_EQ(answer, std::optional<QString>(QStringLiteral("Yes")));
    ASSERT_EQ(dialogs.asked().size(), 1u);
    EXPECT_EQ(dialogs.asked()[0].title, QStringLiteral("Block?"));
    EXPECT_TRUE(nav.routes().empty());
}

TEST(SnackBarHostTest, ShowsForItsDurationAndANewOneReplacesIt) {
    test::FakeClockScope clock;
    SnackBarHost host;
    host.show(QStringLiteral("Failed to block user: offline"));
    clock.clock.advance(3000);
    // Shown at 3000 for 30000, so it is due to go at 33000. The check at 5000 still finds it, and
    // the final advance lands exactly on 33000.
    host.show(QStringLiteral("Saved"), 30000);
    clock.clock.advance(2000);
    EXPECT_TRUE(host.visible()) << "the first bar's timer must not hide the second";
    EXPECT_EQ(host.text(), QStringLiteral("Saved"));
    clock.clock.advance(28000);
    EXPECT_FALSE(host.visible());
    EXPECT_EQ(host.shown(), (QStringList{"Failed to block user: offline", "Saved"}));
}

// Each bar carries its own tone; closing an earlier bar by its number spares the one shown after it.
TEST(SnackBarHostTest, ABarKeepsItsToneAndOnlyItsOwnNumberClosesIt) {
    test::FakeClockScope clock;
    SnackBarHost host;
    const quint64 failed = host.show(QStringLiteral("Failed to forward message"), 2000, SnackTone::Error);
    EXPECT_EQ(host.toneName(), QStringLiteral("error"));
    const quint64 undo =
        host.showWithAction(QStringLiteral("my notes hidden from chat list"), QStringLiteral("Undo"), [] {});
    EXPECT_EQ(host.tone(), SnackTone::Plain) << "a new bar does not inherit the old tone";
    // This number went stale when the undo bar replaced the failed one, so the call must change
    // nothing.
    host.hideShown(failed);
    EXPECT_TRUE(host.visible());
    host.hideShown(undo);
    EXPECT_FALSE(host.visible());
    host.show(QStringLiteral("Message forwarded successfully"), 2000, SnackTone::Success);
    EXPECT_EQ(host.toneName(), QStringLiteral("success"));
}

TEST(ScreenScopeTest, ClosingEndsGuardsTimersAndSubscriptions) {
    test::FakeClockScope clock;
    int fired = 0;
    // Held outside the block so that it can still be asked after its scope is destroyed.
    std::optional<ScreenScope::Guard> guard;
    {
        ScreenScope scope;
        guard = scope.guard();
        // The scope owns the timer handle, so the timer due at 100 ends with the scope and the
        // advance to 200 fires nothing.
        scope.keep(clock.clock.singleShot(100, [&] { ++fired; }));
        EXPECT_TRUE(guard->alive());
    }
    clock.clock.advance(200);
    EXPECT_FALSE(guard->alive());
    EXPECT_EQ(fired, 0);
}

TEST(FrameSchedulerTest, EndOfFrameRunsBeforePostFrameAndNewWorkWaitsForTheNextFrame) {
    FrameScheduler frames;
    int requests = 0;
    frames.setFrameRequester([&] { ++requests; });
    QStringList order;
    frames.afterNextFrame([&] {
        order << "after";
        // Registered while a frame's callbacks are running. If it joined that same pass, the first
        // frameDrawn would already give end, after, next frame.
        frames.afterNextFrame([&] { order << "next frame"; });
    });
    frames.endOfFrame([&] { order << "end"; });
    // Each registration asked for a frame, and the nested one has not happened yet.
    EXPECT_EQ(requests, 2);
    frames.frameDrawn();
    EXPECT_EQ(order, (QStringList{"end", "after"}));
    frames.frameDrawn();
    EXPECT_EQ(order, (QStringList{"end", "after", "next frame"}));
    EXPECT_FALSE(frames.hasPending());
}

}  // namespace
}  // namespace velm::app
