#include "velm_chat/services/inbound/incoming_row.h"

#include "tests/support/json_text.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QStringList>

#include <stdexcept>
#include <vector>

using namespace velm;
namespace incoming_row = chat::incoming_row;
using incoming_row::Key;

namespace {

// What a reader answers for one key, with a throw as its own answer.
template <typename Read>
QString answerOf(Read read) {
    try {
        const auto answer = read();
        if (!answer) return QStringLiteral("none");
        if constexpr (std::is_same_v<std::decay_t<decltype(*answer)>, QString>) {
            return QStringLiteral("text:") + *answer;
        } else {
            return QStringLiteral("integer:") + QString::number(*answer);
        }
    } catch (const std::exception& e) {
        return QStringLiteral("throws:") + QString::fromUtf8(e.what());
    }
}

// Every key, with a value of its own, among keys ingest does not read.
QJsonObject wideRow() {
    QJsonObject row;
    for (size_t k = 0; k < incoming_row::kKeyCount; ++k) {
        const QString name = incoming_row::keyName(Key(k));
        row.insert(name, k % 2 ? QJsonValue(name + QStringLiteral("-value")) : QJsonValue(qint64(k) * 1000 + 7));
        row.insert(name + QStringLiteral("_extra"), QStringLiteral("not read"));
        row.insert(QStringLiteral("x") + name, true);
    }
    return row;
}

// The columns realtime delivers for a text, and the ones sync adds: rows of two layouts
// whose common keys stand at other indices.
QJsonObject realtimeRow() {
    return test::jsonObject(R"({"id":"m1","sender_id":"u2","conversation_id":"c1","content":"","is_encrypted":true,
        "encrypted_content":"abc","encryption_metadata":{"iv":"x"},"message_type":"text",
        "created_at":"2026-01-01T00:00:00Z","status":"sent","reactions":{},"media_url":null,"type":null,
        "reply_to_message_id":null,"is_edited":false,"forward_count":0,"encryption_epoch":null})");
}

QJsonObject syncRow() {
    QJsonObject row = realtimeRow();
    for (const char* column : {"auth_tag", "authTag", "delivered_at", "edited_at", "encrypted_reply_preview", "iv",
                               "media_duration", "media_size", "read_at", "recipient_id", "status_order"}) {
        row.insert(QLatin1String(column), QJsonValue::Null);
    }
    row.insert(QStringLiteral("id"), QStringLiteral("m2"));
    return row;
}

// A row with one key renamed, its value kept.
QJsonObject renamed(QJsonObject row, const QString& from, const QString& to) {
    const QJsonValue value = row.take(from);
    row.insert(to, value);
    return row;
}

// The row's keys inserted last to first: the object it makes is laid out alike.
QJsonObject reinserted(const QJsonObject& row) {
    QJsonObject again;
    const QStringList keys = row.keys();
    for (auto key = keys.crbegin(); key != keys.crend(); ++key) again.insert(*key, row.value(*key));
    return again;
}

struct RowCase {
    const char* name;
    QJsonObject row;
    qsizetype keys;  // as parsed, so a typo in a text cannot empty its row
};

