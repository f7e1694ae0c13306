/*
 * Checks what a chat message sends to the server and how it reads the edit and forward fields of a
 * server row. The readers are lenient: a missing or unusable value falls back to false, zero or
 * nothing, and never fails the row. The tables below pin where that leniency ends. The last test
 * covers the result object of a send and its text form.
 */
#include "velm_chat/models/chat_message.h"
#include "velm_chat/models/message_result.h"

#include "core/ordered_json.h"
#include "tests/support/json_text.h"
#include "tests/support/temp_dir.h"


#include <gtest/gtest.h>

using namespace velm;
using chat::ChatMessage;
using chat::MessageResult;
using core::DateTime;

namespace {
QJsonObject row(const QByteArray& json) { return test::jsonObject(json); }
}  // namespace

TEST(ChatMessage, JsonHoldsTheFourSendFieldsInOrder) {
    ChatMessage m;
    m.id = "m1";
    m.conversationId = "c1";
    m.senderId = "u1";
    m.content = "hi \"there\"";
    m.messageType = chat::MessageType::voice;
    // Set, like the id, to show that neither reaches the JSON.
    m.isEdited = true;
    EXPECT_EQ(m.toJson().toJson(),
              R"({"conversation_id":"c1","sender_id":"u1","content":"hi \"there\"","message_type":"voice"})");
}

// Only true, the number 1 and the exact texts "true" and "1" count as set. Other capitals, a
// leading space or the number 2 do not.
TEST(ChatMessage, TolerantFlagsFromServerRows) {
    struct Case { const char* json; bool expected; };
    const Case cases[] = {
        {R"({"v":true})", true},   {R"({"v":1})", true},     {R"({"v":1.0})", true}, {R"({"v":"true"})", true},
        {R"({"v":"1"})", true},    {R"({"v":false})", false}, {R"({"v":0})", false}, {R"({"v":2})", false},
        {R"({"v":"yes"})", false}, {R"({"v":"TRUE"})", false}, {R"({"v":" 1"})", false},
        {R"({"v":null})", false},  {R"({"v":[true]})", false}, {"{}", false},
    };
    for (const auto& c : cases) {
        // The quotes are part of the search text so that only the key is renamed. "{}" holds no
        // key and passes through unchanged, which tests the absent field.
        QString edited = QString::fromUtf8(c.json).replace("\"v\"", "\"is_edited\"");
        QString forwarded = QString::fromUtf8(c.json).replace("\"v\"", "\"is_forwarded\"");
        EXPECT_EQ(ChatMessage::editMetadataFromServerMap(row(edited.toUtf8())).isEdited, c.expected) << c.json;
        EXPECT_EQ(ChatMessage::forwardMetadataFromServerMap(row(forwarded.toUtf8())).isForwarded, c.expected)
            << c.json;
    }
}

TEST(ChatMessage, EditedAtParsesIsoTextsOnly) {
    for (const char* tz : {"UTC", "Europe/Berlin"}) {
        // Must be in force before the cases are built, because DateTime::local reads the zone at
        // that moment.
        test::ScopedTimeZone zone(tz);
        const auto utc = DateTime::utc(2025, 3, 1, 10, 20, 30, 123);
        struct Case { const char* json; std::optional<DateTime> expected; };
        // A text without an offset is local time: 11:20:30 in July is 09:20:30 UTC in Berlin but
        // 11:20:30 in UTC. The number 1740824430123 is the same instant as `utc` in milliseconds,
        // yet it is refused because it is not a text.
        const Case cases[] = {
            {R"({"edited_at":"2025-03-01T10:20:30.123Z"})", utc},
            {R"({"edited_at":"2025-03-01T11:20:30.123+01:00"})", utc},
            {R"({"edited_at":"2025-07-01T11:20:30.123"})", DateTime::local(2025, 7, 1, 11, 20, 30, 123)},
            {R"({"edited_at":"yesterday"})", std::nullopt},
            {R"({"edited_at":""})", std::nullopt},
            {R"({"edited_at":1740824430123})", std::nullopt},
            {R"({"edited_at":null})", std::nullopt},
            {"{}", std::nullopt},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(ChatMessage::editMetadataFromServerMap(row(c.json)).editedAt, c.expected) << tz << c.json;
        }
    }
}

TEST(ChatMessage, ForwardCountAndForwardedFromFromServerRows) {
    struct Case { const char* json; int count; std::optional<QString> from; };
    // Counts are cut toward zero and held to the 32-bit range, so -2.9 gives -2 and 1e300 gives
    // 2147483647. A forwarded_from text is kept as it is, unless empty; any other value except
    // null is stored as compact JSON, with object keys sorted, so id comes before sender_name.
    const Case cases[] = {
        {R"({"forward_count":3})", 3, std::nullopt},
        {R"({"forward_count":2.9})", 2, std::nullopt},
        {R"({"forward_count":-2.9})", -2, std::nullopt},
        {R"({"forward_count":1e300})", 2147483647, std::nullopt},
        {R"({"forward_count":"3"})", 0, std::nullopt},
        {R"({"forward_count":null})", 0, std::nullopt},
        {"{}", 0, std::nullopt},
        {R"({"forwarded_from":"{\"chat\":\"c9\"}"})", 0, QString(R"({"chat":"c9"})")},
        {R"({"forwarded_from":"Alice"})", 0, QString("Alice")},
        {R"({"forwarded_from":""})", 0, std::nullopt},
        {R"({"forwarded_from":null})", 0, std::nullopt},
        {R"({"forwarded_from":{"sender_name":"Ann","id":7}})", 0, QString(R"({"id":7,"sender_name":"Ann"})")},
        {R"({"forwarded_from":{}})", 0, QString("{}")},
        {R"({"forwarded_from":42})", 0, QString("42")},
        {R"({"forwarded_from":true})", 0, QString("true")},
    };
    for (const auto& c : cases) {
        const auto f = ChatMessage::forwardMetadataFromServerMap(row(c.json));
        EXPECT_EQ(f.forwardCount, c.count) << c.json;
        EXPECT_EQ(f.forwardedFrom, c.from) << c.json;
    }
}

TEST(MessageResult, FactoriesAndTextForm) {
    struct Case { MessageResult result; bool success; const char* text; };
    MessageResult withId = MessageResult::succeeded("c1");
    // The success factory takes only the conversation, so the message id is filled in afterwards.
    withId.messageId = "m1";
    // A default-built result counts as a failure without an error, and missing values print as
    // null.
    const Case cases[] = {
        {MessageResult::succeeded("c1"), true, "MessageResult.success(messageId: null, conversationId: c1)"},
        {withId, true, "MessageResult.success(messageId: m1, conversationId: c1)"},
        {MessageResult::failure("offline"), false, "MessageResult.failure(error: offline)"},
        {MessageResult{}, false, "MessageResult.failure(error: null)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result.success, c.success);
        EXPECT_EQ(c.result.toString(), c.text);
    }
    EXPECT_FALSE(MessageResult::succeeded("c1").messageId);
    EXPECT_FALSE(MessageResult::succeeded("c1").error);
    EXPECT_FALSE(MessageResult::failure("x").conversationId);
}
