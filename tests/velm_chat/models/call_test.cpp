/*
 * Fixes the wire form of call signals and the value semantics of the call model. Signals are
 * turned into JSON and parsed back, then handwritten objects show which gaps are filled with
 * defaults, which give a null pointer and which throw. Further tests cover the redacted text of a
 * signal and the copying and debug texts of Call and its companions. The exact JSON and texts
 * matter, since a changed key or default would show up here first.
 */
#include "velm_chat/models/call.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm::chat;

namespace {

// Handed to every parse() as the time of receipt, so a tsMs equal to it shows that the fallback
// was used.
constexpr qint64 kNow = 1'700'000'000'000;

// Malformed text yields an empty object and no error, so a typo in a literal below looks like a
// signal without any fields.
QJsonObject obj(const char* text) { return QJsonDocument::fromJson(text).object(); }

CallSignalPtr parse(const char* text) { return CallSignal::fromJson(obj(text), kNow); }

TEST(CallSignalWire, EachKindSurvivesItsWireForm) {
    const std::vector<CallSignalPtr> signals{
        std::make_shared<CallInviteSignal>("c1", "a", "b", "Ann", std::nullopt, "conv", 123),
        std::make_shared<CallInviteSignal>("c1", "a", "b", "", QString("https://x/a.png"), "conv", 5),
        std::make_shared<CallRingingSignal>("c1"),
        std::make_shared<CallOfferSignal>("c1", "v=0", true),
        std::make_shared<CallAnswerSignal>("c1", "v=0 answer"),
        std::make_shared<CallIceSignal>("c1", "candidate:1 1 udp 1 10.0.0.2 5000 typ host", QString("0"), 0),
        std::make_shared<CallRejectSignal>("c1", "missed"),
        std::make_shared<CallHangupSignal>("c1", "caller_hangup"),
        std::make_shared<CallBusySignal>("c1"),
        std::make_shared<CallCancelSignal>("c1", "timeout"),
        std::make_shared<CallHandledElsewhereSignal>("c1", "dev-1", "declined"),
        std::make_shared<CallRestartNeededSignal>("c1"),
    };
    for (const auto& s : signals) {
        SCOPED_TRACE(s->signalType().toStdString());
        const QJsonObject wire = s->toJson();
        EXPECT_EQ(wire["signalType"], s->signalType());
        // The receipt time is 0 here, so an invite that lost its tsMs on the wire would come back
        // with 0 instead of 123 or 5 and fail the comparison.
        const auto again = CallSignal::fromJson(wire, 0);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->toJson(), wire);
    }
    EXPECT_EQ(signals[0]->toJson(),
              obj(R"({"signalType":"call:invite","callId":"c1","callerId":"a","calleeId":"b","callerDisplayName":"Ann",
                      "conversationId":"conv","kind":"audio","tsMs":123})"));
    // Index 3 is the offer, so new signals belong after it in the list. isRebuild is written only
    // when true, as the next check shows by its absence.
    EXPECT_EQ(signals[3]->toJson(), obj(R"({"signalType":"call:offer","callId":"c1","sdp":"v=0","sdpType":"offer","isRebuild":true})"));
    EXPECT_EQ(CallOfferSignal("c1", "v=0").toJson(), obj(R"({"signalType":"call:offer","callId":"c1","sdp":"v=0","sdpType":"offer"})"));
    EXPECT_EQ(CallIceSignal("c1", "x", std::nullopt, std::nullopt).toJson(),
              obj(R"({"signalType":"call:ice","callId":"c1","candidate":"x"})"));
}

