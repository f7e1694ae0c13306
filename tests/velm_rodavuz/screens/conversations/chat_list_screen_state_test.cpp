#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"
#include "velm_rodavuz/utils/app_invite.h"

#include "velm_chat/models/chat_message.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_rodavuz/providers/hide_note_to_self.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/screens/chat/block_user_dialog.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/screens/chat/report_dialog.h"
#include "velm_rodavuz/screens/contacts/nickname_dialog.h"
#include "velm_rodavuz/screens/conversations/chat_list_person_actions.h"
#include "velm_chat/services/friendship/report_service.h"
#include "velm_chat/services/messaging/messaging_facade.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "tests/velm_rodavuz/support/support_inbox.h"
#include "tests/velm_chat/providers/provider_fixture.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>

using namespace velm;
using namespace velm::app;
using test::ChatDbFixture;
using test::kOwnerA;
using test::kOwnerB;
using test::testId;

namespace {

const QString kBenChat = test::kChat1;
const QString kClassChat = test::kChat2;
const QString kCemChat = testId('c', 3);
const QString kCem = testId('u', 3);

QCoro::Task<int> countOf(int n) { co_return n; }
QCoro::Task<int> failing(QString error) {
    throw std::runtime_error(error.toStdString());
    co_return 0;
}
QCoro::Task<bool> answered(bool ok) { co_return ok; }
QCoro::Task<std::vector<chat::Message>> found(std::vector<chat::Message> rows) { co_return rows; }
QCoro::Task<std::optional<QString>> idOf(std::optional<QString> id) { co_return id; }

const QString kSupport = testId('u', 77);

using test::SupportInbox;

class ChatListScreenStateTest : public test::ProviderTest {
protected:
    ChatListScreenStateTest() {
        // These cases list the notes chat; hiding it is the settings page's switch.
        scope.overrideWith(hideNoteToSelfProvider,
                           [](const core::ProviderRef&) { return std::make_shared<HideNoteToSelfNotifier>(false); });
        db().upsertUser(chat::UsersCompanion::insert(kOwnerB, "ben", "Ben", "system"));
        db().upsertUser(chat::UsersCompanion::insert(kCem, "cem", "Cem", "system"));
    }
    ~ChatListScreenStateTest() override {
        tester.reset();
        state.reset();
    }

    void open(ChatListScreenConfig config = {}, ChatListSources sources = {}) {
        state = std::make_unique<ChatListScreenState>(scope, navigator, std::move(config), std::move(sources));
        tester = std::make_unique<QAbstractItemModelTester>(&state->model(),
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
    }
    // A chat whose last message is minutesAgo old; its time is stored in UTC or local form.
    void addChat(chat::ChatsCompanion c, qint64 minutesAgo, bool utc, const QString& text) {
        const core::DateTime at = core::DateTime::now().addSeconds(-minutesAgo * 60);
        c.lastMessageAt = utc ? core::DateTime::fromMicrosecondsSinceEpoch(at.microsecondsSinceEpoch(), true) : at;
        c.lastMessageText = text;
        db().createChat(c);
    }
    // One direct chat per peer: the person of the numbered chat, with a stored name.
    QString person(int i) {
        const QString id = testId('u', 100 + i);
        db().upsertUser(chat::UsersCompanion::insert(id, QStringLiteral("person%1").arg(i),
                                                     QStringLiteral("Person %1").arg(i), "system"));
        return id;
    }
    void addUsualChats() {
        addChat(ChatDbFixture::direct(kBenChat, kOwnerB), 120, true, "see you at nine");
        auto group = chat::ChatsCompanion::insert(kClassChat, "group", chat::idListJson({kOwnerB, kCem}), "{}", "[]", "{}");
        group.name = QStringLiteral("Klasse 7b");
        group.lastMessageSenderId = kOwnerA;
        group.lastMessageStatus = QStringLiteral("read");
        group.isMuted = true;
        addChat(group, 60, false, "trip money @[" + kCem + "]");
        auto pinned = ChatDbFixture::direct(kCemChat, kCem);
        pinned.isPinned = true;
        pinned.unreadCount = 150;
        addChat(pinned, 3 * 24 * 60, false, "old but pinned");
        addChat(ChatDbFixture::direct(kOwnerA, kOwnerA), 10 * 24 * 60, true, "shopping list");
        db().notifyTablesChanged();
        settle();
    }
    QStringList order() const {
        QStringList ids;
        for (const auto& r : state->model().rows()) ids << r.chatId;
        return ids;
    }
    // Rows worked out by the list's updates and by the reads of its rows.
    qint64 rowsBuilt() const { return state->rowsBuilt() + state->rowsBuiltOnRead(); }
    QVariant role(int row, ConversationListModel::Role r) const {
        return state->model().data(state->model().index(row), r);
    }

    Navigator navigator;
    std::unique_ptr<ChatListScreenState> state;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(ChatListScreenStateTest, ShowsTheChatsInOrderAndFollowsAMessageFromAnotherAccount) {
    open();
    EXPECT_EQ(state->model().rowCount(), 0);
    addUsualChats();

    // Notes first, then pinned, then by the last message's instant whatever its stored form.
    ASSERT_EQ(order(), (QStringList{kOwnerA, kCemChat, kClassChat, kBenChat}));
    EXPECT_EQ(role(0, ConversationListModel::TitleRole), QStringLiteral("Note to Self"));
    EXPECT_EQ(role(1, ConversationListModel::UnreadBadgeRole), QStringLiteral("99+"));
    EXPECT_EQ(role(1, ConversationListModel::TimeTextRole), QStringLiteral("3d ago"));
    EXPECT_EQ(role(2, ConversationListModel::TitleRole), QStringLiteral("Klasse 7b"));
    EXPECT_EQ(role(2, ConversationListModel::PreviewRole), QStringLiteral("trip money @Cem"));
    EXPECT_EQ(role(2, ConversationListModel::SenderPrefixRole), QStringLiteral("You: "));
    EXPECT_EQ(role(2, ConversationListModel::StatusDotRole), QStringLiteral("read"));
    EXPECT_TRUE(role(2, ConversationListModel::MutedRole).toBool());
    EXPECT_EQ(role(3, ConversationListModel::TitleRole), QStringLiteral("Ben"));
    EXPECT_EQ(role(3, ConversationListModel::TimeTextRole), QStringLiteral("2h ago"));
    EXPECT_EQ(role(3, ConversationListModel::UnreadBadgeRole), QString());

    // Ben writes: his chat rises above the group with the new preview and one unread.
    chat::ChatMessage m;
    m.id = testId('m', 1);
    m.conversationId = kBenChat;
    m.senderId = kOwnerB;
    m.content = QStringLiteral("running late");
    m.createdAt = core::DateTime::now();
    m.updatedAt = m.createdAt;
    run(chat::DatabaseService::instance().insertMessageIfNotExists(m, core::DateTime::nowUtc()));
    settle();
    ASSERT_EQ(order(), (QStringList{kOwnerA, kCemChat, kBenChat, kClassChat}));
    EXPECT_EQ(role(2, ConversationListModel::PreviewRole), QStringLiteral("running late"));
    EXPECT_EQ(role(2, ConversationListModel::UnreadBadgeRole), QStringLiteral("1"));
    EXPECT_EQ(role(2, ConversationListModel::TimeTextRole), QStringLiteral("Just now"));

    // A mute that expires shows as unmuted once the list is read again.
    chat::DatabaseService::instance().setChatMuted(kClassChat, true, core::DateTime::now().addSeconds(1));
    settle();
    EXPECT_TRUE(role(3, ConversationListModel::MutedRole).toBool());
    clock.clock.advance(2000);
    state->appResumed();
    settle();
    EXPECT_FALSE(role(3, ConversationListModel::MutedRole).toBool());
}

TEST_F(ChatListScreenStateTest, OpensAChatOnThePhoneLayoutAndClearsTheSearchOnReturn) {
    addUsualChats();
    ChatListSources sources;
    sources.isMessagesBlocked = [](const QString& id) { return id == kOwnerB; };
    open({}, sources);
    navigator.push(QStringLiteral("home"));
    state->setSearchText(QStringLiteral("Be"));
    const int ben = state->model().indexOf(kBenChat);
    EXPECT_TRUE(role(ben, ConversationListModel::ShownRole).toBool());
    EXPECT_FALSE(role(state->model().indexOf(kClassChat), ConversationListModel::ShownRole).toBool());

    // The chat's newest GIF starts warming up; a file address in it is never handed on.
    auto gif = chat::MessagesCompanion::insert(testId('m', 90), kBenChat, kOwnerB, "gif", "read", "{}", "[]", "[]");
    gif.content = QStringLiteral(R"({"url":"https://gifs.example.org/a.gif","preview":"file:///etc/passwd"})");
    db().insert(gif);
    state->openChat(ben);
    EXPECT_EQ(logs.summaries().filter("WARMUP: precaching").size(), 1);
    EXPECT_TRUE(logs.summaries().filter("WARMUP: precaching").value(0).endsWith("WARMUP: precaching 1 GIF images for " + kBenChat + " (cap=0ms)"));
    EXPECT_TRUE(logs.summaries().filter("file://").isEmpty());
    ASSERT_EQ(navigator.currentName(), QStringLiteral("chat"));
    const QVariantMap args = navigator.routes().back().arguments;
    EXPECT_EQ(args["chatId"], kBenChat);
    EXPECT_EQ(args["displayName"], QStringLiteral("Ben"));
    EXPECT_EQ(args["peerUserId"], kOwnerB);
    EXPECT_EQ(args["isGroup"], false);
    EXPECT_EQ(args["initialBlocked"], true);
    EXPECT_EQ(args["isNoteToSelf"], false);
    EXPECT_EQ(state->searchQuery(), QStringLiteral("be"));

    ASSERT_TRUE(navigator.pop());
    EXPECT_EQ(state->searchQuery(), QString()) << "closing the chat page resets the search";

    state->openChat(state->model().indexOf(kOwnerA));
    EXPECT_EQ(navigator.routes().back().arguments["isNoteToSelf"], true);
    EXPECT_EQ(navigator.routes().back().arguments["peerUserId"], kOwnerA);
    navigator.pop();
    state->openChat(state->model().indexOf(kClassChat));
    EXPECT_EQ(navigator.routes().back().arguments["groupId"], kClassChat);
    EXPECT_EQ(navigator.routes().back().arguments["isGroup"], true);
}

// "Invite friends" hands the desktop's mail composer the invitation: its subject and its two lines.
TEST(AppInvite, TheInvitationCarriesItsSubjectAndTwoLines) {
    QList<QUrl> opened;
    app_invite::shareVelmInvite([&opened](const QUrl& url) {
        opened << url;
        return true;
    });
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].scheme(), "mailto");
    const QUrlQuery query(opened[0]);
    EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded), "Join me on velm");
    EXPECT_EQ(query.queryItemValue("body", QUrl::FullyDecoded),
              QString::fromUtf8("Join me on velm — a private, fast messenger.\nhttps://velm.chat/download"));
}

