/*
 * Fixes the wording and the stored form of a call's record by running the call_record_text
 * functions on set inputs and comparing their results exactly. A length in seconds becomes clock
 * text, a side with a status becomes a preview sentence, two times become whole seconds, and the
 * ids become a JSON string. The checks share no state, so their order does not matter.
 */
#include "velm_chat/services/call/call_record_text.h"

#include <gtest/gtest.h>

using namespace velm::chat;

namespace {

TEST(CallRecordText, DurationsPreviewsAndTheRecordsContent) {
    const std::pair<qint64, const char*> durations[] = {{0, "0:00"}, {7, "0:07"}, {65, "1:05"}, {750, "12:30"},
                                                        {3600, "1:00:00"}, {3723, "1:02:03"}};
    // Minutes get a leading zero once there are hours: 65 s gives "1:05", while 3723 s is 1 h, 2
    // min and 3 s and gives "1:02:03".
    for (const auto& [secs, text] : durations) EXPECT_EQ(call_record_text::formatDuration(secs), text) << secs;

    struct Preview {
        bool outgoing;
        std::optional<qint64> secs;
        const char* status;
        const char* text;
    };
    // One status can read differently on the two sides: "cancelled" is a cancelled call to the
    // caller and a missed one to the callee. A length of 0 and no length at all both leave the
    // duration out.
    const Preview previews[] = {
        {true, 65, "ended", "Outgoing voice call · 1:05"}, {false, 3723, "ended", "Incoming voice call · 1:02:03"},
        {true, 0, "ended", "Outgoing voice call"},        {false, std::nullopt, "ended", "Incoming voice call"},
        {true, {}, "missed", "No answer"},                {false, {}, "missed", "Missed voice call"},
        {true, {}, "declined", "Voice call declined"},    {false, {}, "declined", "Declined voice call"},
        {true, {}, "cancelled", "Voice call cancelled"},  {false, {}, "cancelled", "Missed voice call"},
        {true, {}, "busy", "Busy"},                       {false, {}, "busy", "Missed voice call"},
        {true, {}, "failed", "Voice call failed"},        {false, {}, "failed", "Voice call failed"},
    };
    for (const auto& p : previews) {
        EXPECT_EQ(call_record_text::previewText(p.outgoing, p.secs, p.status), QString::fromUtf8(p.text)) << p.text;
    }

    const QDateTime connected = QDateTime::fromString("2026-01-01T10:00:00.000Z", Qt::ISODateWithMs);
    // 65,900 ms counts as 65: the fraction is cut, not rounded up to 66.
    EXPECT_EQ(call_record_text::durationSeconds(connected, connected.addMSecs(65900)), 65);
    // Qt parses "garbage" to an invalid QDateTime, which still fills the optional, so validity has
    // to be checked apart from presence.
    EXPECT_EQ(call_record_text::durationSeconds(connected, QDateTime::fromString("garbage", Qt::ISODate)), std::nullopt);
    EXPECT_EQ(call_record_text::durationSeconds(std::nullopt, connected), std::nullopt);

    // Compared as text, so the order of the keys counts too. Without a duration the key is absent,
    // not null or 0.
    EXPECT_EQ(call_record_text::content("ended", "a", "b", "c1", 65),
              R"({"k":"call","kind":"audio","status":"ended","caller_id":"a","callee_id":"b","call_id":"c1","duration_secs":65})");
    EXPECT_EQ(call_record_text::content("missed", "a", "b", "c1", std::nullopt),
              R"({"k":"call","kind":"audio","status":"missed","caller_id":"a","callee_id":"b","call_id":"c1"})");

    // No status yet counts as live.
    EXPECT_TRUE(call_record_text::isLiveCallStatus(std::nullopt));
    EXPECT_TRUE(call_record_text::isLiveCallStatus(QString("connecting")));
    EXPECT_FALSE(call_record_text::isLiveCallStatus(QString("busy")));
    for (const char* s : {"ended", "missed", "declined", "cancelled", "failed", "busy"}) {
        EXPECT_TRUE(call_record_text::isTerminalCallStatus(s)) << s;
    }
    EXPECT_FALSE(call_record_text::isTerminalCallStatus("connected"));
}

}  // namespace
