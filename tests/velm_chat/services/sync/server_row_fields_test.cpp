#include "velm_chat/services/sync/server_row_fields.h"

#include "velm_chat/services/inbound/incoming_row.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace velm::chat;
using incoming_row::Key;

// A server row's text columns and type read the same from the row and through its field
// reader, the reader also after rows of another layout moved its guesses.
TEST(ServerRowFields, TheFieldReaderAnswersAsTheRow) {
    struct Case {
        const char* what;
        QJsonObject row;
        QString createdAt;
        QString type;
    };
    const Case cases[] = {
        {"a text and its type", {{"created_at", "t1"}, {"type", "image"}, {"message_type", "text"}}, "t1", "image"},
        {"only the old type column", {{"id", "m"}, {"created_at", "t2"}, {"message_type", "voice"}}, "t2", "voice"},
        {"an empty type falls to the old one", {{"type", ""}, {"message_type", "sticker"}}, "", "sticker"},
        {"no type at all", {{"created_at", QJsonValue::Null}}, "", "text"},
        {"not texts", {{"created_at", 5}, {"type", true}, {"message_type", QJsonArray{"x"}}}, "", "text"},
        {"an empty object", QJsonObject(), "", "text"},
    };
    // Twice, so the second round reads with the guesses the other layouts left.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            const incoming_row::Fields columns(c.row);
            EXPECT_EQ(server_row_fields::text(c.row, QStringLiteral("created_at")), c.createdAt) << c.what;
            EXPECT_EQ(server_row_fields::text(columns, Key::createdAt), c.createdAt) << c.what;
            EXPECT_EQ(server_row_fields::type(c.row), c.type) << c.what;
            EXPECT_EQ(server_row_fields::type(columns), c.type) << c.what;
        }
    }
}