// "Link a device" leads to the linked-devices page by its name, which says it is not built
// yet, and never to a page named after the menu entry.
TEST_F(ChatListScreenStateTest, TheLinkEntryOpensTheNamedLinkedDevicesPage) {
    open({}, {});
    navigator.push(QStringLiteral("home"));
    state->openMenuEntry(QStringLiteral("link_device"));
    ASSERT_EQ(navigator.currentName(), QStringLiteral("LinkedDevicesScreen"));
    QObject parent;
    const ScreenInstance page = ScreenRegistry::create(ScreenRequest{navigator.currentName(), {}, {}}, &parent);
    auto* placeholder = qobject_cast<PlaceholderScreen*>(page.model);
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->title(), QStringLiteral("Linked devices"));
    EXPECT_FALSE(placeholder->note().isEmpty());
    EXPECT_FALSE(placeholder->canContinue());
}

TEST_F(ChatListScreenStateTest, TheSplitViewSelectsInsteadOfPushing) {
    addUsualChats();
    std::vector<QVariantMap> selected;
    ChatListScreenConfig config;
    config.isDesktop = true;
    config.onChatSelected = [&](const QVariantMap& s) { selected.push_back(s); };
    config.selectedChatId = kClassChat;
    open(config);
    EXPECT_TRUE(role(state->model().indexOf(kClassChat), ConversationListModel::SelectedRole).toBool());

    state->openChat(state->model().indexOf(kOwnerA));
    state->openChat(state->model().indexOf(kBenChat));
    EXPECT_TRUE(navigator.routes().empty());
    EXPECT_TRUE(logs.summaries().filter("WARMUP").isEmpty()) << "the split view opens without the warm-up";
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_EQ(selected[0]["contactName"], QStringLiteral("Note to Self"));
    EXPECT_EQ(selected[0]["isNoteToSelf"], false) << "the chat screen knows the notes chat by its id";
    EXPECT_FALSE(selected[0]["contactId"].isValid());
    EXPECT_EQ(selected[1]["contactId"], kOwnerB);

    // A contact without a conversation stands first, faded and inert, until its chat exists.
    const QString dana = testId('u', 4);
    state->setSelection(QStringLiteral("contact_") + dana, QStringLiteral("Dana"), dana);
    ASSERT_EQ(state->model().row(0).kind, ConversationRowKind::pendingContact);
    EXPECT_EQ(state->model().row(0).title, QStringLiteral("Dana"));
    state->openChat(0);
    EXPECT_EQ(selected.size(), 2u);
    state->setSearchText(QStringLiteral("d"));
    EXPECT_NE(state->model().row(0).kind, ConversationRowKind::pendingContact);
    state->clearSearch();
    db().createChat(ChatDbFixture::direct(testId('c', 4), dana));
    db().notifyTablesChanged();
    settle();
    EXPECT_NE(state->model().row(0).kind, ConversationRowKind::pendingContact);
    EXPECT_EQ(state->model().indexOf(QStringLiteral("contact_") + dana), -1);
    // The split view still shows Dana: her new chat is the row drawn selected, and no other.
    EXPECT_TRUE(role(state->model().indexOf(testId('c', 4)), ConversationListModel::SelectedRole).toBool());
    EXPECT_FALSE(role(state->model().indexOf(kClassChat), ConversationListModel::SelectedRole).toBool());
}