// Rows read one after another on one thread, so each is read right after rows of other
// layouts: fewer keys, more keys, and rows of the same size whose keys differ.
std::vector<RowCase> rowCases() {
    const QJsonObject sync = syncRow();
    QJsonObject twice = sync;
    twice.insert(QStringLiteral("sender_id"), QStringLiteral("first"));
    twice.insert(QStringLiteral("sender_id"), QJsonValue::Null);
    QJsonObject otherKinds = sync;
    otherKinds.insert(QStringLiteral("id"), 12);
    otherKinds.insert(QStringLiteral("content"), QJsonValue::Null);
    otherKinds.insert(QStringLiteral("media_url"), QStringLiteral("https://backend.test/a"));
    return {
        {"empty", {}, 0},
        {"a plain text",
         test::jsonObject(R"({"id":"m1","sender_id":"u2","conversation_id":"c1","content":"","is_encrypted":true,
            "encrypted_content":"abc","encryption_metadata":{"iv":"x"},"message_type":"text",
            "created_at":"2026-01-01T00:00:00Z","status":"sent","reactions":null,"media_url":null,
            "reply_to_message_id":null,"is_edited":false,"forward_count":0,"encryption_epoch":null})"),
         16},
        {"nulls", test::jsonObject(R"({"id":null,"type":null,"message_type":null,"media_url":null,"media_path":null,
            "content":null,"media_size":null,"is_announcement":null})"),
         8},
        {"wrong kinds", test::jsonObject(R"({"id":7,"sender_id":true,"content":{"a":1},"type":3,"message_type":"voice",
            "media_url":5,"media_path":"p/q","media_size":"12","encryption_epoch":2.9,"media_duration":-3,
            "conversation_id":[1],"created_at":false})"),
         12},
        {"keys that only look known", test::jsonObject(R"({"Type":"image","type ":"video"," id":"a","ID":"b",
            "media":"m","media_urls":"u","mediaUrl":"v","typé":"w","sender_id2":"s","":"empty",
            "a_key_longer_than_any_known_one":"x","iv":"kept","authTag":"camel","auth_tag":"snake"})"),
         14},
        {"a key given twice", test::jsonObject(R"({"id":"first","type":"image","id":"second","type":null})"), 2},
        {"a wide row", wideRow(), qsizetype(3 * incoming_row::kKeyCount)},
        {"the wide row inserted last key first", reinserted(wideRow()), qsizetype(3 * incoming_row::kKeyCount)},
        {"an empty row after a wide one", {}, 0},
        {"a realtime row", realtimeRow(), 17},
        {"a sync row", sync, 28},
        {"a realtime row after a sync row", realtimeRow(), 17},
        {"a sync row after a realtime row", sync, 28},
        {"a sync row with a key inserted twice", twice, 28},
        {"a sync row with values of other kinds", otherKinds, 28},
        // Same size, each with one key replaced by one at its index that is not it.
        {"a sync row whose \"id\" is \"ie\"", renamed(sync, QStringLiteral("id"), QStringLiteral("ie")), 28},
        {"a sync row whose \"type\" is \"typé\"", renamed(sync, QStringLiteral("type"), QStringLiteral("typé")), 28},
        {"a sync row whose \"sender_id\" is \"sender_ie\"",
         renamed(sync, QStringLiteral("sender_id"), QStringLiteral("sender_ie")), 28},
        {"a sync row whose \"content\" is \"contenu\"",
         renamed(sync, QStringLiteral("content"), QStringLiteral("contenu")), 28},
        {"a sync row again", sync, 28},
        {"a sync row with its first keys gone",
         [&] {
             QJsonObject fewer = sync;
             fewer.remove(QStringLiteral("authTag"));
             fewer.remove(QStringLiteral("auth_tag"));
             return fewer;
         }(),
         26},
        {"a sync row with keys before all others", [&] {
             QJsonObject more = sync;
             more.insert(QStringLiteral("AAA"), 1);
             more.insert(QStringLiteral("Id"), QStringLiteral("not id"));
             return more;
         }(),
         30},
        {"a realtime row with non-ASCII keys",
         [] {
             QJsonObject row = realtimeRow();
             row.insert(QStringLiteral("àb"), 1);
             row.insert(QStringLiteral("Ωmega"), 2);
             row.insert(QStringLiteral("ß"), 3);
             return row;
         }(),
         20},
    };
}

// Each way to read one key agrees with the plain lookups of the row.
void expectAnswersOf(const incoming_row::Fields& fields, const RowCase& c, Key key) {
    const QString name = incoming_row::keyName(key);
    const QJsonValue looked = c.row.value(name);
    EXPECT_EQ(fields.value(key).type(), looked.type()) << c.name << " " << name.toStdString();
    EXPECT_EQ(fields.value(key), looked) << c.name << " " << name.toStdString();
    EXPECT_EQ(answerOf([&] { return fields.text(key); }), answerOf([&] { return incoming_row::text(c.row, name); }))
        << c.name << " " << name.toStdString();
    EXPECT_EQ(answerOf([&] { return fields.integer(key); }),
              answerOf([&] { return incoming_row::integer(c.row, name); }))
        << c.name << " " << name.toStdString();
}

}  // namespace

// The fields answer for every key exactly what a lookup of the row answers.
TEST(IncomingRowFields, AnswerAsTheLookupsOfTheRow) {
    const std::vector<RowCase> cases = rowCases();
    for (const auto& c : cases) {
        ASSERT_EQ(c.row.size(), c.keys) << c.name;
        const incoming_row::Fields fields(c.row);
        for (size_t k = 0; k < incoming_row::kKeyCount; ++k) expectAnswersOf(fields, c, Key(k));
        EXPECT_EQ(fields.wireType(), incoming_row::wireType(c.row)) << c.name;
        EXPECT_EQ(fields.mediaLocation(), incoming_row::mediaLocation(c.row)) << c.name;
    }
}

// Ingests of rows of other layouts interleave on one thread: each row's fields still answer
// for their own row when the rows are read key by key in turn.
TEST(IncomingRowFields, AnswerForTheirOwnRowWhenReadInTurnWithOthers) {
    const std::vector<RowCase> cases = rowCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const RowCase& a = cases[i];
        const RowCase& b = cases[(i + 1) % cases.size()];
        const incoming_row::Fields first(a.row);
        const incoming_row::Fields second(b.row);
        for (size_t k = 0; k < incoming_row::kKeyCount; ++k) {
            expectAnswersOf(first, a, Key(k));
            expectAnswersOf(second, b, Key(incoming_row::kKeyCount - 1 - k));
        }
    }
}
