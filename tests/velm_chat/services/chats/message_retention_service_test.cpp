#include "velm_chat/services/chats/message_retention_service.h"

#include "platform/preferences.h"
#include "velm_chat/services/chats/clear_chat_tombstone.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "tests/velm_chat/services/data/data_service_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

const QString kChat3 = QStringLiteral("c0000000-0000-4000-8000-000000000003");  // archived
const QString kChat4 = QStringLiteral("c0000000-0000-4000-8000-000000000004");  // no messages

// Four chats on the fake clock's day: chat 1 holds a text of 10 days (m1), a text of 3 days
// (m2) and a voice note of 10 days (m3); chat 2 a text of 10 days (m4); the archived chat 3
// a text of 10 days (m5); chat 4 nothing.
class MessageRetentionTest : public DataServiceTest {
protected:
    MessageRetentionTest() {
        run(chat::MediaPathResolver::initialize());
        seed();
    }
    void seed() {
        // One direct chat per peer.
        db().createChat(direct(kChat1, kOwnerB));
        db().createChat(direct(kChat2, testId('p', 2)));
        auto archived = direct(kChat3, testId('p', 3));
        archived.isArchived = true;
        db().createChat(archived);
        db().createChat(direct(kChat4, testId('p', 4)));
        add(1, kChat1, 10);
        add(2, kChat1, 3);
        add(3, kChat1, 10, "voice");
        add(4, kChat2, 10);
        add(5, kChat3, 10);
    }
    void add(int n, const QString& chat, int daysOld, const QString& type = "text") {
        auto m = message(n, chat, kOwnerB);
        m.type = type;
        m.createdAt = core::DateTime::nowUtc().addSeconds(-qint64(daysOld) * 24 * 3600);
        m.sequenceNumber = qint64(1000 - daysOld * 10 + n);  // newer rows sort later
        db().insert(m);
    }
    QStringList remainingMessages() {
        QStringList ids;
        for (const auto& row : db().select("SELECT id FROM messages ORDER BY id")) ids << row.value("id").toText();
        return ids;
    }
    QStringList remainingChats() {
        QStringList ids;
        for (const auto& row : db().select("SELECT id FROM chats ORDER BY id")) ids << row.value("id").toText();
        return ids;
    }
    static QStringList ids(std::initializer_list<int> ns) {
        QStringList out;
        for (int n : ns) out << testId('m', n);
        return out;
    }

    chat::MessageRetentionService retention{service()};
};