TEST_F(ChatListScreenStateTest, EmptyStatesFollowTheChatsAndTheFriends) {
    bool loaded = false;
    int friends = 0;
    bool hideNotes = true;
    ChatListSources sources;
    sources.friendshipLoaded = [&] { return loaded; };
    sources.friendCount = [&] { return friends; };
    sources.hideNoteToSelf = [&] { return hideNotes; };
    db().createChat(ChatDbFixture::direct(kOwnerA, kOwnerA));
    open({}, sources);

    // Only the hidden notes chat: the empty state, and nothing until the friends are known.
    EXPECT_TRUE(state->isShowingEmptyState());
    EXPECT_FALSE(state->startPanelVisible());
    EXPECT_FALSE(state->fabVisible());
    loaded = true;
    EXPECT_TRUE(state->startPanelVisible());
    EXPECT_EQ(state->startPanelText(), QStringLiteral("Add a contact"));
    EXPECT_FALSE(state->fabVisible());
    friends = 1;
    EXPECT_EQ(state->startPanelText(), QStringLiteral("Start a chat"));
    EXPECT_TRUE(state->fabVisible());
    state->openStartPanel();
    EXPECT_EQ(navigator.currentName(), QStringLiteral("friends"));

    hideNotes = false;
    state->refreshChats();
    settle();
    EXPECT_FALSE(state->isShowingEmptyState());
    EXPECT_EQ(state->model().rowCount(), 1);

    // The groups filter with only one-to-one chats names what is missing until a search is typed.
    state->cycleConversationFilter();
    EXPECT_EQ(state->filterLabel(), QStringLiteral("Groups"));
    EXPECT_EQ(state->noMatchText(), QStringLiteral("No groups to show"));
    state->setSearchText(QStringLiteral("x"));
    EXPECT_EQ(state->noMatchText(), QString());
    state->cycleConversationFilter();
    state->clearSearch();
    EXPECT_EQ(state->noMatchText(), QString()) << "the notes chat counts as one-to-one";
}

TEST_F(ChatListScreenStateTest, APeerWhoseRowArrivesLaterGetsItsName) {
    const QString late = testId('u', 9);
    db().createChat(ChatDbFixture::direct(kCemChat, kCem));
    db().createChat(ChatDbFixture::direct(kBenChat, late));
    open();
    ASSERT_EQ(order(), (QStringList{kBenChat, kCemChat}));
    EXPECT_EQ(state->model().row(0).kind, ConversationRowKind::directLoading);

    const qint64 built = rowsBuilt();

    db().upsertUser(chat::UsersCompanion::insert(late, "lena", "Lena", "system"));
    settle(chat::kUserRetryStepMs);
    settle();
    EXPECT_EQ(state->model().row(0).kind, ConversationRowKind::direct);
    EXPECT_EQ(rowsBuilt() - built, 1) << "only the row that reads her";
    EXPECT_EQ(state->model().row(0).kind, ConversationRowKind::direct);
    EXPECT_EQ(state->model().row(0).title, QStringLiteral("Lena"));
}

// A first build of a long list reads its people together: each row shows its person as
// stored, one not stored yet waits for its row, and a person renamed after the build redraws.
TEST_F(ChatListScreenStateTest, AFirstBuildOfManyRowsShowsEachPersonAsStored) {
    constexpr int kChats = 60;
    const auto peer = [](int i) { return testId('u', 100 + i); };
    for (int i = 0; i < kChats; ++i) {
        if (i % 10 != 5) {
            auto user = chat::UsersCompanion::insert(peer(i), QStringLiteral("person%1").arg(i),
                                                     QStringLiteral("Person %1").arg(i), "system");
            if (i % 10 == 3) user.nickname = QStringLiteral("Nick %1").arg(i);
            db().upsertUser(user);
        }
        addChat(ChatDbFixture::direct(testId('c', 100 + i), peer(i)), i + 1, true, "hi");
    }
    open();
    ASSERT_EQ(state->model().rowCount(), kChats);
    const ConversationListModel& rows = state->model();
    for (int i = 0; i < kChats; ++i) {
        ASSERT_EQ(rows.row(i).chatId, testId('c', 100 + i));
        if (i % 10 == 5) {
            EXPECT_EQ(rows.row(i).kind, ConversationRowKind::directLoading) << i;
            continue;
        }
        EXPECT_EQ(rows.row(i).kind, ConversationRowKind::direct) << i;
        const QString name = i % 10 == 3 ? QStringLiteral("Nick %1") : QStringLiteral("Person %1");
        EXPECT_EQ(rows.row(i).title, name.arg(i)) << i;
    }

    db().upsertUser(chat::UsersCompanion::insert(peer(5), "person5", "Late Five", "system"));
    db().upsertUser(chat::UsersCompanion::insert(peer(0), "person0", "Renamed Zero", "system"));
    scope.invalidate(chat::userProvider(peer(0)));
    settle(chat::kUserRetryStepMs);
    settle();
    EXPECT_EQ(state->model().row(0).title, QStringLiteral("Renamed Zero"));
    EXPECT_EQ(state->model().row(5).kind, ConversationRowKind::direct);
    EXPECT_EQ(state->model().row(5).title, QStringLiteral("Late Five"));
    EXPECT_EQ(state->model().row(1).title, QStringLiteral("Person 1"));
}

// What the model told its view since the spies were made.
struct ModelSignals {
    explicit ModelSignals(QAbstractItemModel& model)
        : resets(&model, &QAbstractItemModel::modelReset),
          moves(&model, &QAbstractItemModel::rowsMoved),
          inserts(&model, &QAbstractItemModel::rowsInserted),
          removals(&model, &QAbstractItemModel::rowsRemoved),
          changes(&model, &QAbstractItemModel::dataChanged) {}
    // The rows dataChanged named, one by one.
    QList<int> changedRows() const {
        QList<int> rows;
        for (const auto& args : changes) {
            for (int r = args[0].toModelIndex().row(); r <= args[1].toModelIndex().row(); ++r) rows << r;
        }
        return rows;
    }
    QSignalSpy resets, moves, inserts, removals, changes;
};

