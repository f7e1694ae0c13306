/*
 * Pins down how an account's ownership and a download's epoch are stored in, and read back from, a
 * transfer task's metadata text. The first test feeds handwritten texts to the two readers; the
 * other two encode metadata and pass the result through those readers again. Downloads keep the
 * owner under "owner" in a versioned object, uploads under "_owner" among the caller's own fields.
 * Unreadable metadata gives no owner and an unknown epoch instead of an error.
 */
#include "velm_chat/database/task_owner.h"

#include "core/ordered_json.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/models/transfer_task.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <gtest/gtest.h>

using namespace velm;
using chat::AccountId;
using chat::DownloadEpoch;
using chat::TransferTask;
namespace TaskOwner = chat::TaskOwner;

namespace {

TransferTask task(const QString& meta) { return {QStringLiteral("t1"), meta}; }

// A null "owner" counts as absent and lets "_owner" speak, but an empty one is final and means no
// owner. The epoch counts only when "epochKnown" is a JSON true; the text "true" leaves it unknown
// even with an epoch of 3 beside it.
TEST(TaskOwnerTest, ReadsTheOwnerAndTheEpochFromEitherForm) {
    const QString a = test::kOwnerA;
    struct Case {
        const char* name;
        QString meta;
        std::optional<QString> owner;
        // Two states look alike without the flag: {} is an unknown epoch, {nullopt, true} is known
        // to have no value. An epoch given as text falls back to the first, not the second.
        DownloadEpoch epoch;
    };
    const Case cases[] = {
        {"empty metadata", "", std::nullopt, {}},
        {"not JSON", "owner=" + a, std::nullopt, {}},
        {"a JSON list", "[\"" + a + "\"]", std::nullopt, {}},
        {"upload tag only", "{\"name\":\"x.jpg\",\"_owner\":\"" + a + "\"}", a, {}},
        {"download version 2", "{\"v\":2,\"owner\":\"" + a + "\",\"enc\":\"{}\",\"epochKnown\":true,\"epoch\":7}", a,
         {7, true}},
        {"empty owner shadows _owner", "{\"owner\":\"\",\"_owner\":\"" + a + "\"}", std::nullopt, {}},
        {"null owner falls back to _owner", "{\"owner\":null,\"_owner\":\"" + a + "\"}", a, {}},
        {"numeric owner", "{\"owner\":42}", std::nullopt, {}},
        {"epoch known without an epoch", "{\"epochKnown\":true}", std::nullopt, {std::nullopt, true}},
        {"epoch known and null", "{\"epochKnown\":true,\"epoch\":null}", std::nullopt, {std::nullopt, true}},
        {"fractional epoch truncates", "{\"epochKnown\":true,\"epoch\":3.9}", std::nullopt, {3, true}},
        {"negative fractional epoch truncates toward zero", "{\"epochKnown\":true,\"epoch\":-3.9}", std::nullopt,
         {-3, true}},
        {"epoch as text", "{\"epochKnown\":true,\"epoch\":\"3\"}", std::nullopt, {}},
        {"epochKnown as text", "{\"epochKnown\":\"true\",\"epoch\":3}", std::nullopt, {}},
        {"epochKnown false", "{\"epochKnown\":false,\"epoch\":3}", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto owner = TaskOwner::of(task(c.meta));
        EXPECT_EQ(owner ? std::optional<QString>(owner->owner()) : std::nullopt, c.owner);
        EXPECT_EQ(TaskOwner::downloadEpochOf(task(c.meta)), c.epoch);
    }
}

TEST(TaskOwnerTest, EncodesDownloadMetadataInItsKeyOrder) {
    const AccountId a(test::kOwnerA);
    // QJsonObject sorts its keys, so size comes out before tag although it is written last here.
    const QJsonObject enc{{"iv", "abc"}, {"tag", "def"}, {"size", 12}};
    // The enc value is a text in an unquoted brace form, not nested JSON, and the comparison is
    // exact down to its spaces.
    const QString encText = "\"enc\":\"{iv: abc, size: 12, tag: def}\"";
    const QString head = "{\"v\":2,\"owner\":\"" + test::kOwnerA + "\"," + encText;
    struct Case {
        const char* name;
        std::optional<qint64> epoch;
        bool known;
        QString json;
    };
    const Case cases[] = {
        {"known epoch", 7, true, head + ",\"epochKnown\":true,\"epoch\":7}"},
        {"known, no epoch", std::nullopt, true, head + ",\"epochKnown\":true}"},
        {"unknown drops a given epoch", 7, false, head + "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString json = TaskOwner::encodeDownloadMetaData(enc, a, c.epoch, c.known);
        EXPECT_EQ(json, c.json);
        EXPECT_EQ(TaskOwner::of(task(json)), a);
        // An unknown epoch must not bring back the 7 that was passed in, so the expected value is
        // emptied along with the flag.
        EXPECT_EQ(TaskOwner::downloadEpochOf(task(json)), (DownloadEpoch{c.known ? c.epoch : std::nullopt, c.known}));
    }
}

TEST(TaskOwnerTest, TagsACopyOfTheUploadMetadata) {
    const AccountId a(test::kOwnerA);
    const core::OrderedJsonObject fresh{{"name", "x.jpg"}, {"size", 3}};
    // An owner tag already present is overwritten where it stands, at the front, while an untagged
    // object gets the tag appended after size.
    const core::OrderedJsonObject stale{{"_owner", test::kOwnerB}, {"name", "x.jpg"}};

    EXPECT_EQ(TaskOwner::tagUploadMetaData(fresh, a).toJsonString(),
              "{\"name\":\"x.jpg\",\"size\":3,\"_owner\":\"" + test::kOwnerA + "\"}");
    EXPECT_EQ(TaskOwner::tagUploadMetaData(stale, a).toJsonString(),
              "{\"_owner\":\"" + test::kOwnerA + "\",\"name\":\"x.jpg\"}");
    // Both inputs must still hold their old content, as the tag goes into a copy.
    EXPECT_EQ(fresh.toJsonString(), "{\"name\":\"x.jpg\",\"size\":3}");
    EXPECT_EQ(stale.toJsonString(), "{\"_owner\":\"" + test::kOwnerB + "\",\"name\":\"x.jpg\"}");
    EXPECT_EQ(TaskOwner::of(task(TaskOwner::tagUploadMetaData(stale, a).toJsonString())), a);
}

}  // namespace