TEST_F(MessageRetentionTest, RulesDecideWhatEachChatLoses) {
    const QString all = "{\"mode\":\"all\",\"chatIds\":[]}";
    const QStringList everyChat{kChat1, kChat2, kChat3, kChat4};
    struct Case {
        const char* name;
        std::function<void(chat::ChatDatabase&)> rules;
        QStringList messages;
        QStringList chats;
    };
    const std::vector<Case> cases{
        {"global clear", [](auto& d) { d.upsertGlobalRetentionRule("clear", 7, std::nullopt, std::nullopt); },
         ids({2, 5}), everyChat},
        {"a per-chat off exempts the chat",
         [](auto& d) {
             d.upsertGlobalRetentionRule("clear", 7, std::nullopt, std::nullopt);
             d.upsertChatRetentionRule(kChat2, "off", 0);
         },
         ids({2, 4, 5}), everyChat},
        {"a per-chat rule wins over the global one",
         [](auto& d) {
             d.upsertGlobalRetentionRule("clear", 7, std::nullopt, std::nullopt);
             d.upsertChatRetentionRule(kChat1, "clear", 30);
         },
         ids({1, 2, 3, 5}), everyChat},
        {"cutoff 0", [](auto& d) { d.upsertGlobalRetentionRule("clear", 0, std::nullopt, std::nullopt); },
         ids({1, 2, 3, 4, 5}), everyChat},
        {"global scope only",
         [](auto& d) { d.upsertGlobalRetentionRule("clear", 7, std::nullopt, "{\"mode\":\"only\",\"chatIds\":[\"" + kChat2 + "\"]}"); },
         ids({1, 2, 3, 5}), everyChat},
        {"global scope all except",
         [](auto& d) {
             d.upsertGlobalRetentionRule("clear", 7, std::nullopt,
                                         "{\"mode\":\"allExcept\",\"chatIds\":[\"" + kChat2 + "\"]}");
         },
         ids({2, 4, 5}), everyChat},
        {"a text-only rule keeps the voice note",
         [all](auto& d) { d.upsertGlobalRetentionRule("clear", 7, "{\"categories\":[\"text\"]}", all); },
         ids({2, 3, 5}), everyChat},
        {"delete on the global rule does nothing",
         [](auto& d) { d.upsertGlobalRetentionRule("delete", 7, std::nullopt, std::nullopt); },
         ids({1, 2, 3, 4, 5}), everyChat},
        {"delete removes quiet and empty chats, keeps a recent one",
         [](auto& d) {
             d.upsertChatRetentionRule(kChat1, "delete", 7);
             d.upsertChatRetentionRule(kChat2, "delete", 7);
             d.upsertChatRetentionRule(kChat4, "delete", 7);
         },
         ids({1, 2, 3, 5}), (QStringList{kChat1, kChat3})},
        {"an archived chat is never swept",
         [](auto& d) {
             d.upsertChatRetentionRule(kChat3, "clear", 7);
             d.upsertChatRetentionRule(kChat3, "delete", 1);
         },
         ids({1, 2, 3, 4, 5}), everyChat},
        {"a damaged filter skips only its chat",
         [](auto& d) {
             d.upsertGlobalRetentionRule("clear", 7, std::nullopt, std::nullopt);
             d.upsertChatRetentionRule(kChat1, "clear", 7, QString("not json"));
         },
         ids({1, 2, 3, 5}), everyChat},
        {"a damaged scope sweeps nothing",
         [](auto& d) { d.upsertGlobalRetentionRule("clear", 7, std::nullopt, "{\"mode\":\"some\"}"); },
         ids({1, 2, 3, 4, 5}), everyChat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts over from the same chats and messages.
        db().execute("DELETE FROM message_retention");
        db().execute("DELETE FROM messages");
        db().execute("DELETE FROM chats");
        seed();
        c.rules(db());
        run(retention.sweepDue());
        EXPECT_EQ(remainingMessages(), c.messages);
        EXPECT_EQ(remainingChats(), c.chats);
        EXPECT_FALSE(retention.isSweeping());
    }
}

// The rules over time: rows are written as the fake clock moves on, so each is as old as the
// days the clock went on after it. A global rule of one category and an age, a chat's own
// rule of another category and age, and a chat turned off each take exactly their messages;
// a file that a kept message still names stays on disk, and one that only swept messages name
// goes with them.
TEST_F(MessageRetentionTest, CategoryAgeAndOverrideTakeExactlyTheirMessagesAndASharedFileStays) {
    db().execute("DELETE FROM messages");
    const auto file = [this](const QString& name) {
        const QString path = chat::MediaPathResolver::documentsPath() + "/cached_images/" + name;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("jpeg bytes");
        return path;
    };
    const QString shared = file("shared.jpg");
    const QString own = file("own.jpg");
    const QString overridden = file("overridden.jpg");
    const QString twice = file("twice.jpg");
    int sequence = 0;
    const auto post = [&](int n, const QString& chat, const QString& type, std::optional<QString> media = {}) {
        auto m = message(n, chat, kOwnerB);
        m.type = type;
        if (media) m.mediaPath = QStringLiteral("cached_images/") + *media;
        m.createdAt = core::DateTime::nowUtc();
        m.sequenceNumber = qint64(++sequence);
        db().insert(m);
    };
    constexpr qint64 kDayMs = 24 * 3600 * 1000;
    // Ten days before the sweep.
    post(1, kChat1, "image", "shared.jpg");
    post(2, kChat1, "image", "own.jpg");
    post(3, kChat1, "text");
    post(4, kChat2, "image", "overridden.jpg");
    post(5, kChat2, "text");
    post(6, kChat4, "image");
    post(9, kChat1, "image", "twice.jpg");
    post(10, kChat1, "image", "twice.jpg");
    clock.clock.advance(5 * kDayMs);
    // Five days before: younger than the global rule's week.
    post(7, kChat1, "image", "shared.jpg");
    clock.clock.advance(2 * kDayMs);
    // Three days before: younger than the chat's own four days.
    post(8, kChat2, "text");
    clock.clock.advance(3 * kDayMs);

    db().upsertGlobalRetentionRule("clear", 7, "{\"categories\":[\"media\"]}", std::nullopt);
    db().upsertChatRetentionRule(kChat2, "clear", 4, QString("{\"categories\":[\"text\"]}"));
    db().upsertChatRetentionRule(kChat4, "off", 0);
    run(retention.sweepDue());

    // Chat 1 lost its old pictures; chat 2 its old text but not its picture; chat 4 nothing.
    EXPECT_EQ(remainingMessages(), ids({3, 4, 6, 7, 8}));
    EXPECT_TRUE(QFileInfo::exists(shared)) << "message 7 still shows it";
    EXPECT_FALSE(QFileInfo::exists(own));
    EXPECT_TRUE(QFileInfo::exists(overridden));
    EXPECT_FALSE(QFileInfo::exists(twice)) << "no message is left to show it";
}

TEST_F(MessageRetentionTest, ASweepStampsEveryRuleAndADeletedChatLeavesNoTombstone) {
    db().upsertGlobalRetentionRule("clear", 7, std::nullopt, std::nullopt);
    db().upsertChatRetentionRule(kChat2, "delete", 7);
    db().upsertChatRetentionRule("c-not-stored", "clear", 7);
    chat::ClearChatTombstone::markCleared(kChat2);
    clock.clock.advance(1000);

    run(retention.sweepDue());
    for (const auto& rule : db().getAllRetentionRules()) {
        ASSERT_TRUE(rule.lastSweptAt.has_value()) << rule.toString().toStdString();
        EXPECT_TRUE(rule.lastSweptAt->isAtSameMomentAs(core::DateTime::now()));
    }
    EXPECT_FALSE(db().getChatById(kChat2).has_value());
    EXPECT_FALSE(chat::ClearChatTombstone::readClearedAt(kChat2).has_value());
    EXPECT_TRUE(logs.contains("RETENTION: cleared 2 old messages in " + kChat1));
    EXPECT_TRUE(logs.contains("RETENTION: sweep complete (global=true, perChat=2)"));

    // Without a session the sweep reports nothing to its caller.
    signOut();
    run(retention.sweepDue());
    EXPECT_TRUE(logs.contains("RETENTION: sweepDue error: "));
}

}  // namespace
}  // namespace velm::test
