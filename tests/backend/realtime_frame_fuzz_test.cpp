// Bounded mutation fuzzing of the readers that take realtime clients' bytes: channel
// messages of both protocol versions, binary broadcasts, row filters and the connection head that picks the websocket upgrade. Run
// under the sanitizers, a memory fault fails the run; the checks below catch readers
// that accept what they later cannot write back.
#include "backend/devserver/change_filter.h"
#include "backend/devserver/phoenix_message.h"
#include "backend/devserver/realtime_upgrade.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <random>

using namespace velm::devserver;

namespace {

// Rounds per test. The generators start from constants, so a failing round comes back on the next
// run of the same build.
constexpr int kRounds = 20000;

// Returns a damaged copy of the input after one to four random edits: a token or a slice of its
// own bytes put in, up to 8 bytes removed, or one byte overwritten. Later edits work on the result
// of earlier ones.
QByteArray mutate(QByteArray input, std::mt19937& rng) {
    // Some pieces reach past plain syntax errors: the two backslash escapes stay as text for the
    // JSON reader to decode, 1e999 is too large for a double, and the bytes ff and c3 alone are
    // not valid UTF-8.
    static const QByteArray kTokens[] = {"{", "}", "[", "]", "\"", ":", ",", "null", "\\u0000", "\\ud800", "1e999",
                                         "\r\n", "\r\n\r\n", "\xff", "\xc3", "realtime:", "phx_join", "Upgrade: websocket"};
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        // This may equal the size, which is a valid place to insert. The remove and overwrite
        // branches reduce it modulo the size, and their empty check keeps that from dividing by
        // zero.
        const int at = input.isEmpty() ? 0 : int(rng() % uint32_t(input.size() + 1));
        switch (rng() % 4) {
        case 0: input.insert(at, kTokens[rng() % std::size(kTokens)]); break;
        case 1: if (!input.isEmpty()) input.remove(at % input.size(), 1 + int(rng() % 8)); break;
        case 2: if (!input.isEmpty()) input[at % input.size()] = char(rng() % 256); break;
        default: input.insert(at, input.mid(int(rng() % uint32_t(input.size() + 1)), int(rng() % 64))); break;
        }
    }
    // At most 65536 bytes are handed on; shorter input passes unchanged.
    return input.left(1 << 16);
}

}  // namespace