TEST_F(ChatListScreenStateTest, OneChatsChangeReachesTheModelAsThatRowsChange) {
    constexpr int kChats = 40;
    // The oldest chat is pinned: it stands first until it loses its pin.
    const QString pinned = testId('c', 100 + kChats - 1);
    for (int i = 0; i < kChats; ++i) {
        auto c = ChatDbFixture::direct(testId('c', 100 + i), person(i));
        c.isPinned = i == kChats - 1;
        addChat(c, 10 + i, true, QStringLiteral("words %1").arg(i));
    }
    open();
    ASSERT_EQ(state->model().rowCount(), kChats);
    const QString middle = testId('c', 120);
    ASSERT_EQ(order().indexOf(middle), 21);
    const qint64 builtAtOpen = state->rowsBuilt();

    // A new last message in one chat: that row is built anew and moves up under the pin,
    // and no other row is looked at or touched.
    {
        ModelSignals told(state->model());
        const qint64 visited = state->rowsVisited();
        const qint64 touched = state->model().rowsTouched();
        db().updateChatLastMessage(middle, testId('m', 1), QStringLiteral("news"), kOwnerB, core::DateTime::now());
        settle();
        EXPECT_EQ(state->rowsBuilt() - builtAtOpen, 1);
        EXPECT_EQ(state->rowsVisited() - visited, 1);
        EXPECT_EQ(state->model().rowsTouched() - touched, 1);
        EXPECT_EQ(order().indexOf(middle), 1);
        EXPECT_EQ(role(1, ConversationListModel::PreviewRole), QStringLiteral("news"));
        EXPECT_EQ(told.resets.size(), 0);
        EXPECT_EQ(told.inserts.size() + told.removals.size(), 0);
        EXPECT_EQ(told.moves.size(), 1);
        EXPECT_EQ(told.changedRows(), QList<int>{1});
    }

    // The pinned chat loses its pin: it goes down past every other row as one move.
    {
        ModelSignals told(state->model());
        db().execute("UPDATE chats SET is_pinned = 0 WHERE id = ?", {pinned});
        db().notifyTablesChanged();
        settle();
        EXPECT_EQ(state->rowsBuilt() - builtAtOpen, 2);
        EXPECT_EQ(order().front(), middle);
        EXPECT_EQ(order().back(), pinned);
        EXPECT_EQ(told.resets.size(), 0);
        EXPECT_EQ(told.inserts.size() + told.removals.size(), 0);
        EXPECT_EQ(told.moves.size(), 1);
        const QList<int> changed = told.changedRows();
        EXPECT_TRUE(changed.isEmpty() || changed == QList<int>{kChats - 1}) << changed.size();
    }

    // The minute's timer: the rows' times moved on, and each row is worked out again when it
    // is read, not before.
    const QString before = role(5, ConversationListModel::TimeTextRole).toString();
    const qint64 read = state->rowsBuiltOnRead();
    settle(ChatListScreenState::kTimeRefreshMs);
    EXPECT_EQ(state->rowsBuilt() - builtAtOpen, 2);
    EXPECT_NE(role(5, ConversationListModel::TimeTextRole).toString(), before);
    // Row 5, and the first row the model tester reads after each change.
    EXPECT_LE(state->rowsBuiltOnRead() - read, 2);
}

