/*
 * Tests the chat queries against a database file: the order of the chat list, how live lists
 * follow writes, lookups by id and by peer, nicknames, read marks, and the joining of several
 * direct chats of one peer into one. Most tests walk a table of cases, run one operation for each
 * and compare the result with a whole read or with raw SQL. After a write the fake clock is
 * flushed before a watched value is read. The count of rows read is a running total, so tests
 * compare it before and after.
 */
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_list_query.h"
#include "velm_chat/database/direct_chat_merge.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>

using namespace velm;
using chat::Chat;
using core::DateTime;

namespace {

// Numbers stand for rows throughout: the same number and letter give the same id, so a test can
// name a row in its expectations without keeping the id it was created with.
class ChatQueriesTest : public ::testing::Test, public test::ChatDbFixture {
protected:
    QString chatId(int n) const { return test::testId('c', n); }
    // One peer per direct chat: a second chat of one peer takes the first one's place.
    static QString peer(int n) { return test::testId('p', n); }
    // Keeps the order of the chats, so comparing two results checks their order as well as their
    // content.
    QStringList ids(const std::vector<Chat>& chats) const {
        QStringList out;
        for (const auto& c : chats) out << c.id;
        return out;
    }
    // Dereferences the lookup unchecked, so the chat must exist. Tests that expect an absent chat
    // call getChatById themselves.
    Chat chat(int n) { return *db->getChatById(chatId(n)); }
};

TEST_F(ChatQueriesTest, TheChatListOrdersByInstantWhateverTheStoredForm) {
    // A zone other than UTC shows whether a stored time without a zone is read as UTC. Chat 3's
    // "09:45:00" taken as Berlin time would be 08:45Z, and the chat would fall behind chats 1 and
    // 2.
    test::ScopedTimeZone zone("Europe/Berlin");
    // Instants 09:40Z, 09:30Z, 09:45Z and 08:00Z; as text the order would be 1, 2, 3.
    struct Row { int n; const char* lastMessageAt; const char* createdAt; bool pinned; bool archived; };
    // Chat 3 has no last message, so its creation time places it. Chat 4 is the oldest of all and
    // leads only through its pin; chat 5 is the newest and must be missing because it is archived.
    const Row rows[] = {
        {1, "2024-03-01T10:40:00.000 +01:00", "2024-01-01 00:00:00", false, false},
        {2, "2024-03-01T09:30:00.000Z", "2024-01-01 00:00:00", false, false},
        {3, nullptr, "2024-03-01 09:45:00", false, false},
        {4, "2024-03-01T08:00:00.000Z", "2024-01-01 00:00:00", true, false},
        {5, "2024-03-01T12:00:00.000Z", "2024-01-01 00:00:00", false, true},
    };
    for (const auto& r : rows) {
        auto c = direct(chatId(r.n), peer(r.n));
        c.isPinned = r.pinned;
        c.isArchived = r.archived;
        db->createChat(c);
        // The typed companion takes a DateTime, so raw SQL is the way to store each time in
        // exactly the form the table gives. It runs before the watch starts, so the first list
        // already sees these values.
        db->execute("UPDATE chats SET last_message_at = ?, created_at = ? WHERE id = ?",
                    {r.lastMessageAt ? chat::sqlite::SqlValue(r.lastMessageAt) : chat::sqlite::SqlValue(), r.createdAt,
                     chatId(r.n)});
    }
    auto list = db->watchAllChats();
    EXPECT_EQ(ids(list->value()), (QStringList{chatId(4), chatId(3), chatId(1), chatId(2)}));
    EXPECT_EQ(db->getAllChats().size(), 4u);
    db->updateChatName(chatId(2), "renamed");
    // The new time is later than 09:45Z and 09:40Z, so chat 2 passes chats 3 and 1, while the pin
    // still keeps chat 4 in front.
    db->updateChatLastMessage(chatId(2), test::testId('m', 1), "new", test::kOwnerB, DateTime::now());
    clock.clock.flush();
    EXPECT_EQ(ids(list->value()), (QStringList{chatId(4), chatId(2), chatId(3), chatId(1)}));
}

// The column reads give what filtering the whole rows gives: archived chats, other types and
// placeholder peers left out, each chat once.
TEST_F(ChatQueriesTest, TheColumnReadsListWhatTheWholeRowsHold) {
    struct Row { int n; const char* type; std::optional<QString> peer; bool archived; };
    // Leaving out the archived chats 6 and 7 gives six listed chats. Chat 8 differs from a group
    // only by its capital letter and must count as neither a group nor a direct chat, which leaves
    // chat 5 as the one group and chat 1 as the one with a real peer.
    const Row rows[] = {
        {1, "direct", QString(test::kOwnerB), false},
        {2, "direct", QStringLiteral("unknown"), false},
        {3, "direct", QString(), false},
        {4, "direct", std::nullopt, false},
        {5, "group", std::nullopt, false},
        {6, "group", std::nullopt, true},
        {7, "direct", QString(test::kOwnerA), true},
        {8, "Group", std::nullopt, false},
    };
    for (const auto& r : rows) {
        auto c = direct(chatId(r.n), test::kOwnerB);
        c.type = QString::fromLatin1(r.type);
        // The helper has already set a peer, so it is replaced here by an explicit null where the
        // case has none. That keeps an empty peer (chat 3) and a NULL one (chat 4) apart in the
        // table.
        c.participantId = r.peer ? chat::Value<QString>(*r.peer) : chat::Value<QString>::null();
        // Each member list holds the id of its own chat, so a list returned beside the wrong id
        // would show.
        c.participantIds = "[\"" + chatId(r.n) + "\"]";
        c.isArchived = r.archived;
        db->createChat(c);
    }
    QStringList all, groups, peers;
    std::vector<QStringList> members;
    // Builds the expected lists by filtering whole rows in C++. The narrower queries must match
    // them in order too, since the lists are compared element by element.
    for (const Chat& c : db->getAllChats()) {
        all << c.id;
        if (c.type == "group") {
            groups << c.id;
            members.push_back({c.id, c.participantIds});
        }
        if (c.type == "direct" && c.participantId && !c.participantId->isEmpty() && *c.participantId != "unknown") {
            peers << *c.participantId;
        }
    }
    std::vector<QStringList> read;
    for (const auto& g : db->getGroupChatMembers()) read.push_back({g.id, g.participantIds});
    EXPECT_EQ(db->getAllChatIds(), all);
    // Fixed numbers stand beside the comparisons because two lists that were empty or wrong in the
    // same way would also be equal.
    EXPECT_EQ(all.size(), 6);
    EXPECT_EQ(db->getGroupChatIds(), (QStringList{chatId(5)}));
    EXPECT_EQ(db->getGroupChatIds(), groups);
    EXPECT_EQ(read, members);
    EXPECT_EQ(peers, (QStringList{test::kOwnerB}));
    // No user row is written for the peer in this test, so a real peer id counts as unnamed.
    EXPECT_EQ(db->getUnnamedDirectChatPeerIds({"unknown"}, {"Unknown Contact"}), peers);
}

// A direct chat's peer is unnamed while its user row is missing or holds an empty or
// placeholder username or display name.
TEST_F(ChatQueriesTest, APeerIsUnnamedUntilItsRowHoldsRealNames) {
    struct Case { const char* name; std::optional<std::pair<QString, QString>> row; bool unnamed; };
    // Placeholders are matched as whole names: "unknownx" and "Unknown Contacts" merely begin like
    // one and count as real. One bad name of the two is enough to leave the peer unnamed.
    const Case cases[] = {
        {"no row", std::nullopt, true},
        {"real names", std::pair{QString("cara"), QString("Cara")}, false},
        {"placeholder username", std::pair{QString("unknown"), QString("Cara")}, true},
        {"placeholder display name", std::pair{QString("cara"), QString("Unknown Contact")}, true},
        {"empty username", std::pair{QString(""), QString("Cara")}, true},
        {"empty display name", std::pair{QString("cara"), QString("")}, true},
        {"a name like a placeholder", std::pair{QString("unknownx"), QString("Unknown Contacts")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same chat id and the same user id, so the rows of the case before
        // have to go first or they would decide this one.
        db->execute("DELETE FROM chats");
        db->execute("DELETE FROM users");
        const QString peer = test::testId('u', 1);
        db->createChat(direct(chatId(1), peer));
        if (c.row) {
            db->execute("INSERT INTO users (id, username, display_name, preferred_theme) VALUES (?, ?, ?, 'system')",
                        {peer, c.row->first, c.row->second});
        }
        EXPECT_EQ(db->getUnnamedDirectChatPeerIds({"unknown"}, {"Unknown Contact", "Unknown User"}),
                  c.unnamed ? QStringList{peer} : QStringList{});
    }
}

// Over a list of many chunks, writes at random places (new messages, pins, archive, deletes,
// new chats) keep the live list as a whole read puts it, each change read alone, and every
// list handed out before reads as it did.
TEST_F(ChatQueriesTest, AListOfManyChunksFollowsEachWriteAsAWholeReadDoes) {
    // Chat n starts at base plus 10n seconds, so the 500 chats span 5000 seconds. Random times
    // below fall inside that span for new chats and up to 6000 seconds for new messages, so a chat
    // may land in the middle or at the very top.
    const DateTime base = DateTime::fromMillisecondsSinceEpoch(1709283600000, true);
    constexpr int kChats = 500;
    // One transaction spares a commit for each of the 500 inserts.
    db->transaction([&] {
        for (int n = 1; n <= kChats; ++n) {
            auto c = direct(chatId(n), peer(n));
            c.lastMessageAt = base.addSeconds(n * 10);
            db->createChat(c);
        }
    });
    auto live = chat::watchChatList(*db);
    // The fixed seed and the plain remainder, instead of a library distribution, give the same
    // sequence of steps on every platform, so a failing step number can be run again.
    std::mt19937 random(84);
    // Pairs a list as it was handed out with a plain copy of the rows it held then. They are
    // compared after the last step, when later writes have had their chance to disturb a shared
    // chunk.
    std::vector<std::pair<core::SharedRowList<Chat>, std::vector<Chat>>> held;
    int next = kChats;
    for (int step = 0; step < 200; ++step) {
        // Picks among the first 500 chats, which may include one deleted by an earlier step. Such
        // a write changes nothing, so the rows read are bounded by one below and not expected to
        // equal one.
        const int n = 1 + int(random() % kChats);
        const qint64 before = chat::chatListRowsRead();
        switch (random() % 6) {
        case 0: db->execute("UPDATE chats SET is_archived = 1 - is_archived WHERE id = ?", {chatId(n)}); break;
        case 1: db->execute("UPDATE chats SET is_pinned = 1 - is_pinned WHERE id = ?", {chatId(n)}); break;
        case 2: db->deleteChatById(chatId(n)); break;
        case 3: {
            ++next;
            auto c = direct(chatId(next), peer(next));
            c.lastMessageAt = base.addSeconds(int(random() % (kChats * 10)));
            db->createChat(c);
            break;
        }
        // Takes two of the six draws, so new messages, the write that moves a chat within the
        // list, come up about twice as often as each other kind.
        default:
            db->updateChatLastMessage(chatId(n), test::testId('m', step), "new", test::kOwnerB,
                                      base.addSeconds(int(random() % (kChats * 12))));
        }
        // Archiving and pinning go through raw execute() here, so the notice is sent after every
        // step, whichever write it made.
        db->notifyTablesChanged();
        clock.clock.flush();
        // Checked ahead of the whole read below, so that rows read for the comparison cannot enter
        // the difference.
        EXPECT_LE(chat::chatListRowsRead() - before, 1) << "step " << step;
        const std::vector<Chat> whole = db->watchAllChats()->value();
        // The ids come first because a wrong order shows more plainly there than in whole rows. A
        // mismatch ends the test, since later steps build on this list.
        ASSERT_EQ(ids(live->value().toVector()), ids(whole)) << "step " << step;
        ASSERT_TRUE(live->value().toVector() == whole) << "step " << step;
        // Keeps ten lists, from steps 0, 20 and so on to 180.
        if (step % 20 == 0) held.emplace_back(live->list(), whole);
    }
    for (const auto& [list, rows] : held) EXPECT_TRUE(list->toVector() == rows);
}

// A write of one chat reads that row alone and moves it to where a whole read puts it.
TEST_F(ChatQueriesTest, TheChatListReadsOnlyTheRowsWritten) {
    const DateTime base = DateTime::fromMillisecondsSinceEpoch(1709283600000, true);
    // Thirty chats, of which the archived chat 4 is left out, give the 29 expected below. Chat n
    // stands at base plus n seconds, apart from the tie.
    for (int n = 1; n <= 30; ++n) {
        auto c = direct(chatId(n), peer(n));
        c.isPinned = n == 3;
        c.isArchived = n == 4;
        // Chats 10 and 11 share an instant: the later rowid comes first.
        c.lastMessageAt = base.addSeconds(n == 11 ? 10 : n);
        db->createChat(c);
    }
    auto list = db->watchAllChats();
    ASSERT_EQ(list->value().size(), 29u);
    // Seconds count from base. lastAt(2, 10) puts chat 2 level with chats 10 and 11, and the later
    // rowid comes first, so they read 11, 10, 2. lastAt(30, 0) sends chat 30 below chat 1, which
    // stands at one second.
    auto lastAt = [&](int n, int seconds) {
        db->updateChatLastMessage(chatId(n), test::testId('m', n), "new", test::kOwnerB, base.addSeconds(seconds));
    };
    auto archived = [&](int n, bool on) {
        chat::ChatsCompanion c;
        c.isArchived = on;
        db->update(c, chat::Filter::raw("id = ?", {chatId(n)}));
    };
    struct Case { const char* what; std::function<void()> write; qint64 rowsRead; };
    // The cases run one after another on the same rows and nothing is reset between them, so
    // adding or moving one can change the count a later one expects.
    const Case cases[] = {
        {"a new last message", [&] { lastAt(5, 100); }, 1},
        {"a raw unread increment and its notice", [&] {
             // The increment is a raw statement, so the notice for the chats table is sent by hand
             // after it.
             db->incrementUnreadCount(chatId(7));
             db->markTablesUpdated({"chats"});
         }, 1},
        {"a new chat", [&] { db->createChat(direct(chatId(40), test::kOwnerB)); }, 1},
        {"archived", [&] { archived(8, true); }, 1},
        {"back from the archive", [&] { archived(4, false); }, 1},
        {"deleted", [&] { db->deleteChatById(chatId(9)); }, 1},
        {"a tie with later rowids", [&] { lastAt(2, 10); }, 1},
        {"moved down", [&] { lastAt(30, 0); }, 1},
        {"pinned", [&] { chat::ChatsCompanion c; c.isPinned = true; db->update(c, chat::Filter::raw("id = ?", {chatId(20)})); }, 1},
        {"two chats in one transaction", [&] { db->transaction([&] { lastAt(13, 200); lastAt(14, 1); }); }, 2},
        {"replaced under a new rowid", [&] {
             // SQLite's REPLACE deletes the old row and inserts a new one, so the chat keeps its
             // id but changes its rowid. The list has to drop the one and take up the other at the
             // price of a single read.
             db->execute("INSERT OR REPLACE INTO chats SELECT * FROM chats WHERE id = ?", {chatId(15)});
             db->markTablesUpdated({"chats"});
         }, 1},
        {"a message, no chat", [&] { db->insert(message(1, chatId(1))); }, 0},
        {"a notice with nothing written", [&] { db->notifyTablesChanged(); }, 0},
        {"a write on another connection", [&] {
             // Which rows another connection changed is not known here, so the whole list is read
             // again. Of the 29 chats listed at first, chats 40 and 4 came in and chats 8 and 9
             // left, which makes 29 again.
             chat::sqlite::Connection other(dbPath());
             other.execute("UPDATE chats SET unread_count = 5 WHERE id = ?", {chatId(16)});
             db->notifyTablesChanged();
         }, 29},
        {"every chat deleted at once", [&] {
             // Without a WHERE clause SQLite may clear the table in one go instead of row by row,
             // unlike the delete by id above. The list must still end up empty, with nothing left
             // to read.
             db->execute("DELETE FROM chats");
             db->markTablesUpdated({"chats"});
         }, 0},
    };
    for (const auto& c : cases) {
        const qint64 before = chat::chatListRowsRead();
        c.write();
        clock.clock.flush();
        // The count is taken before the whole reads below, so that they cannot add to it.
        EXPECT_EQ(chat::chatListRowsRead() - before, c.rowsRead) << c.what;
        EXPECT_EQ(ids(list->value()), ids(db->watchAllChats()->value())) << c.what;
        EXPECT_TRUE(list->value() == db->watchAllChats()->value()) << c.what;
    }
}

// A list read ahead on a worker serves the first whole read of a database that opens after
// it while nothing was committed to the file since; otherwise that read reads the file.
TEST_F(ChatQueriesTest, AListReadAheadServesTheFirstReadOnlyWhileTheFileIsAsItWasRead) {
    const chat::AccountId owner(test::kOwnerA);
    for (int n = 1; n <= 3; ++n) db->createChat(direct(chatId(n), peer(n)));
    // Starts above the chats 1 to 3 so that ids made with ++next meet no row already written.
    int next = 10;
    // The field aheadOf names the account whose file the worker reads; between runs once that read
    // has ended and before the list is first asked for; served tells whether that first list came
    // from the rows read ahead.
    struct Case {
        const char* what;
        bool closedFirst;  // every connection closed first, as after the program's last exit
        QString aheadOf;
        std::function<void(chat::ChatDatabase& opening)> between;
        bool served;
    };
    // What counts is any commit to the file, not a change of its chats: the case that writes just
    // a message still makes the first list read the file again.
    const Case cases[] = {
        {"nothing written since, the file closed before", true, test::kOwnerA, {}, true},
        {"nothing written since, the file open elsewhere", false, test::kOwnerA, {}, true},
        {"a chat written by the database's own connection", false, test::kOwnerA,
         [&](chat::ChatDatabase& opening) {
             const int n = ++next;
             opening.createChat(direct(chatId(n), peer(n)));
         }, false},
        {"a chat written on another connection", false, test::kOwnerA,
         [&](chat::ChatDatabase&) {
             const int n = ++next;
             db->createChat(direct(chatId(n), peer(n)));
         }, false},
        {"a message written, no chat", false, test::kOwnerA,
         [&](chat::ChatDatabase&) { db->insert(message(++next, chatId(1))); }, false},
        {"the read ahead of another account's file", false, test::kOwnerB,
         [&](chat::ChatDatabase&) {}, false},
    };
    for (const auto& c : cases) {
        if (c.closedFirst) {
            // Reopened at once, because the rest of this case and the later ones still write and
            // read through db.
            db->close();
            db = std::make_shared<chat::ChatDatabase>(owner);
        }
        // Declared outside the branch so that the other account's database stays open until the
        // end of the case. Its chat 99 would turn up in the list if rows of the wrong file were
        // served.
        std::shared_ptr<chat::ChatDatabase> other;
        if (c.aheadOf != owner.owner()) {
            other = std::make_shared<chat::ChatDatabase>(chat::AccountId(c.aheadOf));
            other->createChat(direct(chatId(99), test::kOwnerA));
        }
        // Made before the read ahead, yet its first whole read comes with watchChatList below, and
        // that is the read which may be served.
        auto opening = std::make_shared<chat::ChatDatabase>(owner);
        chat::readChatListAhead(chat::AccountId(c.aheadOf));
        // Waits for the worker to finish, so that the write of the case falls after its read and
        // never races with it.
        chat::awaitChatListReadAhead();
        if (c.between) c.between(*opening);
        const qint64 before = chat::chatListRowsRead();
        auto live = chat::watchChatList(*opening);
        // An unchanged count means the list was built without reading a row from the file, that
        // is, from the rows read ahead.
        EXPECT_EQ(chat::chatListRowsRead() == before, c.served) << c.what;
        // Read through db and not through the database under test, so the served list is compared
        // with what another connection finds in the file.
        const std::vector<Chat> whole = db->watchAllChats()->value();
        EXPECT_EQ(ids(live->value().toVector()), ids(whole)) << c.what;
        EXPECT_TRUE(live->value().toVector() == whole) << c.what;
        // Taken or dropped by that read: a second list reads the file.
        const qint64 second = chat::chatListRowsRead();
        chat::watchChatList(*opening);
        EXPECT_EQ(chat::chatListRowsRead() - second, qint64(whole.size())) << c.what;
    }
}

TEST_F(ChatQueriesTest, CreateChatRestoresARememberedMute) {
    // The flags existing, timed and advancePast set the scene; muted, hasExpiry and entryLeft are
    // what is expected afterwards.
    struct Case { const char* what; bool existing; bool timed; bool advancePast; bool muted; bool hasExpiry; bool entryLeft; };
    const Case cases[] = {
        {"a live timed mute", false, true, false, true, true, false},
        {"a mute without end", false, false, false, true, false, false},
        {"an expired mute", false, true, true, false, false, false},
        {"an existing chat keeps its row and the entry", true, true, false, false, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const QString id = chatId(++n);
        // Taken anew for each case, because the expired case moves the clock. Its two hours pass
        // the one-hour mute, while the other cases stay inside it.
        const DateTime end = DateTime::now().addSeconds(3600);
        if (c.existing) db->createChat(direct(id, peer(n)));
        db->rememberChatPrefs(id, true, c.timed ? std::optional<DateTime>(end) : std::nullopt);
        if (c.advancePast) clock.clock.advance(2 * 3600 * 1000);
        // Creating a new chat uses up the remembered entry: a live mute goes into the row and the
        // settings row is removed, and an ended one is removed without effect. For a chat that
        // already exists the call just answers its id, and both the row and the entry stay as they
        // were.
        EXPECT_EQ(db->createChat(direct(id, peer(n))), id);
        EXPECT_EQ(chat(n).isMuted, c.muted) << c.what;
        EXPECT_EQ(chat(n).muteExpiresAt, c.hasExpiry ? std::optional<DateTime>(end) : std::nullopt) << c.what;
        EXPECT_EQ(db->select("SELECT COUNT(*) FROM settings WHERE key = ?", {"chat_pref_" + id}).front().at(0),
                  qint64(c.entryLeft))
            << c.what;
    }
    // A companion with no field set is refused by a throw instead of being written.
    EXPECT_THROW(db->createChat(chat::ChatsCompanion{}), std::invalid_argument);
}

TEST_F(ChatQueriesTest, NicknamesAreTrimmedAndCut) {
    db->upsertUser(user(1, "alice"));
    struct Case { QString given; std::optional<QString> stored; };
    // The limit is 20 UTF-16 units, so 25 letters keep their first 20. Seventeen letters and a
    // flag of four units make 21, one too many, and since the flag is not split, 17 letters
    // remain. A nickname of blanks alone is stored as none, not as empty text.
    const Case cases[] = {
        {"  Ali  ", "Ali"},
        {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrst"},
        {"abcdefghijklmnopqrs tuvw", "abcdefghijklmnopqrs"},  // the blank at 20 goes too
        // An emoji pair across the 20th unit, and a flag of two pairs ending at 21, go whole.
        {"abcdefghijklmnopqrs\U0001F600xyz", "abcdefghijklmnopqrs"},
        {"abcdefghijklmnopq\U0001F1E9\U0001F1EAxyz", "abcdefghijklmnopq"},
        {"   ", std::nullopt},
    };
    // All cases write to the same user, so the last one also shows that blanks clear a nickname
    // set earlier.
    for (const auto& c : cases) {
        db->setContactNickname(test::testId('u', 1), c.given);
        EXPECT_EQ(db->getUserById(test::testId('u', 1))->nickname, c.stored) << c.given.toStdString();
    }
    db->setContactNickname(test::testId('u', 9), "nobody");  // a missing user changes nothing
}

TEST_F(ChatQueriesTest, UsersByIdsAndTheCurrentUser) {
    EXPECT_TRUE(db->getUsersByIds({}).empty());
    // The empty request was answered without opening the database, so this check has to stand
    // before the first write, which opens it.
    EXPECT_FALSE(db->isOpened());
    db->upsertUser(user(1, "alice"));
    db->upsertUser(chat::UsersCompanion::insert(test::kOwnerA, "me_myself", "Me", "system"));
    // Three ids are asked for and one row comes back: the repeated id counts once and the unknown
    // one is left out without an error.
    EXPECT_EQ(db->getUsersByIds({test::testId('u', 1), test::testId('u', 1), test::testId('u', 7)}).size(), 1u);
    // The current user is the one whose id is the account the database belongs to, not the first
    // row written.
    EXPECT_EQ(db->getCurrentUser()->username, "me_myself");
}

TEST_F(ChatQueriesTest, MemberListsPreviewsAndReadMarks) {
    auto group = chat::ChatsCompanion::insert(chatId(1), "group", R"(["a","b"])", "{}", "[]", "{}");
    db->createChat(group);
    struct Case { const char* what; std::function<void()> op; bool touchesUpdatedAt; std::function<void(const Chat&)> check; };
    // Each case starts from the row the one before left, so their order matters: the kept status
    // needs the preview that set it, and the second read mark needs the first to have cleared the
    // count.
    const Case cases[] = {
        {"same members", [&] { db->updateGroupParticipantIds(chatId(1), {"a", "b"}); }, false,
         [](const Chat& c) { EXPECT_EQ(c.participantIds, R"(["a","b"])"); }},
        {"reordered members", [&] { db->updateGroupParticipantIds(chatId(1), {"b", "a"}); }, true,
         [](const Chat& c) { EXPECT_EQ(c.participantIds, R"(["b","a"])"); }},
        {"admins", [&] { db->updateGroupAdminIds(chatId(1), {"a"}); }, true,
         [](const Chat& c) { EXPECT_EQ(c.adminIds, R"(["a"])"); }},
        {"preview with status", [&] { db->updateChatLastMessage(chatId(1), "m", "hi", "a", DateTime::now(), QString("sent")); }, true,
         [](const Chat& c) { EXPECT_EQ(c.lastMessageStatus, "sent"); }},
        {"preview without status keeps it", [&] { db->updateChatLastMessage(chatId(1), "m2", std::nullopt, "a", std::nullopt); }, true,
         [](const Chat& c) {
             // An omitted status leaves the column as it was, whereas an omitted text or time is
             // written as null. The two kinds of absence must not be treated alike.
             EXPECT_EQ(c.lastMessageStatus, "sent");
             EXPECT_FALSE(c.lastMessageText);
             EXPECT_FALSE(c.lastMessageAt);
         }},
        {"raw increment, UTC time", [&] { db->incrementUnreadCount(chatId(1)); db->incrementUnreadCount(chatId(1)); }, true,
         [](const Chat& c) {
             EXPECT_EQ(c.unreadCount, 2);
             EXPECT_TRUE(c.updatedAt.isUtc());
         }},
        {"read with unread", [&] { db->markChatAsRead(chatId(1)); }, true, [](const Chat& c) {
             EXPECT_EQ(c.unreadCount, 0);
             // Equality holds to the millisecond because the fake clock stands still between the
             // write and this check.
             EXPECT_EQ(c.lastOpenedAt, DateTime::now());
         }},
        {"read with nothing unread", [&] { db->markChatAsRead(chatId(1)); }, false,
         [](const Chat& c) { EXPECT_EQ(c.lastOpenedAt, DateTime::now()); }},
        {"avatar cleared", [&] { db->updateChatAvatarUrl(chatId(1), std::nullopt); }, true,
         [](const Chat& c) { EXPECT_FALSE(c.avatarUrl); }},
        {"peer set", [&] { db->updateChatParticipant(chatId(1), "p"); }, true, [](const Chat& c) {
             // Setting the peer also rewrites the member list to that one id, but leaves the type
             // alone, so the group stays a group.
             EXPECT_EQ(c.participantId, "p");
             EXPECT_EQ(c.participantIds, R"(["p"])");
             EXPECT_EQ(c.type, "group");
         }},
        {"rewritten as group", [&] { db->rewriteChatAsGroup(chatId(1), "Group", {"x", "y"}, {}); }, true,
         [](const Chat& c) {
             // The peer set by the case before must be gone after the rewrite, and the empty admin
             // list is stored as an empty JSON array, not as null.
             EXPECT_FALSE(c.participantId);
             EXPECT_EQ(c.name, "Group");
             EXPECT_EQ(c.adminIds, "[]");
         }},
    };
    for (const auto& c : cases) {
        // The clock stands still by itself, so without this second a write that touches updated_at
        // could store the same time again and look as if it had not.
        clock.clock.advance(1000);
        const auto before = chat(1).updatedAt;
        c.op();
        const Chat after = chat(1);
        EXPECT_EQ(after.updatedAt != before, c.touchesUpdatedAt) << c.what;
        c.check(after);
    }
    db->markChatAsRead(chatId(99));  // logs both lines, changes nothing
    db->deleteChatById(chatId(1));
    EXPECT_FALSE(db->getChatById(chatId(1)));
}

TEST_F(ChatQueriesTest, AWatchedChatFollowsItsRow) {
    // The watch begins before the row exists. It holds an empty value until then, takes the row up
    // once it is written, and becomes empty again when the row is deleted.
    auto watched = db->watchChat(chatId(1));
    EXPECT_FALSE(watched->value());
    db->createChat(direct(chatId(1), test::kOwnerB));
    clock.clock.flush();
    ASSERT_TRUE(watched->value());
    db->updateChatName(chatId(1), "Named");
    clock.clock.flush();
    EXPECT_EQ(watched->value()->name, "Named");
    db->deleteChatById(chatId(1));
    clock.clock.flush();
    EXPECT_FALSE(watched->value());
}

TEST_F(ChatQueriesTest, DirectChatsByPeerAndPlaceholders) {
    db->createChat(direct(chatId(1), test::kOwnerB));
    db->createChat(direct(chatId(2), "unknown"));
    // Chat 3 names the account itself as its peer and lists no members. It must be reported as a
    // placeholder just like chat 2 with its "unknown" peer.
    auto noPeer = chat::ChatsCompanion::insert(chatId(3), "direct", "[]", "{}", "[]", "{}");
    noPeer.participantId = test::kOwnerA;
    db->createChat(noPeer);
    db->createChat(chat::ChatsCompanion::insert(chatId(4), "group", "[]", "{}", "[]", "{}"));
    EXPECT_EQ(db->getDirectChatWithUser(test::kOwnerB)->id, chatId(1));
    EXPECT_FALSE(db->getDirectChatWithUser("nobody"));
    QStringList placeholders = ids(db->getDirectChatsWithPlaceholderPeer());
    // Sorted because the test does not depend on the order in which the placeholders are returned.
    placeholders.sort();
    EXPECT_EQ(placeholders, (QStringList{chatId(2), chatId(3)}));
    // A second direct chat for the peer is not written: the peer's chat answers.
    EXPECT_EQ(db->createChat(direct(chatId(5), test::kOwnerB)), chatId(1));
    EXPECT_FALSE(db->getChatById(chatId(5)));
    EXPECT_EQ(db->getDirectChatWithUser(test::kOwnerB)->id, chatId(1));
    db->createChat(direct(chatId(6), "unknown"));
    // Chats 2 and 6 both carry this placeholder, and the lookup answers with the one written last.
    EXPECT_EQ(db->getDirectChatWithUser("unknown")->id, chatId(6));
}

// What the merges told the state kept outside the file, from → into.
std::vector<std::pair<QString, QString>>& toldMoves() {
    static std::vector<std::pair<QString, QString>> told;
    static std::once_flag once;
    // Registers the callback once per process, since a second registration would record each move
    // twice. It stays in place for later tests, so a test that reads the list clears it first.
    std::call_once(once, [] {
        chat::addConversationMove([](const chat::AccountId&, const QString& from, const QString& into) {
            told.emplace_back(from, into);
        });
    });
    return told;
}

// One direct chat per peer, and nothing of the other chat lost on the way there: its
// messages, tombstones, auto-delete rule and list marks move into the kept one.
TEST_F(ChatQueriesTest, APeerKeepsOneDirectChatAndEverythingOfTheOther) {
    toldMoves().clear();
    // Ordered by sequence number, so a merged chat must show its messages in that order whichever
    // chat they came from.
    auto messagesOf = [&](int n) {
        QStringList out;
        for (const auto& row : db->select("SELECT id FROM messages WHERE conversation_id = ? ORDER BY sequence_number",
                                          {chatId(n)}))
            out << row.at(0).toText();
        return out;
    };
    // Asks the table directly, because a lookup that returns one chat would hide a second row of
    // the same peer.
    auto directRows = [&](const QString& peer) {
        QStringList out;
        for (const auto& row : db->select("SELECT id FROM chats WHERE type = 'direct' AND participant_id = ?", {peer}))
            out << row.at(0).toText();
        return out;
    };
    auto mids = [](std::initializer_list<int> ns) {
        QStringList out;
        for (int n : ns) out << test::testId('m', n);
        return out;
    };
    // The pin, the unread count of 2, the tombstone and the auto-delete rule are all set on chat
    // 1, to be looked for again under each id that takes its place.
    auto chat1 = direct(chatId(1), test::kOwnerB);
    chat1.isPinned = true;
    chat1.unreadCount = 2;
    db->createChat(chat1);
    db->insert(message(1, chatId(1)));
    db->insert(message(2, chatId(1)));
    db->insert(chat::DeletedMessageTombstonesCompanion::insert(test::testId('m', 90), chatId(1)));
    auto rule = chat::MessageRetentionCompanion::insert("chat", "delete", 7);
    rule.chatId = chatId(1);
    db->insert(rule);
    db->createChat(direct(chatId(2), "unknown"));
    db->insert(message(3, chatId(2)));

    // A placeholder that learns the peer joins the peer's chat.
    db->updateChatParticipant(chatId(2), test::kOwnerB);
    // Chat 1 already belongs to the peer, so the placeholder gives way: its message 3 moves over
    // and its row disappears.
    EXPECT_FALSE(db->getChatById(chatId(2)));
    EXPECT_EQ(messagesOf(1), mids({1, 2, 3}));

    // The conversation the server names for the pair takes everything in.
    auto named = direct(chatId(3), test::kOwnerB);
    named.unreadCount = 1;
    // No row 3 exists yet, so chat 1's row is renamed to it. The unread count of 1 that the
    // companion carries is not taken over; the row keeps its own 2.
    EXPECT_EQ(db->keepDirectChat(named), chatId(3));
    EXPECT_EQ(directRows(test::kOwnerB), QStringList{chatId(3)});
    EXPECT_EQ(messagesOf(3), mids({1, 2, 3}));
    EXPECT_TRUE(chat(3).isPinned);
    EXPECT_EQ(chat(3).unreadCount, 2) << "the renamed row keeps its marks";
    EXPECT_EQ(db->select("SELECT conversation_id FROM deleted_message_tombstones").front().at(0).toText(), chatId(3));
    EXPECT_EQ(db->select("SELECT chat_id FROM message_retention WHERE scope = 'chat'").front().at(0).toText(), chatId(3));
    // Named again while another row appeared around the rule: merged, marks added up.
    db->execute("DROP INDEX idx_chats_direct_peer");
    // A second row of the peer can be written now that the index is dropped. It stays dropped
    // until the database is reopened below, which also lets the three rows of the older file be
    // written.
    auto around = direct(chatId(4), test::kOwnerB);
    around.unreadCount = 5;
    // A plain insert writes the row as given, whereas createChat would answer with the peer's
    // existing chat.
    db->insert(around);
    db->insert(message(4, chatId(4)));
    EXPECT_EQ(db->keepDirectChat(named), chatId(3));
    EXPECT_EQ(directRows(test::kOwnerB), QStringList{chatId(3)});
    EXPECT_EQ(messagesOf(3), mids({1, 2, 3, 4}));
    // The 2 of chat 3 and the 5 of chat 4 make 7; the 1 in the companion is left out again.
    EXPECT_EQ(chat(3).unreadCount, 7);
    EXPECT_TRUE(chat(3).isPinned);
    EXPECT_EQ(toldMoves(), (std::vector<std::pair<QString, QString>>{
                               {chatId(2), chatId(1)}, {chatId(1), chatId(3)}, {chatId(4), chatId(3)}}));
    // Placeholders may be many.
    db->createChat(direct(chatId(5), "unknown"));
    db->createChat(direct(chatId(6), "unknown"));
    EXPECT_EQ(directRows("unknown").size(), 2);

    // An older file: three rows of one peer, the newest message in the second; opened, they
    // are one, and a second row can no longer be written around the rule.
    toldMoves().clear();
    const QString peer = test::testId('p', 3);
    for (int n : {7, 8, 9}) db->insert(direct(chatId(n), peer));
    // The instants are 10:00Z in chat 7, 11:00Z in chat 8 and 10:30Z in chat 9, each stored in a
    // different form, so they must be compared as times.
    const struct { int message, chat; const char* at; } older[] = {
        {10, 7, "2024-03-01T10:00:00.000Z"}, {30, 8, "2024-03-01T12:00:00.000 +01:00"},
        {20, 9, "2024-03-01 10:30:00"}};
    for (const auto& m : older) {
        db->insert(message(m.message, chatId(m.chat)));
        db->execute("UPDATE messages SET created_at = ? WHERE id = ?", {QString::fromLatin1(m.at), test::testId('m', m.message)});
    }
    // The joining of rows already in the file happens on opening, so the database is closed and
    // opened again under the same account.
    db->close();
    db = std::make_shared<chat::ChatDatabase>(chat::AccountId(test::kOwnerA));
    EXPECT_EQ(directRows(peer), QStringList{chatId(8)}) << "its newest message is of 11:00Z";
    EXPECT_EQ(messagesOf(8), mids({10, 20, 30}));
    EXPECT_EQ(db->getDirectChatWithUser(peer)->id, chatId(8));
    // Chats 7 and 9 each moved into chat 8, and the kept chat itself is not told as a move.
    EXPECT_EQ(toldMoves().size(), 2u);
    // The throw also shows that opening brought back the index dropped above.
    EXPECT_THROW(db->insert(direct(chatId(11), peer)), std::exception);
}

}  // namespace

// Lookups by id are reused between writes; each kind of write must still be seen by the
// next lookup.
TEST_F(ChatQueriesTest, RepeatedLookupsSeeEveryKindOfWrite) {
    db->createChat(direct(chatId(1), test::kOwnerB));
    db->upsertUser(user(1, "before"));
    const QString userId = test::testId('u', 1);
    // The chat must exist, as the lookup is dereferenced; a chat without a name reads as empty
    // text.
    auto name = [&] { return db->getChatById(chatId(1))->name.value_or(QString()); };
    auto username = [&] { return db->getUserById(userId)->username; };
    struct Case { const char* what; std::function<void(const QString&)> write; };
    const Case cases[] = {
        {"typed write", [&](const QString& v) {
             db->updateChatName(chatId(1), v);
             db->execute("UPDATE users SET username = ? WHERE id = ?", {v, userId});
         }},
        {"another connection", [&](const QString& v) {
             // Nothing tells the first database about this write: no notice is sent, so the next
             // lookup has to find out by itself that the file has changed.
             chat::sqlite::Connection other(dbPath());
             other.execute("UPDATE chats SET name = ? WHERE id = ?", {v, chatId(1)});
             other.execute("UPDATE users SET username = ? WHERE id = ?", {v, userId});
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        const QString value = QStringLiteral("v%1").arg(++n);
        // These lookups do more than check the starting state. They put a result in place that
        // could be reused, without which the lookups after the write would read afresh and prove
        // nothing.
        EXPECT_NE(name(), value);
        EXPECT_NE(username(), value);
        c.write(value);
        EXPECT_EQ(name(), value) << c.what;
        EXPECT_EQ(username(), value) << c.what;
    }

    // A read inside a transaction that is rolled back leaves nothing behind.
    const QString kept = name();
    EXPECT_THROW(db->transaction([&] {
                     db->updateChatName(chatId(1), "rolled back");
                     // The lookup sees the uncommitted name, and reading it here is what could
                     // leave it behind after the rollback.
                     EXPECT_EQ(name(), "rolled back");
                     throw std::runtime_error("undo");
                 }),
                 std::runtime_error);
    // Back to "v2", the value the second case wrote.
    EXPECT_EQ(name(), kept);

    // An absent row is found once it is written.
    EXPECT_FALSE(db->getChatById(chatId(2)));
    // The miss just before must not be reused past this write.
    db->createChat(direct(chatId(2), peer(2)));
    EXPECT_TRUE(db->getChatById(chatId(2)));
}
