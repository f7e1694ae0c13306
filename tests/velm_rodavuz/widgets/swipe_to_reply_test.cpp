// The swipe that starts a reply: only a rightward, mostly horizontal drag past the slop
// moves the row, at most 80 pixels; letting go past the trigger distance (40 for the
// user's own messages, 60 for others') asks for the reply; a waveform seek takes over.
#include "velm_rodavuz/widgets/swipe_to_reply.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <vector>

using velm::app::SwipeToReply;

namespace swipe_to_reply_test {

// A pointer position relative to the press point, not to the move before it.
struct Move {
    qreal x;
    qreal y;
};

TEST(SwipeToReplyTest, OnlyARightwardDragPastTheTriggerDistanceStartsAReply) {
    struct Case {
        const char* name;
        bool own;
        std::vector<Move> moves;
        qreal offset;  // before letting go
        bool replies;
    };
    // The offset follows the distance from the press, with the slop not subtracted: 8 stays within
    // it, then 30 gives an offset of 30 and not 22. That is under the 40 of an own message, so no
    // reply follows, while 45 is over it. At 200 the row stops at 80, still past the 60 for
    // another's message.
    const std::vector<Case> cases{
        {"50 px on another's message", false, {{50, 0}}, 50, false},
        {"50 px on an own message", true, {{50, 0}}, 50, true},
        {"70 px on another's message", false, {{70, 2}}, 70, true},
        {"200 px moves only 80", false, {{200, 0}}, 80, true},
        {"8 then 30 px starts on the second move", true, {{8, 0}, {30, 0}}, 30, false},
        {"8 then 45 px", true, {{8, 0}, {45, 0}}, 45, true},
        {"mostly vertical", false, {{40, 90}, {70, 140}}, 0, false},
        {"leftward", true, {{-60, 0}}, 0, false},
        {"within the slop", true, {{10, 0}}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SwipeToReply swipe;
        swipe.setOwnMessage(c.own);
        QSignalSpy replies(&swipe, &SwipeToReply::replyRequested);
        swipe.pointerDown(100, 100);
        for (const Move& m : c.moves) swipe.pointerMove(100 + m.x, 100 + m.y);
        // Has to be read before pointerUp, which puts the offset back to 0.
        EXPECT_DOUBLE_EQ(swipe.offset(), c.offset);
        swipe.pointerUp();
        EXPECT_EQ(replies.count(), c.replies ? 1 : 0);
        EXPECT_DOUBLE_EQ(swipe.offset(), 0) << "the row springs back";
        EXPECT_FALSE(swipe.dragging());
    }
}

TEST(SwipeToReplyTest, TheTriggerTicksOnEachOutwardCrossingAndACancelStartsNoReply) {
    SwipeToReply swipe;
    QSignalSpy ticks(&swipe, &SwipeToReply::thresholdCrossed);
    QSignalSpy replies(&swipe, &SwipeToReply::replyRequested);
    swipe.pointerDown(0, 0);
    // Not marked as an own message, so the trigger is at 60: 65 crosses it (first tick), 75 stays
    // beyond, 30 goes back without a tick, and 62 crosses again (second tick).
    for (qreal x : {20.0, 65.0, 75.0, 30.0, 62.0}) swipe.pointerMove(x, 0);
    EXPECT_EQ(ticks.count(), 2);
    EXPECT_TRUE(swipe.thresholdReached());
    swipe.pointerCancel();
    EXPECT_EQ(replies.count(), 0);
    EXPECT_DOUBLE_EQ(swipe.offset(), 0);
}

TEST(SwipeToReplyTest, AWaveformSeekOrADisabledRowNeverSwipes) {
    SwipeToReply swipe;
    swipe.setOwnMessage(true);
    QSignalSpy replies(&swipe, &SwipeToReply::replyRequested);
    swipe.pointerDown(0, 0);
    swipe.pointerMove(30, 0);
    ASSERT_DOUBLE_EQ(swipe.offset(), 30);
    // The flag is static and so shared by all rows. It has to be cleared again below, or swipes in
    // later tests would be blocked too.
    SwipeToReply::setVoiceWaveformDragging(true);
    swipe.pointerMove(60, 0);
    EXPECT_DOUBLE_EQ(swipe.offset(), 0) << "the moved row springs back";
    SwipeToReply::setVoiceWaveformDragging(false);
    // 70 is past the 40 an own message needs, so only the abandoned gesture can explain that no
    // reply comes.
    swipe.pointerMove(70, 0);
    swipe.pointerUp();
    EXPECT_EQ(replies.count(), 0) << "that gesture can no longer become a swipe";

    swipe.setEnabled(false);
    swipe.pointerDown(0, 0);
    // The same distance would start a reply on an enabled row.
    swipe.pointerMove(70, 0);
    swipe.pointerUp();
    EXPECT_DOUBLE_EQ(swipe.offset(), 0);
    EXPECT_EQ(replies.count(), 0);
}

}  // namespace swipe_to_reply_test
