/*
 * Drives the chat providers through one scope against a real SQLite chat database and checks what
 * a listener sees. A test takes its subscription, writes through db(), and lets pending work run
 * with settle() or by moving the fake clock; the subscription then holds the new value. Order
 * matters throughout: a value read before settle() is still the old one, and a list kept from
 * before a write serves as the reference for what the write changed. Lists follow table changes by
 * themselves, while a single user is looked up, awaited with retries, and read again on a profile
 * signal. The last tests cover state outside the database: the messaging slot, avatar stamps and a
 * pending chat selection.
 */
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/services/data/user_profile_events.h"

#include "velm_chat/database/chat_database.h"
#include "velm_chat/providers/avatar_provider.h"
#include "velm_chat/providers/messaging_providers.h"
#include "velm_chat/providers/user_row_batch.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/messaging/messaging_facade.h"
#include "tests/velm_chat/providers/provider_fixture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <functional>

using namespace velm;
using test::ChatDbFixture;

namespace {

class DatabaseProviderTest : public test::ProviderTest {
protected:
    // The peer number becomes the other side's user id, so tests that add two chats pass different
    // numbers and get two distinct direct chats.
    void addChat(const QString& id, int peer) { db().createChat(ChatDbFixture::direct(id, test::testId('u', peer))); }
};

TEST_F(DatabaseProviderTest, TheChatListDropsEqualListsAndDeliversChangedOnes) {
    addChat(test::kChat1, 1);
    auto sub = scope.listen(chat::chatsStreamProvider);
    int delivered = 0;
    sub.onChange([&] { ++delivered; });
    // The first list is there without a settle(), and it does not count as a change: the counter
    // still reads 0 after the next re-run.
    ASSERT_TRUE(sub.value().hasValue());
    // Holding the list keeps it alive, so a later comparison tells the same instance from a new
    // one that could otherwise reuse its address.
    const chat::ChatRows first = sub.value().value().rows;
    ASSERT_EQ(first->size(), 1u);

    // A re-run with the same rows delivers nothing and keeps the list instance.
    db().notifyTablesChanged();
    settle();
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(sub.value().value().rows, first);

    // The unread count is the one thing that differs from the first list, so equality has to look
    // at row contents and not just at ids or the row count.
    db().incrementUnreadCount(test::kChat1);
    db().notifyTablesChanged();
    settle();
    // The write and the explicit notification both come before one settle(), and together they
    // lead to a single delivery.
    EXPECT_EQ(delivered, 1);
    EXPECT_NE(sub.value().value().rows, first);
    EXPECT_EQ(sub.value().value().rows->front().unreadCount, 1);
}

// A list changed by rows written on the list's own connection names their chats and leads
// from the list delivered just before it, so its readers work on those rows alone; a list
// read whole names none.
TEST_F(DatabaseProviderTest, AChangedChatListNamesTheChatsItsWritesChanged) {
    addChat(test::kChat1, 1);
    addChat(test::kChat2, 2);
    auto sub = scope.listen(chat::chatsStreamProvider);
    ASSERT_EQ(sub.value().value().rows->size(), 2u);
    EXPECT_TRUE(sub.value().value().change.whole) << "the first list";
    const chat::ChatRows first = sub.value().value().rows;
    // SQLite names the file behind the open handle; the last case needs that path to open a second
    // connection on the same database.
    const QString path = QString::fromUtf8(sqlite3_db_filename(db().connection().handle(), "main"));
    struct Case {
        const char* what;
        std::function<void()> write;
        QStringList named;  // none: read whole
    };
    // The cases run in order on one database and one subscription, so each starts from the list
    // the case before it left. By the third case chat 2 is gone, and the UPDATE without a WHERE
    // touches chat 1 alone.
    const Case cases[] = {
        {"one chat's new message",
         [&] { db().updateChatLastMessage(test::kChat1, test::testId('m', 1), "news", test::kOwnerB, core::DateTime::now()); },
         {test::kChat1}},
        {"a chat deleted",
         [&] {
             db().deleteChatById(test::kChat2);
             db().notifyTablesChanged();
         },
         {test::kChat2}},
        {"another connection's write",
         [&] {
             // This write bypasses db(), so its notification must be raised by hand, and the list
             // that follows is marked as read whole with no chats named. The connection is local
             // and closes when the lambda returns, before settle() re-reads the list.
             chat::sqlite::Connection other(path);
             other.exec("UPDATE chats SET unread_count = 5");
             db().notifyTablesChanged();
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Must be taken before the write: it is the list the change has to lead from, and the
        // source of the rows that should be carried over.
        const chat::ChatRows before = sub.value().value().rows;
        c.write();
        settle();
        const chat::ChatListUpdate after = sub.value().value();
        // Stops here if no new list came, since the checks below would then compare a list with
        // itself.
        ASSERT_NE(after.rows, before);
        EXPECT_EQ(after.change.whole, c.named.isEmpty());
        EXPECT_EQ(after.change.keys, c.named);
        EXPECT_EQ(after.changesFrom(before), !c.named.isEmpty());
        // In the first case the list before is the very first one, so the check would contradict
        // the line above it. From the second case on, the first list is at least two steps back
        // and a change must not claim to lead from it.
        if (before != first) {
            EXPECT_FALSE(after.changesFrom(first)) << "not the list right before";
        }
        // A list read whole names no chats and has no moves to check, so the rest applies to the
        // first two cases.
        if (c.named.isEmpty()) continue;
        // The rows a change does not name are the very rows of the list before it.
        std::vector<std::shared_ptr<const chat::Chat>> held;
        // Owning pointers are kept, not plain addresses: while the old rows live, a newly built
        // row cannot land at the address of one of them.
        for (size_t i = 0; i < before->size(); ++i) held.push_back(before->row(i));
        for (size_t i = 0; i < after.rows->size(); ++i) {
            const auto& row = after.rows->row(i);
            // Shared pointers compare by address, so this finds the same row object and not an
            // equal copy. For the new message, chat 2's row is carried over and chat 1's is new;
            // for the deletion, the remaining chat 1 row is carried over.
            const bool kept = std::find(held.begin(), held.end(), row) != held.end();
            EXPECT_EQ(kept, !c.named.contains(row->id)) << row->id.toStdString();
        }
        // Each named chat's place in the new list, from the moves the change tells.
        ASSERT_TRUE(after.change.movesTold());
        for (qsizetype k = 0; k < c.named.size(); ++k) {
            const auto at = std::find_if(after.rows->begin(), after.rows->end(),
                                         [&](const chat::Chat& row) { return row.id == c.named[k]; });
            // A named chat that is no longer in the list has place -1. Deleting chat 2 takes this
            // path: the search ends at end(), and the change must tell -1 for key 0.
            EXPECT_EQ(after.change.placeOfKey(k), at == after.rows->end() ? -1 : at - after.rows->begin())
                << c.named[k].toStdString();
        }
    }
    // Chat 2 has been deleted by now and chat 1 carries new text, yet the list held from the start
    // still has two rows with their old contents.
    EXPECT_EQ(first->size(), 2u) << "a list handed out is never changed in place";
    for (const chat::Chat& row : *first) EXPECT_NE(row.lastMessageText.value_or(QString()), QStringLiteral("news")) << "nor its rows";
}

TEST_F(DatabaseProviderTest, AnAccountSwitchRebuildsTheListsAndAReInstallDoesNot) {
    addChat(test::kChat1, 1);
    db().insert(ChatDbFixture::message(1));
    auto chats = scope.listen(chat::chatsStreamProvider);
    auto messages = scope.listen(chat::messagesStreamProvider(test::kChat1));
    int told = 0;
    chats.onChange([&] { ++told; });
    ASSERT_EQ(chats.value().value().rows->size(), 1u);
    ASSERT_EQ(messages.value().value()->size(), 1u);
    // Kept for comparing by identity: a re-install must hand out this same database, and a switch
    // must not.
    const auto dbOfA = scope.read(chat::chatDatabaseProvider);

    reinstall(test::kOwnerA);
    settle();
    EXPECT_EQ(told, 0) << "installing the account already installed rebuilds nothing";
    EXPECT_EQ(scope.read(chat::chatDatabaseProvider), dbOfA);

    switchTo(test::kOwnerB);
    // The number of notices is left open, because a switch may pass through more than one state
    // before the new list stands.
    EXPECT_GE(told, 1) << "listeners hear of the switch";
    EXPECT_NE(scope.read(chat::chatDatabaseProvider), dbOfA);
    EXPECT_EQ(chats.value().value().rows->size(), 0u) << "now the other account's database";
    EXPECT_EQ(messages.value().value()->size(), 0u);
    // After the switch db() is the second account's database, so this row reaches the subscription
    // that was opened under the first account. That shows the list is live on the new database and
    // was not merely emptied.
    addChat(test::kChat2, 2);
    settle();
    ASSERT_EQ(chats.value().value().rows->size(), 1u);
    EXPECT_EQ(chats.value().value().rows->front().id, test::kChat2);
}

TEST_F(DatabaseProviderTest, WithoutASessionListsAreEmptyAndLookupsNone) {
    // Signing out before the listens means the providers are built with no session at all, which
    // is a different path from losing one while listened to.
    signOut();
    auto chats = scope.listen(chat::chatsStreamProvider);
    auto messages = scope.listen(chat::messagesStreamProvider(test::kChat1));
    auto chatRow = scope.listen(chat::chatProvider(test::kChat1));
    auto user = scope.listen(chat::userProvider(test::testId('u', 1)));
    EXPECT_TRUE(chats.value().value().rows->empty());
    EXPECT_TRUE(messages.value().value()->empty());
    // Two layers are checked here: the lookup has completed with a value, and that value is an
    // empty optional. Loading or an error would fail the first check.
    ASSERT_TRUE(chatRow.value().hasValue());
    EXPECT_FALSE(chatRow.value().value().has_value());
    ASSERT_TRUE(user.value().hasValue()) << "no retries without a session";
    EXPECT_FALSE(user.value().value().has_value());
    // The service object does not depend on a session, so reading its provider works signed out as
    // well.
    EXPECT_EQ(scope.read(chat::databaseProvider), &chat::DatabaseService::instance());
}

TEST_F(DatabaseProviderTest, AUserRowIsAwaitedWithGrowingWaits) {
    struct Case {
        const char* what;
        qint64 writeAtMs;  // -1: never
        qint64 resolvedByMs;
        bool found;
    };
    const Case cases[] = {
        {"written after 1.2 s: found by the second retry, at 1.5 s", 1200, 1500, true},
        {"never written: none after 7.5 s of waiting", -1, 7500, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh id for each case, 10 and then 11, gives each its own provider, so the second
        // lookup cannot meet the first one's row.
        const QString id = test::testId('u', 10 + n++);
        auto user = scope.listen(chat::userProvider(id));
        ASSERT_TRUE(user.value().isLoading()) << c.what;
        qint64 at = 0;
        if (c.writeAtMs >= 0) {
            // The first case in numbers: 1200 ms pass, the row is written, 1500 - 1200 - 1 = 299
            // ms more lead to 1499 ms where the lookup still waits, and one further millisecond
            // resolves it. The write does not wake the lookup; the next retry finds the row.
            clock.clock.advance(c.writeAtMs);
            at = c.writeAtMs;
            db().upsertUser(chat::UsersCompanion::insert(id, "late", "late", "system"));
        }
        // For the row never written, at stays 0, so this moves to 7499 ms. The last millisecond
        // ends the waiting with an empty optional and not with an error.
        clock.clock.advance(c.resolvedByMs - at - 1);
        EXPECT_TRUE(user.value().isLoading()) << c.what;
        clock.clock.advance(1);
        ASSERT_TRUE(user.value().hasValue()) << c.what;
        EXPECT_EQ(user.value().value().has_value(), c.found) << c.what;
    }
}

// A row first stored with a placeholder name is read again once its profile came from the
// server: a list row does not keep "Loading..." for good.
TEST_F(DatabaseProviderTest, AUserIsReadAgainWhenItsProfileWasFetched) {
    const QString id = test::testId('u', 40);
    db().upsertUser(chat::UsersCompanion::insert(id, "user_0000", "Loading...", "system"));
    auto user = scope.listen(chat::userProvider(id));
    clock.clock.flush();
    ASSERT_TRUE(user.value().hasValue());
    EXPECT_EQ(user.value().value()->displayName, "Loading...");
    // The row is already corrected in the file here, but the provider keeps its old value: neither
    // the write nor the signal for user 41 makes it read again. The signal for its own id does.
    db().upsertUser(chat::UsersCompanion::insert(id, "ida", "Ida", "system"));
    Q_EMIT chat::UserProfileEvents::instance().hydrated(test::testId('u', 41));
    clock.clock.flush();
    EXPECT_EQ(user.value().value()->displayName, "Loading...") << "another user's profile changes nothing";
    Q_EMIT chat::UserProfileEvents::instance().hydrated(id);
    clock.clock.flush();
    ASSERT_TRUE(user.value().hasValue());
    EXPECT_EQ(user.value().value()->displayName, "Ida");
}

// Users read in one batch reach their providers as each would have read its own row; a
// write after the batch, or a user it did not read, goes to the file.
TEST_F(DatabaseProviderTest, AUserBatchServesTheRowsAsStoredUntilTheFileChanges) {
    const int stored = int(chat::UserRowBatch::kChunk) * 2 + 7;  // three chunks, the last one short
    QStringList ids;
    // One transaction keeps thousands of possible inserts to a single commit, where SQLite would
    // otherwise commit each statement by itself.
    db().transaction([&] {
        for (int i = 0; i < stored; ++i) {
            auto user = chat::UsersCompanion::insert(test::testId('u', i), QStringLiteral("user%1").arg(i),
                                                     QStringLiteral("Person %1").arg(i), "system");
            // A nickname on users 0, 3, 6 and so on gives the batch rows with the optional field
            // set and rows without it.
            if (i % 3 == 0) user.nickname = QStringLiteral("Nick %1").arg(i);
            db().upsertUser(user);
            ids << test::testId('u', i);
        }
    });
    const QString absent = test::testId('u', 90000);
    const QString renamed = test::testId('u', 1);
    const QString outside = test::testId('u', 90001);
    // Stored in the table but left out of ids, so the batch has no answer for this user.
    db().upsertUser(chat::UsersCompanion::insert(outside, "outside", "Outside", "system"));
    // The list also holds an id with no row and two ids a second time, so missing and duplicate
    // ids go through the same batch.
    ids << absent << ids.first() << renamed;

    std::vector<core::Subscription<core::FutureElement<std::optional<chat::User>>>> subs;
    {
        // The listens below have to happen inside this block, while the batch lives; it is the
        // block that limits its life.
        chat::UserRowBatch batch(db(), ids);
        // The stride of 97 spreads the samples over the chunks and, not being a multiple of 3,
        // mixes users with and without a nickname: 0 has one, 97 and 194 do not, 291 does again.
        for (int i = 0; i < stored; i += 97) subs.push_back(scope.listen(chat::userProvider(test::testId('u', i))));
        subs.push_back(scope.listen(chat::userProvider(absent)));
        // The order is the point: the batch has read the old name already, then the row changes,
        // and the provider is first listened to after that. Serving the batch's copy would show
        // "Person 1".
        db().upsertUser(chat::UsersCompanion::insert(renamed, "user1", "Renamed", "system"));
        subs.push_back(scope.listen(chat::userProvider(renamed)));
        subs.push_back(scope.listen(chat::userProvider(outside)));
    }
    // The last three subscriptions are the absent, the renamed and the outside user, in that
    // order, so the loop stops before them. Entry n was made for user n * 97.
    for (size_t n = 0; n + 3 < subs.size(); ++n) {
        const QString id = test::testId('u', int(n) * 97);
        ASSERT_TRUE(subs[n].value().hasValue()) << n;
        EXPECT_EQ(subs[n].value().value(), db().getUserById(id)) << n;
    }
    EXPECT_EQ(subs[0].value().value()->nickname, QStringLiteral("Nick 0"));
    EXPECT_TRUE(subs[subs.size() - 3].value().isLoading()) << "an absent user is awaited as before";
    ASSERT_TRUE(subs[subs.size() - 2].value().hasValue());
    EXPECT_EQ(subs[subs.size() - 2].value().value()->displayName, QStringLiteral("Renamed"))
        << "a row written after the batch is read from the file";
    ASSERT_TRUE(subs.back().value().hasValue()) << "a user the batch did not read is read alone";
    EXPECT_EQ(subs.back().value().value()->displayName, QStringLiteral("Outside"));

    // The absent user's lookup is still waiting after the batch is gone, so a row written now is
    // picked up once one retry step has passed.
    db().upsertUser(chat::UsersCompanion::insert(absent, "late", "Late", "system"));
    settle(chat::kUserRetryStepMs);
    ASSERT_TRUE(subs[subs.size() - 3].value().hasValue());
    EXPECT_EQ(subs[subs.size() - 3].value().value()->displayName, QStringLiteral("Late"));
}

TEST_F(DatabaseProviderTest, ABatchThatCannotReadLeavesEachUserToItsOwnRead) {
    db().execute("DROP TABLE users");
    // The table is gone before the batch is built, so its read fails. Construction must get
    // through that, and the error below then comes from the lookup's own read, naming the table.
    chat::UserRowBatch batch(db(), {test::testId('u', 1), test::testId('u', 2)});
    auto user = scope.listen(chat::userProvider(test::testId('u', 1)));
    ASSERT_TRUE(user.value().hasError());
    EXPECT_TRUE(user.value().error().contains("users")) << user.value().error().toStdString();
}

TEST_F(DatabaseProviderTest, AFailingLookupIsAnErrorAndNotRetried) {
    db().execute("DROP TABLE users");
    auto user = scope.listen(chat::userProvider(test::testId('u', 1)));
    // No time passes before this check. A lookup that treated the failure like a missing row would
    // still be loading here, waiting for its next retry.
    ASSERT_TRUE(user.value().hasError());
    EXPECT_TRUE(user.value().error().contains("users")) << user.value().error().toStdString();
}

// A messaging service standing in for the real one.
class FakeMessaging final : public chat::MessagingFacade {
public:
    // Takes the live query from the installed session's database, so a caller sees real chat rows
    // even with the fake in the slot.
    std::shared_ptr<chat::LiveQuery<std::vector<chat::Chat>>> conversationsStream() override {
        return chat::ChatSession::requireDb().watchAllChats();
    }
    QCoro::Task<chat::MessageResult> sendTextMessage(QString, QString) override {
        co_return chat::MessageResult::failure("not sent");
    }
    void invalidateOwnJoinedAtCache(const QString&) override {}
    QCoro::Task<> dispose() override {
        // Counted so that the test can tell a second disposal from none.
        ++disposals;
        co_return;
    }
    int disposals = 0;
};

TEST_F(DatabaseProviderTest, TheMessagingSlotFeedsItsProviderUntilDisposed) {
    {
        // Nothing is in the slot yet, so the provider holds an error. The inner block drops the
        // subscription again before the slot is filled.
        auto service = scope.listen(chat::messagingServiceProvider);
        ASSERT_TRUE(service.value().hasError());
        EXPECT_EQ(service.value().error(),
                  "Global messaging service not initialized. Call setGlobalMessagingServiceForProviders() first.");
    }
    auto fake = std::make_shared<FakeMessaging>();
    chat::setGlobalMessagingServiceForProviders(fake);
    // The provider does not retry by itself: the shell invalidates it.
    scope.invalidate(chat::messagingServiceProvider);
    {
        auto service = scope.listen(chat::messagingServiceProvider);
        ASSERT_TRUE(service.value().hasValue());
        EXPECT_EQ(service.value().value(), fake);
    }
    // Disposing calls dispose() on the service and empties the slot; the test's own pointer keeps
    // the fake alive so that its counter can still be read.
    run(chat::disposeGlobalMessagingService());
    EXPECT_EQ(fake->disposals, 1);
    EXPECT_EQ(chat::globalMessagingService(), nullptr);
    run(chat::disposeGlobalMessagingService());
    EXPECT_EQ(fake->disposals, 1) << "an empty slot completes at once";
    // Needed for the same reason as above: the provider looks at the slot when it is built, not
    // when the slot changes.
    scope.invalidate(chat::messagingServiceProvider);
    EXPECT_TRUE(scope.read(chat::messagingServiceProvider).hasError()) << "a rebuild finds the slot empty again";
}

TEST_F(DatabaseProviderTest, AvatarStampsChangePerIdAndKeepTheOthers) {
    auto avatars = scope.listen(chat::avatarRefreshProvider);
    auto notifier = avatars.value();
    notifier->refreshAvatar("a");
    notifier->refreshAvatar("b");
    const QString firstA = notifier->state().value("a");
    const QString b = notifier->state().value("b");
    EXPECT_EQ(firstA, QString::number(clock.clock.nowMs()));
    // A stamp is the clock's milliseconds as text, so the clock has to move for the second stamp
    // of "a" to differ from the first.
    clock.clock.advance(1);
    notifier->refreshAvatar("a");
    EXPECT_NE(notifier->state().value("a"), firstA);
    EXPECT_EQ(notifier->state().value("b"), b);
}

TEST_F(DatabaseProviderTest, AChatSelectionIsHandedOverAndCleared) {
    auto selection = scope.listen(chat::pendingChatSelectionProvider);
    int told = 0;
    selection.onChange([&] { ++told; });
    EXPECT_FALSE(selection.value().has_value());
    core::setProviderValue(scope, chat::pendingChatSelectionProvider,
                           std::optional<QVariantMap>(QVariantMap{{"chatId", test::kChat1}, {"isGroup", true}}));
    ASSERT_TRUE(selection.value().has_value());
    EXPECT_EQ(selection.value()->value("chatId").toString(), test::kChat1);
    // Clearing is setting an empty optional; whoever takes the selection over does this so that it
    // is not acted on twice.
    core::setProviderValue(scope, chat::pendingChatSelectionProvider, std::optional<QVariantMap>());
    EXPECT_FALSE(selection.value().has_value());
    // One notice for the selection and one for its clearing; the empty value at the start is not
    // told.
    EXPECT_EQ(told, 2);
}

}  // namespace