// There are two kinds of refusal. A missing or unusable field, or an unknown type, gives a null
// pointer, while a signal type or call id that is present but not a text throws. A null call id
// counts as missing and so does not throw.
TEST(CallSignalWire, ReceivedObjectsTakeTheDefaultsOrAreRefused) {
    // Parses to null.
    for (const char* text : {
             R"({"signalType":"call:ringing"})",
             R"({"signalType":"call:ringing","callId":null})",
             R"({"signalType":"Call:Invite","callId":"c","callerId":"a","calleeId":"b","conversationId":"v"})",
             R"({"signalType":"call:invite","callId":"c","callerId":7,"calleeId":"b","conversationId":"v"})",
             R"({"signalType":"call:invite","callId":"c","calleeId":"b","conversationId":"v"})",
             R"({"signalType":"call:invite","callId":"c","callerId":"a","calleeId":"b","conversationId":"v","tsMs":"1"})",
             R"({"signalType":"call:invite","callId":"c","callerId":"a","calleeId":"b","conversationId":"v","tsMs":1e300})",
             R"({"signalType":"call:offer","callId":"c"})",
             R"({"signalType":"call:ice","callId":"c","candidate":"x","sdpMLineIndex":"0"})",
             R"({"signalType":"call:ice","callId":"c","candidate":"x","sdpMLineIndex":1e12})",
             R"({"signalType":"call:hangup","callId":"c","reason":3})",
             R"({"type":"call:nonsense","callId":"c"})",
         }) {
        SCOPED_TRACE(text);
        // Numbers too large for their field, such as a tsMs of 1e300 or a line index of 1e12, are
        // refused and not clamped.
        EXPECT_EQ(parse(text), nullptr);
    }
    // The type and the call id must be texts whenever they are there.
    for (const char* text : {R"({"signalType":"call:ringing","callId":5})", R"({"signalType":1,"callId":"c"})",
                             R"({"type":[],"callId":"c"})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse(text), CallSignalTypeError);
    }

    // The kind may also arrive under the key "type", yet it is read back through signalType() as
    // usual.
    const auto ringing = parse(R"({"type":"call:ringing","callId":"c"})");
    ASSERT_TRUE(ringing);
    EXPECT_EQ(ringing->signalType(), "call:ringing");

    // The cast gives null both for a refused signal and for one of another kind, so the assertion
    // has to come before any field is read.
    auto invite = std::dynamic_pointer_cast<const CallInviteSignal>(
        parse(R"({"signalType":"call:invite","callId":"c","callerId":"a","calleeId":"b","conversationId":"v","tsMs":12.9})"));
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->callerDisplayName, "");
    EXPECT_EQ(invite->callerAvatarUrl, std::nullopt);
    // A fraction is cut off, so 12.9 becomes 12; a number sent as text was refused above.
    EXPECT_EQ(invite->tsMs, 12);
    invite = std::dynamic_pointer_cast<const CallInviteSignal>(
        parse(R"({"signalType":"call:invite","callId":"c","callerId":"a","calleeId":"b","conversationId":"v"})"));
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->tsMs, kNow);

    const auto ice = std::dynamic_pointer_cast<const CallIceSignal>(
        parse(R"({"signalType":"call:ice","callId":"c","candidate":"x","sdpMLineIndex":0})"));
    ASSERT_TRUE(ice);
    // Index 0 is a real value and must not be mistaken for an absent one.
    EXPECT_EQ(ice->sdpMLineIndex, 0);
    EXPECT_FALSE(ice->toJson().contains("sdpMid"));

    const auto offer = std::dynamic_pointer_cast<const CallOfferSignal>(
        parse(R"({"signalType":"call:offer","callId":"c","sdp":"v=0","isRebuild":"true"})"));
    ASSERT_TRUE(offer);
    // A flag sent as the text "true" is not taken as true, but it does not make the offer invalid
    // either.
    EXPECT_FALSE(offer->isRebuild);

    struct Reason {
        const char* text;
        const char* reason;
    };
    // Each kind has its own default reason, so a hangup without one reads "hangup" and a reject
    // "declined". The last entry shows that a given reason wins over the default.
    for (const auto& c : {Reason{R"({"signalType":"call:hangup","callId":"c"})", "hangup"},
                          Reason{R"({"signalType":"call:reject","callId":"c"})", "declined"},
                          Reason{R"({"signalType":"call:busy","callId":"c"})", "busy"},
                          Reason{R"({"signalType":"call:cancel","callId":"c","reason":"timeout"})", "timeout"}}) {
        const auto s = std::dynamic_pointer_cast<const CallReasonSignal>(parse(c.text));
        ASSERT_TRUE(s) << c.text;
        EXPECT_EQ(s->reason, c.reason);
    }
    const auto handled =
        std::dynamic_pointer_cast<const CallHandledElsewhereSignal>(parse(R"({"signalType":"call:handled","callId":"c"})"));
    ASSERT_TRUE(handled);
    EXPECT_EQ(handled->action, "answered");
    EXPECT_EQ(handled->byDeviceId, "");
}

