#include "velm_chat/services/inbound/incoming_row.h"

#include "tests/support/json_text.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <stdexcept>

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

}  // namespace

// The fields answer for every key exactly what a lookup of the row answers.
TEST(IncomingRowFields, AnswerAsTheLookupsOfTheRow) {
    struct Case {
        const char* name;
        QJsonObject row;
        qsizetype keys;  // as parsed, so a typo in a text cannot empty its row
    };
    const Case cases[] = {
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
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.row.size(), c.keys) << c.name;
        const incoming_row::Fields fields(c.row);
        for (size_t k = 0; k < incoming_row::kKeyCount; ++k) {
            const Key key = Key(k);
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
        EXPECT_EQ(fields.wireType(), incoming_row::wireType(c.row)) << c.name;
        EXPECT_EQ(fields.mediaLocation(), incoming_row::mediaLocation(c.row)) << c.name;
    }
}
