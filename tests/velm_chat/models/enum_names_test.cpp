/*
 * Pins the text names of the chat enums, which are looked up in both directions through one names
 * table per enum. A shared template walks the values of a table, reads each name back and then
 * compares the whole list. The remaining cases cover names that no table holds, which are refused
 * by the tables but turned into text by messageTypeFromString.
 */
#include "velm_chat/models/chat_selection.h"
#include "velm_chat/models/clear_filter.h"
#include "velm_chat/models/download_status.h"
#include "velm_chat/models/message_type.h"

#include <gtest/gtest.h>

using namespace velm::chat;

namespace {
// Every value's name reads back as that value and its text form is "Type." + name.
template <typename E>
void expectRoundTrips(const EnumNames<E>& names, const QString& typeName, const QStringList& expected) {
    QStringList seen;
    for (E value : names.values()) {
        seen << names.name(value);
        EXPECT_EQ(names.fromName(names.name(value)), value);
        EXPECT_EQ(names.toString(value), typeName + "." + names.name(value));
    }
    // Comparing the full list catches a value that was added, dropped or moved, which the round
    // trip in the loop alone would not notice.
    EXPECT_EQ(seen, expected);
}
}  // namespace

TEST(EnumNames, ListValuesInDeclarationOrderAndReadTheirNamesBack) {
    expectRoundTrips(clearCategoryNames(), "ClearCategory", {"text", "documents", "media", "voice", "links"});
    expectRoundTrips(chatSelectionModeNames(), "ChatSelectionMode", {"all", "only", "allExcept"});
    expectRoundTrips(messageTypeNames(), "MessageType",
                     {"text", "image", "audio", "voice", "video", "document", "location", "contact", "system",
                      "reaction", "gif", "sticker"});
    expectRoundTrips(downloadStatusNames(), "DownloadStatus",
                     {"pending", "downloading", "paused", "completed", "failed", "cancelled"});
}

TEST(EnumNames, RefuseUnknownNamesAndOtherCases) {
    // Matching is exact: case, a trailing space, a singular form and the prefixed form from
    // toString all fail.
    for (const char* text : {"", "Media", "media ", "MEDIA", "link", "ClearCategory.media"}) {
        EXPECT_FALSE(clearCategoryNames().fromName(text)) << text;
    }
    EXPECT_FALSE(chatSelectionModeNames().fromName("allexcept"));
    EXPECT_FALSE(downloadStatusNames().fromName("canceled"));
}

TEST(MessageTypeFromString, FallsBackToTextForAnyOtherName) {
    struct Case { const char* text; MessageType expected; };
    // The fallback hides misspellings: Image and a gif with a leading space both become text, with
    // no sign that the name was unknown.
    const Case cases[] = {
        {"image", MessageType::image}, {"sticker", MessageType::sticker}, {"system", MessageType::system},
        {"Image", MessageType::text},  {"photo", MessageType::text},      {"", MessageType::text},
        {" gif", MessageType::text},
    };
    for (const auto& c : cases) EXPECT_EQ(messageTypeFromString(c.text), c.expected) << c.text;
}