TEST(RealtimeFrameFuzz, ChannelMessagesParseOrRefuseAndRoundTrip) {
    const QList<QByteArray> seeds{
        R"({"topic":"realtime:a","event":"phx_join","payload":{"config":{"postgres_changes":[{"event":"*","schema":"public","table":"t","filter":"id=eq.1"}]},"access_token":"x"},"ref":"1","join_ref":"1"})",
        R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":7})",
        R"({"topic":"realtime:b","event":"broadcast","payload":{"type":"broadcast","event":"e","payload":{"a":[1,2,{"b":null}]}},"ref":null})",
        R"({"topic":"realtime:c","event":"access_token","payload":{"access_token":"t"},"ref":"9","join_ref":"3"})",
    };
    std::mt19937 rng(2112);
    for (int i = 0; i < kRounds; ++i) {
        const QByteArray input = mutate(seeds[i % seeds.size()], rng);
        QString error;
        const auto message = parsePhoenixMessage(input, &error);
        if (!message) {
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        EXPECT_FALSE(message->topic.isEmpty());
        EXPECT_LE(message->topic.size(), kMaxPhoenixNameLength);
        // What was accepted is written out and read again. The parsed fields are compared and not
        // the text, since key order and spacing may differ from the input.
        const auto again = parsePhoenixMessage(message->encode(), &error);
        ASSERT_TRUE(again) << input.toStdString();
        EXPECT_EQ(again->topic, message->topic);
        EXPECT_EQ(again->event, message->event);
        EXPECT_EQ(again->payload, message->payload);
        EXPECT_EQ(again->ref, message->ref);
    }
}

TEST(RealtimeFrameFuzz, ArrayMessagesOfTheSecondVersionParseOrRefuseAndRoundTrip) {
    // The positions are join ref, ref, topic, event and payload; the second seed has null for the
    // first.
    const QList<QByteArray> seeds{
        R"(["1","1","realtime:a","phx_join",{"config":{"broadcast":{"self":true}},"access_token":"x"}])",
        R"([null,"7","phoenix","heartbeat",{}])",
        R"(["3","9","realtime:c","access_token",{"access_token":"t"}])",
    };
    std::mt19937 rng(4242);
    for (int i = 0; i < kRounds; ++i) {
        const QByteArray input = mutate(seeds[i % seeds.size()], rng);
        QString error;
        const auto message = parsePhoenixArray(input, &error);
        if (!message) {
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        const auto again = parsePhoenixArray(message->encodeArray(), &error);
        ASSERT_TRUE(again) << input.toStdString();
        EXPECT_EQ(again->topic, message->topic);
        EXPECT_EQ(again->event, message->event);
        EXPECT_EQ(again->payload, message->payload);
        EXPECT_EQ(again->ref, message->ref);
        EXPECT_EQ(again->joinRef, message->joinRef);
    }
}

TEST(RealtimeFrameFuzz, BinaryBroadcastsParseOrRefuse) {
    // Builds a frame: the byte 3, five one-byte lengths, the encoding byte, then the parts in the
    // order of their lengths, and the payload, which has no length. The first seed gives 7 header
    // bytes, 16 bytes of parts and 7 of payload, 30 in all. No part may exceed 255 bytes.
    auto push = [](const QByteArray& joinRef, const QByteArray& ref, const QByteArray& topic, const QByteArray& event,
                   const QByteArray& meta, char encoding, const QByteArray& payload) {
        QByteArray f;
        f.append(char(3)).append(char(joinRef.size())).append(char(ref.size())).append(char(topic.size()))
            .append(char(event.size())).append(char(meta.size())).append(encoding);
        return f + joinRef + ref + topic + event + meta + payload;
    };
    // The seeds cover JSON with encoding 1 and raw bytes with 0. The explicit length 3 is needed
    // because the raw bytes begin with a zero, where a C string would end.
    const QList<QByteArray> seeds{push("1", "2", "realtime:a", "ping", "", 1, R"({"n":1})"),
                                  push("", "", "realtime:b", "file", R"({"k":"v"})", 0, QByteArray("\x00\x01\xff", 3))};
    for (const auto& seed : seeds) {
        QString error;
        // The undamaged seeds must parse, or the loop below could pass by refusing everything.
        ASSERT_TRUE(parseBinaryBroadcastPush(seed, &error)) << error.toStdString();
    }
    std::mt19937 rng(31337);
    for (int i = 0; i < kRounds; ++i) {
        const QByteArray input = mutate(seeds[i % seeds.size()], rng);
        QString error;
        const auto b = parseBinaryBroadcastPush(input, &error);
        if (!b) {
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        EXPECT_FALSE(b->topic.isEmpty());
        EXPECT_FALSE(b->event.isEmpty());
        // What the server sends on stays within the lengths one byte can state.
        const QByteArray out = encodeBinaryBroadcast(b->topic, b->event, b->payload, b->json);
        EXPECT_EQ(out[0], char(4));
        // The casts matter where char is signed: a length of 200 would read as -56. A name of 300
        // bytes would store its length as 44, and the sum would then miss the real size by 256.
        EXPECT_EQ(out.size(), 5 + quint8(out[1]) + quint8(out[2]) + b->payload.size());
    }
}

TEST(RealtimeFrameFuzz, RowFiltersParseOrRefuse) {
    const QList<QByteArray> seeds{"id=eq.5", "conversation_id=in.(a,b,c)", "amount=gte.10.5", "name=neq.x=y"};
    std::mt19937 rng(77);
    const QJsonObject row{{"id", 5}, {"conversation_id", "b"}, {"amount", 11}, {"name", "x"}};
    for (int i = 0; i < kRounds; ++i) {
        // Bytes that are not UTF-8 become replacement characters before the filter reader sees
        // them.
        const QString input = QString::fromUtf8(mutate(seeds[i % seeds.size()], rng));
        QString error;
        const auto filter = parseChangeFilter(input, &error);
        if (!filter) {
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        EXPECT_FALSE(filter->column.isEmpty());
        // A mutated filter has no known right answer, so the results are dropped and only a crash
        // counts. The empty row covers a column that is missing.
        filter->matches(row);
        filter->matches({});
    }
}

TEST(RealtimeFrameFuzz, ConnectionHeadsNeverCrashTheSplitter) {
    const QByteArray upgrade =
        "GET /realtime/v1/websocket?apikey=k&vsn=1.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // The unchanged head must count as an upgrade; otherwise the cases made from it by one
    // replacement would prove nothing.
    ASSERT_TRUE(isRealtimeUpgrade(upgrade));
    struct Case {
        const char* name;
        QByteArray head;
    };
    const QList<Case> notUpgrades{
        {"other path", QByteArray(upgrade).replace("/realtime/v1/websocket", "/rest/v1/websocket")},
        {"prefix of the path", QByteArray(upgrade).replace("/websocket?", "/websocketx?")},
        {"post", QByteArray(upgrade).replace("GET ", "POST ")},
        {"no upgrade header", QByteArray(upgrade).replace("Upgrade: websocket", "X-Up: websocket")},
        {"plain request", "GET /auth/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    for (const auto& c : notUpgrades) EXPECT_FALSE(isRealtimeUpgrade(c.head)) << c.name;
    std::mt19937 rng(9);
    // A mutated head may rightly go either way, so the answer is dropped.
    for (int i = 0; i < kRounds; ++i) isRealtimeUpgrade(mutate(upgrade, rng));
}