// The sensitive texts sit at the top level, in a nested object and in a list under the key
// sdpOffer, so a redaction limited to the outer "sdp" key would fail.
TEST(CallSignalWire, RedactedTextHidesDescriptionsAndCandidatesAtAnyDepth) {
    const QString text = redactedSignalText(obj(R"({"signalType":"call:offer","callId":"c",
        "sdp":"v=0\r\na=ice-pwd:secretpassword","nested":{"candidate":"candidate:1 1 udp 1 192.168.1.7 5000 typ host"},
        "list":[{"sdpOffer":"a=ice-pwd:x"}]})"));
    EXPECT_FALSE(text.contains("secretpassword"));
    EXPECT_FALSE(text.contains("192.168.1.7"));
    EXPECT_FALSE(text.contains("ice-pwd"));
    EXPECT_TRUE(text.contains("call:offer"));
    // The escapes \r and \n count as one character each: 5 for the first line with its break, 10
    // for "a=ice-pwd:" and 14 for the password make 29.
    EXPECT_TRUE(text.contains("<redacted 29 chars>")) << text.toStdString();
}

// In copyWith a field left out, or an outer nullopt, keeps the old value. Clearing a nullable
// field takes an optional that holds an empty optional.
TEST(CallModel, CopiesChangeOnlyWhatIsGivenAndTextsNameTheValues) {
    Call call{.id = "c1", .conversationId = "v", .peerId = "p", .peerName = "Ann", .direction = CallDirection::incoming,
              .startedAt = QDateTime::fromMSecsSinceEpoch(kNow)};
    EXPECT_EQ(call.copyWith({}), call);
    const Call ended = call.copyWith({.state = CallState::ended, .endReason = CallEndReason::iceFailed,
                                      .endedAt = QDateTime::fromMSecsSinceEpoch(kNow + 1)});
    EXPECT_EQ(ended.state, CallState::ended);
    EXPECT_EQ(ended.copyWith({.state = std::nullopt}).state, CallState::ended);
    // The typed empty optional is what clears the reason. A bare std::nullopt would leave the
    // outer optional empty and keep iceFailed, as it keeps the state one line above.
    EXPECT_EQ(ended.copyWith({.endReason = std::optional<CallEndReason>()}).endReason, std::nullopt);
    EXPECT_EQ(ended.debugText(), "Call(id=c1, dir=CallDirection.incoming, state=CallState.ended, peer=Ann, "
                                 "end=CallEndReason.iceFailed)");
    EXPECT_EQ(CallException(CallEndReason::busy, "Call already being placed.").debugText(),
              "CallException(CallEndReason.busy): Call already being placed.");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((CallKitEvent{CallKitEventType::toggleMute, std::nullopt, std::nullopt}.debugText()),
              "CallKitEvent(CallKitEventType.toggleMute, callId=null)");

    // A sample, not the full set: busy, used above, is not in it.
    const std::pair<CallEndReason, const char*> wire[] = {
        {CallEndReason::callerHangup, "caller_hangup"}, {CallEndReason::iceFailed, "ice_failed"},
        {CallEndReason::permissionDenied, "permission_denied"},
        {CallEndReason::appKilledDuringCall, "app_killed_during_call"}, {CallEndReason::unknown, "unknown"}};
    for (const auto& [reason, name] : wire) EXPECT_EQ(callEndReasonWireName(reason), name);
}

}  // namespace