// Over a list of many chunks, with the notes chat far down the list and shown first: each
// change is applied as that one row's change, and the model and the displayed order read as
// the list read whole puts them.
TEST_F(ChatListScreenStateTest, ChangesAcrossAListOfManyChunksKeepTheWholeReadsOrder) {
    constexpr int kChats = 300;
    for (int i = 0; i < kChats; ++i) addChat(ChatDbFixture::direct(testId('c', 100 + i), person(i)), 10 + i, true, "hi");
    addChat(ChatDbFixture::direct(kOwnerA, kOwnerA), 5000, true, "shopping list");
    open();
    settle();
    ASSERT_EQ(state->model().rowCount(), kChats + 1);
    ASSERT_EQ(order().front(), kOwnerA);
    auto archive = [&](int i, bool on) {
        db().execute("UPDATE chats SET is_archived = ? WHERE id = ?", {on ? 1 : 0, testId('c', 100 + i)});
        db().notifyTablesChanged();
    };
    auto lastAt = [&](int i, qint64 minutesAgo) {
        db().updateChatLastMessage(testId('c', 100 + i), testId('m', i), QStringLiteral("news"), kOwnerB,
                                   core::DateTime::now().addSeconds(-minutesAgo * 60));
    };
    struct Case {
        const char* what;
        std::function<void()> write;
        int rowsBuilt;
    };
    const Case cases[] = {
        {"a new message from the list's end", [&] { lastAt(kChats - 1, 0); }, 1},
        {"a new message from the middle", [&] { lastAt(150, 0); }, 1},
        {"moved down past most chunks", [&] { lastAt(3, 4000); }, 1},
        {"moved below the notes chat", [&] { lastAt(4, 6000); }, 1},
        {"archived", [&] { archive(200, true); }, 0},
        {"back from the archive", [&] { archive(200, false); }, 1},
        {"deleted", [&] {
             db().deleteChatById(testId('c', 100 + 77));
             db().notifyTablesChanged();
         }, 0},
        {"a new chat", [&] { addChat(ChatDbFixture::direct(testId('c', 999), person(899)), 1, true, "new"); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelSignals told(state->model());
        const qint64 built = state->rowsBuilt();
        const qint64 visited = state->rowsVisited();
        c.write();
        settle();
        EXPECT_EQ(state->rowsBuilt() - built, c.rowsBuilt);
        EXPECT_EQ(state->rowsVisited() - visited, c.rowsBuilt) << "no other row looked at";
        EXPECT_EQ(told.resets.size(), 0);
        QStringList whole{kOwnerA};
        const auto read = db().watchAllChats();
        for (const chat::Chat& row : read->value())
            if (row.id != kOwnerA) whole << row.id;
        EXPECT_EQ(order(), whole);
        QStringList displayed;
        for (const chat::Chat& row : *state->displayedChats()) displayed << row.id;
        EXPECT_EQ(displayed, whole);
    }
}

// A long list builds only the rows the view reads, and follows only their people; every
// row read later, near or far, reads as a build of the whole list gives it.
TEST_F(ChatListScreenStateTest, ALongListBuildsTheRowsReadAndEachReadsAsAWholeBuildGivesIt) {
    constexpr int kChats = 400;
    const auto peer = [](int i) { return testId('u', 100 + i); };
    for (int i = 0; i < kChats; ++i) {
        auto user = chat::UsersCompanion::insert(peer(i), QStringLiteral("person%1").arg(i),
                                                 QStringLiteral("Person %1").arg(i), "system");
        if (i % 7 == 3) user.nickname = QStringLiteral("Nick %1").arg(i);
        db().upsertUser(user);
        const QString id = testId('c', 100 + i);
        if (i % 5 == 0) {
            auto group = chat::ChatsCompanion::insert(id, "group", chat::idListJson({peer(i), kCem}), "{}", "[]", "{}");
            group.name = QStringLiteral("Group %1").arg(i);
            group.lastMessageSenderId = i % 10 == 0 ? peer(i) : kOwnerA;
            group.unreadCount = i;
            addChat(group, i + 1, i % 2 == 0, "see @[" + kCem + "]");
            continue;
        }
        auto direct = ChatDbFixture::direct(id, peer(i));
        direct.isPinned = i % 97 == 1;
        direct.isMuted = i % 5 == 1;
        direct.unreadCount = i % 5 == 2 ? 150 : 0;
        direct.lastMessageSenderId = i % 5 == 3 ? kOwnerA : peer(i);
        direct.lastMessageStatus = QStringLiteral("read");
        addChat(direct, i * 90, i % 2 == 1, QStringLiteral("words %1").arg(i));
    }
    addChat(ChatDbFixture::direct(kOwnerA, kOwnerA), 5000, true, "shopping list");
    open();
    ASSERT_EQ(state->model().rowCount(), kChats + 1);
    EXPECT_EQ(state->rowsBuilt(), 0);
    EXPECT_LT(state->rowsBuiltOnRead(), 3) << "no row drawn yet";
    EXPECT_LT(state->usersObserved(), 3);

    // What a build of the whole list gives each row, in the displayed order.
    RowContext whole;
    whole.currentUserId = kOwnerA;
    whole.now = core::DateTime::now();
    whole.user = [this](const QString& id) { return ObservedUser::of(db().getUserById(id)); };
    std::vector<ChatListTileData> expected;
    for (const chat::Chat& c : *state->displayedChats()) expected.push_back(buildConversationRow(c, whole));
    ASSERT_EQ(expected.size(), size_t(kChats + 1));

    // The first screen, then a jump to the list's end, then the rest.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(role(i, ConversationListModel::TitleRole), expected[size_t(i)].title) << i;
    EXPECT_LE(state->rowsBuiltOnRead(), 12);
    EXPECT_LE(state->usersObserved(), 24);
    for (int i = kChats; i > kChats - 12; --i) ASSERT_EQ(state->model().row(i), expected[size_t(i)]) << i;
    EXPECT_LE(state->rowsBuiltOnRead(), 24);
    for (int i = 0; i <= kChats; ++i) ASSERT_EQ(state->model().row(i), expected[size_t(i)]) << i;
    EXPECT_EQ(role(0, ConversationListModel::TitleRole), QStringLiteral("Note to Self"));
    EXPECT_EQ(state->rowsBuiltOnRead(), kChats + 1) << "each row built once";

    // A person renamed: only the row that reads them is built again, when read; no other row
    // is looked at.
    const qint64 visited = state->rowsVisited();
    ModelSignals told(state->model());
    db().upsertUser(chat::UsersCompanion::insert(peer(398), "person398", "Renamed", "system"));
    scope.invalidate(chat::userProvider(peer(398)));
    settle(chat::kUserRetryStepMs);
    settle();
    const int renamed = state->model().indexOf(testId('c', 100 + 398));
    EXPECT_EQ(told.changedRows(), QList<int>{renamed});
    EXPECT_EQ(role(renamed, ConversationListModel::TitleRole), QStringLiteral("Renamed"));
    EXPECT_EQ(state->rowsBuiltOnRead(), kChats + 2);
    EXPECT_EQ(state->rowsBuilt(), 0);
    EXPECT_EQ(state->rowsVisited(), visited);
}

TEST_F(ChatListScreenStateTest, OnlyTheRowsAskedForMakeTheirAvatars) {
    for (int i = 0; i < 30; ++i) addChat(ChatDbFixture::direct(testId('c', 100 + i), person(i)), 10 + i, true, "hi");
    open();
    ASSERT_EQ(state->model().rowCount(), 30);
    EXPECT_EQ(state->model().avatarStatesMade(), 0) << "no row was drawn, so none loads a picture";

    const QVariant drawn = role(4, ConversationListModel::UserAvatarRole);
    ASSERT_NE(drawn.value<QObject*>(), nullptr);
    EXPECT_EQ(role(4, ConversationListModel::UserAvatarRole).value<QObject*>(), drawn.value<QObject*>());
    EXPECT_EQ(state->model().avatarStatesMade(), 1);

    // The drawn row's chat leaves: its avatar goes with it.
    db().deleteChatById(order().at(4));
    db().notifyTablesChanged();
    settle();
    EXPECT_EQ(state->model().rowCount(), 29);
    EXPECT_EQ(state->model().avatarStatesMade(), 0);
}

TEST_F(ChatListScreenStateTest, TheFirstDrawnFrameCatchesTheAvatarsUpOnce) {
    int passes = 0;
    ChatListSources sources;
    sources.avatarCursorSync = [&passes] { ++passes; };
    open({}, sources);
    state->watchFirstFrame(nullptr);
    EXPECT_EQ(passes, 0) << "no window, nothing drawn";
    state->firstFrameDrawn();
    state->firstFrameDrawn();
    EXPECT_EQ(passes, 1);
}

// The sheet's entries of each kind of chat: the notes chat is no one to block or report,
// a group neither, and a one-to-one chat offers "Unblock" once its peer is blocked.
TEST_F(ChatListScreenStateTest, TheOptionsSheetKnowsItsKindOfChat) {
    addUsualChats();
    ChatListSources sources;
    sources.isUserBlocked = [](const QString& id) { return id == kCem; };
    open({}, sources);
    struct Case {
        QString chatId;
        bool notes, direct, blocked;
    };
    for (const Case& c : std::vector<Case>{{kOwnerA, true, false, false},
                                           {kClassChat, false, false, false},
                                           {kBenChat, false, true, false},
                                           {kCemChat, false, true, true}}) {
        SCOPED_TRACE(c.chatId.toStdString());
        state->showChatOptions(state->model().indexOf(c.chatId));
        EXPECT_EQ(state->optionsIsNoteToSelf(), c.notes);
        EXPECT_EQ(state->optionsIsDirect(), c.direct);
        EXPECT_EQ(state->optionsBlocked(), c.blocked);
        state->closeChatOptions();
    }
}

TEST_F(ChatListScreenStateTest, ClearAndDeleteAskFirstAndTellWhatTheyDid) {
    addUsualChats();
    DialogService dialogs(navigator);
    SnackBarHost snacks;
    QStringList cleared;
    QString answer = QStringLiteral("Cancel");
    dialogs.setScript([&answer](const DialogRequest&) { return std::optional<QString>(answer); });
    ChatListSources sources;
    sources.dialogs = [&dialogs] { return &dialogs; };
    sources.snackBars = [&snacks] { return &snacks; };
    sources.clearChat = [&cleared](QString chatId) {
        cleared << chatId;
        return countOf(3);
    };
    open({}, sources);
    const int ben = state->model().indexOf(kBenChat);

    state->showChatOptions(ben);
    state->clearChatFromOptions();
    settle();
    EXPECT_FALSE(state->optionsOpen());
    EXPECT_TRUE(cleared.isEmpty()) << "cancelled";
    ASSERT_EQ(dialogs.asked().size(), 1u);
    EXPECT_EQ(dialogs.asked()[0].title, QStringLiteral("Clear Chat"));
    EXPECT_EQ(dialogs.asked()[0].message,
              QStringLiteral("This will permanently delete all messages and media in \"Ben\" from your device. The chat "
                             "will remain in your list.\n\nThis action cannot be undone."));

    answer = QStringLiteral("Clear");
    state->showChatOptions(ben);
    state->clearChatFromOptions();
    settle();
    EXPECT_EQ(cleared, QStringList{kBenChat});
    EXPECT_EQ(snacks.shown().mid(0), (QStringList{"Clearing chat...", "Cleared 3 messages from \"Ben\""}));

    // Delete goes through the chat database: the row leaves the list and stays gone.
    answer = QStringLiteral("Delete");
    state->showChatOptions(state->model().indexOf(kBenChat));
    state->deleteChatFromOptions();
    settle();
    EXPECT_EQ(dialogs.asked().back().title, QStringLiteral("Delete Chat"));
    EXPECT_EQ(snacks.text(), QStringLiteral("Deleted \"Ben\" (0 messages)"));
    EXPECT_EQ(state->model().indexOf(kBenChat), -1);
    EXPECT_FALSE(db().getChatById(kBenChat));

    // A failure is said and logged; the list keeps the chat.
    sources.deleteChat = [](QString) { return failing(QStringLiteral("disk full")); };
    state.reset();
    open({}, sources);
    state->showChatOptions(state->model().indexOf(kClassChat));
    state->deleteChatFromOptions();
    settle();
    EXPECT_EQ(snacks.text(), QStringLiteral("Failed to delete chat: disk full"));
    EXPECT_EQ(snacks.tone(), SnackTone::Error);
    EXPECT_TRUE(logs.contains(QStringLiteral("Error deleting chat: disk full")));
    EXPECT_NE(state->model().indexOf(kClassChat), -1);
}

TEST_F(ChatListScreenStateTest, HidingTheNotesChatCanBeUndoneForFourSeconds) {
    addUsualChats();
    SnackBarHost snacks;
    ChatListSources sources;
    sources.snackBars = [&snacks] { return &snacks; };
    open({}, sources);
    state->showChatOptions(state->model().indexOf(kOwnerA));
    state->hideNoteToSelfFromOptions();
    settle();
    EXPECT_EQ(state->model().indexOf(kOwnerA), -1);
    EXPECT_EQ(snacks.text(), QStringLiteral("my notes hidden from chat list"));
    EXPECT_EQ(snacks.actionLabel(), QStringLiteral("Undo"));
    snacks.triggerAction();
    settle();
    EXPECT_EQ(state->model().indexOf(kOwnerA), 0) << "back, first";

    state->showChatOptions(state->model().indexOf(kOwnerA));
    state->hideNoteToSelfFromOptions();
    settle(4000);
    EXPECT_FALSE(snacks.visible()) << "the undo is gone after four seconds";
    EXPECT_EQ(state->model().indexOf(kOwnerA), -1);

    // Another chat's sheet has no such entry.
    state->showChatOptions(state->model().indexOf(kBenChat));
    state->hideNoteToSelfFromOptions();
    EXPECT_NE(state->model().indexOf(kBenChat), -1);
}

TEST_F(ChatListScreenStateTest, BlockingFromTheListDoesTheChosenChatActionAndSaysSo) {
    addUsualChats();
    DialogService dialogs(navigator);
    SnackBarHost snacks;
    int choice = 2;
    bool blockTaken = true;
    QStringList calls;
    dialogs.setScript([&choice](const DialogRequest& r) {
        if (auto* d = qobject_cast<BlockUserDialog*>(r.content.data())) d->setChatAction(choice);
        return std::optional<QString>(r.actions.last());
    });
    ChatListSources sources;
    sources.dialogs = [&dialogs] { return &dialogs; };
    sources.snackBars = [&snacks] { return &snacks; };
    sources.isUserBlocked = [&calls](const QString& id) { return calls.contains("block " + id); };
    sources.blockUser = [&calls, &blockTaken](QString id, chat::BlockScope) {
        calls << "block " + id;
        return answered(blockTaken);
    };
    sources.unblockUser = [&calls](QString id) {
        calls << "unblock " + id;
        return answered(true);
    };
    sources.clearMessagesBySender = [&calls](QString chatId, QString sender) {
        calls << "clear " + chatId + " " + sender;
        return countOf(0);
    };
    sources.deleteChat = [&calls](QString chatId) {
        calls << "delete " + chatId;
        return countOf(4);
    };
    open({}, sources);

    state->showChatOptions(state->model().indexOf(kBenChat));
    state->blockFromOptions();
    settle();
    EXPECT_EQ(dialogs.asked().back().kind, QStringLiteral("block_user"));
    EXPECT_EQ(calls, (QStringList{"block " + kOwnerB, "delete " + kBenChat}));
    EXPECT_EQ(snacks.text(), QStringLiteral("Ben blocked and chat deleted"));
    EXPECT_EQ(snacks.tone(), SnackTone::Success);
    EXPECT_FALSE(state->isBlocking());

    // Now blocked: the same entry unblocks.
    state->showChatOptions(state->model().indexOf(kBenChat));
    EXPECT_TRUE(state->optionsBlocked());
    state->blockFromOptions();
    settle();
    EXPECT_EQ(dialogs.asked().back().title, QStringLiteral("Unblock User"));
    EXPECT_EQ(snacks.text(), QStringLiteral("Ben has been unblocked"));

    // Clearing their messages may clear none; a refused block changes nothing.
    calls.clear();
    choice = 1;
    state->showChatOptions(state->model().indexOf(kCemChat));
    state->blockFromOptions();
    settle();
    EXPECT_EQ(calls, (QStringList{"block " + kCem, "clear " + kCemChat + " " + kCem}));
    EXPECT_EQ(snacks.text(), QStringLiteral("Cem blocked and 0 of their messages cleared"));
    calls.clear();
    blockTaken = false;
    state->showChatOptions(state->model().indexOf(kBenChat));
    state->blockFromOptions();
    settle();
    EXPECT_EQ(calls.size(), 1);
    EXPECT_EQ(snacks.text(), QStringLiteral("Failed to block user"));
    EXPECT_FALSE(state->isBlocking());
}

// A row's avatar opens the sheet about its person or group, whose doors lead to the chat,
// the group's page and the call (not ready while no call engine has started).
TEST_F(ChatListScreenStateTest, ARowsAvatarOpensTheSheetAboutItsPersonOrGroup) {
    addUsualChats();
    QStringList snacks;
    ChatListSources sources;
    sources.showSnack = [&snacks](const QString& text, qint64) { snacks << text; };
    open({}, sources);
    navigator.push(QStringLiteral("home"));
    ChatAvatarActionsSheet& sheet = state->avatarActions();

    state->showAvatarActions(state->model().indexOf(kOwnerA));
    EXPECT_FALSE(sheet.isOpen()) << "the notes row has no sheet";

    state->showAvatarActions(state->model().indexOf(kBenChat));
    ASSERT_TRUE(sheet.isOpen());
    EXPECT_EQ(sheet.opening().contactId, kOwnerB);
    EXPECT_EQ(sheet.opening().username, QStringLiteral("ben"));
    EXPECT_FALSE(sheet.opening().isGroup);
    sheet.trigger(QStringLiteral("call"));
    EXPECT_EQ(snacks, QStringList{"Calling service is not ready yet."});
    state->showAvatarActions(state->model().indexOf(kBenChat));
    sheet.trigger(QStringLiteral("message"));
    ASSERT_EQ(navigator.currentName(), QStringLiteral("chat"));
    EXPECT_EQ(navigator.routes().back().arguments["chatId"], kBenChat);
    EXPECT_EQ(navigator.routes().back().arguments["peerUserId"], kOwnerB);
    navigator.pop();

    state->showAvatarActions(state->model().indexOf(kClassChat));
    EXPECT_TRUE(sheet.opening().isGroup);
    EXPECT_EQ(sheet.displayName(), QStringLiteral("Klasse 7b"));
    sheet.trigger(QStringLiteral("members"));
    ASSERT_EQ(navigator.currentName(), QStringLiteral("GroupInfoScreen"));
    EXPECT_EQ(navigator.routes().back().arguments["conversationId"], kClassChat);
}

// The rows narrow on the text as typed (a trailing space included); the stored messages
// are searched on the trimmed text, and a result opens its chat at that message. Coming
// back clears the search but keeps the filter.
TEST_F(ChatListScreenStateTest, TheSearchNarrowsTheRowsAndListsTheMatchingMessages) {
    addUsualChats();
    QStringList searched;
    ChatListSources sources;
    sources.searchMessages = [this, &searched](QString text) {
        searched << text;
        auto m = chat::MessagesCompanion::insert(testId('m', 7), kBenChat, kOwnerB, "text", "sent", "{}", "[]", "[]");
        m.content = QStringLiteral("Ben says hi");
        db().insert(m);
        return found({*db().getMessageById(testId('m', 7))});
    };
    open({}, sources);
    navigator.push(QStringLiteral("home"));
    state->cycleConversationFilter();
    state->cycleConversationFilter();
    EXPECT_EQ(state->filterLabel(), QStringLiteral("1:1"));

    state->setSearchText(QStringLiteral("Ben "));
    EXPECT_FALSE(role(state->model().indexOf(kBenChat), ConversationListModel::ShownRole).toBool())
        << "\"ben \" is not in \"ben\"";
    EXPECT_FALSE(state->messageSectionVisible()) << "nothing searched yet";
    settle(400);
    EXPECT_EQ(searched, QStringList{"Ben"});
    ASSERT_TRUE(state->messageSectionVisible());
    const QVariantMap result = state->messageSearch().results().value(0).toMap();
    EXPECT_EQ(result.value("chatName"), QStringLiteral("Ben"));
    EXPECT_EQ(result.value("senderName"), QStringLiteral("Ben"));

    state->openMessageResult(0);
    ASSERT_EQ(navigator.currentName(), QStringLiteral("chat"));
    EXPECT_EQ(navigator.routes().back().arguments["chatId"], kBenChat);
    EXPECT_EQ(navigator.routes().back().arguments["peerUserId"], kOwnerB);
    EXPECT_EQ(navigator.routes().back().arguments["scrollToMessageId"], testId('m', 7));
    navigator.pop();
    EXPECT_EQ(state->searchQuery(), QString());
    EXPECT_FALSE(state->messageSectionVisible());
    EXPECT_TRUE(state->messageSearch().results().isEmpty());
    EXPECT_EQ(state->filterLabel(), QStringLiteral("1:1"));
}

// "Report" is offered on one-to-one chats only; the reason and the trimmed details go to
// the support account as one text, and every way it can fail is told, none sent twice.
TEST_F(ChatListScreenStateTest, ReportingFromTheListSendsTheReasonToTheSupportAccount) {
    addUsualChats();
    DialogService dialogs(navigator);
    SnackBarHost snacks;
    auto inbox = std::make_shared<SupportInbox>();
    bool signedIn = true, supportKnown = true, messagingReady = true;
    QString reason = QStringLiteral("Spam or scam"), details = QStringLiteral("  ");
    dialogs.setScript([&](const DialogRequest& r) {
        if (auto* d = qobject_cast<ReportDialog*>(r.content.data())) {
            d->chooseReason(reason);
            d->setDetails(details);
        }
        return std::optional<QString>(r.actions.last());
    });
    ChatListSources sources;
    sources.dialogs = [&dialogs] { return &dialogs; };
    sources.snackBars = [&snacks] { return &snacks; };
    sources.safety.reporter = [&signedIn]() -> std::optional<ChatSafetyServices::Reporter> {
        if (!signedIn) return std::nullopt;
        return ChatSafetyServices::Reporter{"Ada", "ada"};
    };
    sources.safety.supportUserId = [&supportKnown]() { return idOf(supportKnown ? std::optional(kSupport) : std::nullopt); };
    sources.safety.messaging = [&]() -> std::shared_ptr<chat::MessagingFacade> {
        return messagingReady ? inbox : nullptr;
    };
    open({}, sources);
    auto report = [&](const QString& chatId) {
        state->showChatOptions(state->model().indexOf(chatId));
        state->reportFromOptions();
        settle(1600);  // the façade is read three times, half a second apart
    };

    report(kClassChat);
    EXPECT_TRUE(dialogs.asked().empty()) << "a group has no report";

    report(kBenChat);
    ASSERT_EQ(dialogs.asked().size(), 1u);
    EXPECT_EQ(dialogs.asked()[0].title, QStringLiteral("Report User"));
    EXPECT_EQ(dialogs.asked()[0].message, QStringLiteral("Why are you reporting Ben?"));
    EXPECT_EQ(dialogs.asked()[0].actions, (QStringList{"Cancel", "Report"}));
    ASSERT_EQ(inbox->sent.size(), 1);
    // Blank details are none; the text ends in the time of the report.
    const QString expected =
        chat::ReportService::formatReportMessage(std::nullopt, reason, kOwnerB, QStringLiteral("Ben"), "Ada", "ada");
    EXPECT_EQ(inbox->sent[0].section(QStringLiteral("\nReported at: "), 0, 0),
              kSupport + QStringLiteral(": ") + expected.section(QStringLiteral("\nReported at: "), 0, 0));
    EXPECT_EQ(snacks.text(), QStringLiteral("Report submitted successfully"));
    EXPECT_EQ(snacks.tone(), SnackTone::Success);

    struct Failure {
        const char* what;
        std::function<void()> arrange;
        QString text;
    };
    const std::vector<Failure> failures{
        {"signed out", [&] { signedIn = false; }, "Not authenticated"},
        {"no support account", [&] { supportKnown = false; }, "Support user not found"},
        {"no façade", [&] { messagingReady = false; }, "Messaging service not available"},
        {"send refused", [&] { inbox->refusal = QStringLiteral("relay down"); }, "relay down"},
        {"refused without a reason", [&] { inbox->refusedSilently = true; }, "Failed to send report"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        signedIn = supportKnown = messagingReady = true;
        inbox->refusal.reset();
        inbox->refusedSilently = false;
        f.arrange();
        const qsizetype before = inbox->sent.size();
        report(kBenChat);
        EXPECT_EQ(snacks.text(), QStringLiteral("Failed to submit report: Exception: ") + f.text);
        EXPECT_EQ(snacks.tone(), SnackTone::Error);
        const bool reachedSend = inbox->refusal || inbox->refusedSilently;
        EXPECT_EQ(inbox->sent.size(), before + (reachedSend ? 1 : 0));
    }

    // Without a reason nothing is sent, whatever the answer.
    inbox->refusal.reset();
    inbox->refusedSilently = false;
    reason.clear();
    const qsizetype before = inbox->sent.size();
    const qsizetype told = snacks.shown().size();
    report(kBenChat);
    EXPECT_EQ(inbox->sent.size(), before);
    EXPECT_EQ(snacks.shown().size(), told);
}

// The avatar sheet of a person in the list forwards the person's card through the forward
// sheet, closing once it went, and sets a nickname with the stored name and username.
TEST_F(ChatListScreenStateTest, TheAvatarSheetForwardsThePersonAndSetsANickname) {
    addUsualChats();
    SnackBarHost snacks;
    QStringList sent;
    ChatListSources sources;
    sources.snackBars = [&snacks] { return &snacks; };
    sources.sendText = [&sent](QString content, QString chatId) {
        sent << chatId + QStringLiteral(": ") + content;
        return answered(true);
    };
    open({}, sources);
    ChatAvatarActionsSheet& sheet = state->avatarActions();
    ASSERT_NE(state->personActions(), nullptr);

    state->showAvatarActions(state->model().indexOf(kBenChat));
    QStringList keys;
    for (const QVariant& v : sheet.quickActions()) keys << v.toMap().value("key").toString();
    for (const QVariant& v : sheet.listActions()) keys << v.toMap().value("key").toString();
    EXPECT_EQ(keys, (QStringList{"message", "call", "forward", "add_to_group", "nickname"}));

    sheet.trigger(QStringLiteral("forward"));
    settle();
    ForwardSheet& picker = state->personActions()->forwardSheet();
    ASSERT_TRUE(picker.isOpen());
    EXPECT_TRUE(sheet.isOpen()) << "the forward sheet opens over the avatar sheet";
    picker.toggleConversation(kCemChat);
    picker.forward(QString());
    settle();
    EXPECT_EQ(sent, QStringList{kCemChat + QStringLiteral(": velm user: Ben (@ben)")});
    EXPECT_FALSE(sheet.isOpen());

    // A forward sheet dismissed leaves the avatar sheet open.
    state->showAvatarActions(state->model().indexOf(kBenChat));
    sheet.trigger(QStringLiteral("forward"));
    settle();
    picker.dismiss();
    settle();
    EXPECT_TRUE(sheet.isOpen());
    EXPECT_EQ(sent.size(), 1);

    auto ben = chat::UsersCompanion::insert(kOwnerB, "ben", "Ben", "system");
    ben.nickname = QStringLiteral(" Benny ");
    db().upsertUser(ben);
    sheet.trigger(QStringLiteral("nickname"));
    EXPECT_FALSE(sheet.isOpen());
    NicknameDialogModel* dialog = state->personActions()->nicknameDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title(), QStringLiteral("Edit nickname"));
    EXPECT_EQ(dialog->text(), QStringLiteral("Benny"));
    EXPECT_EQ(dialog->subtitle(), QStringLiteral("@ben"));
    dialog->setText(QStringLiteral("Bennet"));
    EXPECT_TRUE(dialog->save());
    settle();
    EXPECT_EQ(db().getUserById(kOwnerB)->nickname, QStringLiteral("Bennet"));
    EXPECT_EQ(state->personActions()->nicknameDialog(), nullptr);
}

// The search matches the rows it has not built by the chats and their people's stored names,
// as a built row matches: names and usernames lower-cased, not trimmed, no accent folded;
// a nickname or an opaque display name not searched; a group by its name, the notes chat by
// its own words; a peer not stored yet hidden until their row arrives, a chat without a peer
// always shown. It builds none of the rows it hides, and the rows built afterwards agree.
TEST_F(ChatListScreenStateTest, TheSearchMatchesTheRowsWithoutBuildingThem) {
    addUsualChats();
    const auto peer = [](int n) { return testId('u', n); };
    const auto chatOf = [](int n) { return testId('c', n); };
    db().upsertUser(chat::UsersCompanion::insert(peer(10), "zoe_a", QStringLiteral("Zoë Ärger"), "system"));
    auto opaque = chat::UsersCompanion::insert(peer(11), "ada_l", peer(11), "system");
    opaque.nickname = QStringLiteral("Mum");
    db().upsertUser(opaque);
    db().upsertUser(chat::UsersCompanion::insert(peer(12), "lena", "  Lena Maier  ", "system"));
    db().upsertUser(chat::UsersCompanion::insert(peer(16), "sofo", QStringLiteral("Σοφος Κοσμος"), "system"));
    for (int n = 10; n <= 13; ++n) addChat(ChatDbFixture::direct(chatOf(n), peer(n)), 200 + n, true, "hi");
    addChat(ChatDbFixture::direct(chatOf(16), peer(16)), 216, true, "hi");
    addChat(chat::ChatsCompanion::insert(chatOf(14), "direct", "[]", "{}", "[]", "{}"), 300, true, "hi");
    addChat(chat::ChatsCompanion::insert(chatOf(15), "group", chat::idListJson({kOwnerB}), "{}", "[]", "{}"), 310,
            true, "hi");
    db().notifyTablesChanged();
    settle();
    open();
    const qint64 built = rowsBuilt();
    auto shownIds = [this] {
        QSet<QString> ids;
        for (const auto& r : state->model().rows())
            if (r.shown) ids << r.chatId;
        return ids;
    };
    struct Case {
        const char* typed;
        QStringList shown;  // besides the chat without a peer, which every query shows
    };
    const QList<Case> cases{
        {"zoë", {chatOf(10)}},
        {"ZOË Ä", {chatOf(10)}},
        {"zoe", {chatOf(10)}},  // the username
        {"arger", {}},          // no accent is folded
        {"ΚΟΣΜΟΣ", {chatOf(16)}},  // a final sigma folds as any other
        {"ada", {chatOf(11)}},
        {"mum", {}},  // a nickname is shown but not searched
        {"u0000000", {}},  // an opaque display name is not searched
        {"lena maier", {chatOf(12)}},
        {"lena maier ", {}},
        {"  lena", {}},
        {"klasse", {kClassChat}},
        {"group chat", {chatOf(15)}},
        {"note to", {kOwnerA}},
        {"My Notes", {kOwnerA}},
        {"be", {kBenChat}},
        {"e", {kBenChat, kCemChat, kClassChat, kOwnerA, chatOf(10), chatOf(12)}},
    };
    const auto check = [&](const char* when) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(when) + " \"" + c.typed + "\"");
            state->setSearchText(QString::fromUtf8(c.typed));
            QSet<QString> expected(c.shown.begin(), c.shown.end());
            expected << chatOf(14);
            EXPECT_EQ(shownIds(), expected);
        }
    };
    check("unbuilt");
    for (const auto& r : state->model().rows()) EXPECT_TRUE(r.shown || !r.built()) << r.chatId.toStdString();
    EXPECT_EQ(rowsBuilt(), built) << "the search builds no row";

    // The rows as the view builds them match the same.
    for (int i = 0; i < state->model().rowCount(); ++i) state->model().row(i);
    check("built");

    // A peer stored late is found once their row arrives.
    state->setSearchText(QStringLiteral("late"));
    EXPECT_EQ(shownIds(), QSet<QString>{chatOf(14)});
    db().upsertUser(chat::UsersCompanion::insert(peer(13), "cem_l", "Cem Late", "system"));
    settle(chat::kUserRetryStepMs);
    settle();
    EXPECT_EQ(shownIds(), (QSet<QString>{chatOf(13), chatOf(14)}));
}

// A message that reaches one chat while the list is narrowed by a search rebuilds that row
// alone; the rows kept from before stay narrowed by the query of now, not by the one they
// were built under.
TEST_F(ChatListScreenStateTest, ANewMessageWhileSearchingKeepsTheOtherRowsNarrowed) {
    addUsualChats();
    open();
    auto shownIds = [this] {
        QStringList ids;
        for (const auto& r : state->model().rows())
            if (r.shown) ids << r.chatId;
        return ids;
    };
    state->setSearchText(QStringLiteral("ben"));
    ASSERT_EQ(shownIds(), QStringList{kBenChat});

    db().updateChatLastMessage(kClassChat, testId('m', 1), QStringLiteral("news"), kOwnerB, core::DateTime::now());
    settle();
    EXPECT_EQ(shownIds(), QStringList{kBenChat});

    state->setSearchText(QStringLiteral("my n"));
    EXPECT_EQ(shownIds(), QStringList{kOwnerA});
    state->setSearchText(QString());
    EXPECT_EQ(shownIds().size(), 4);
}

}  // namespace
