#include "velm_rodavuz/screens/conversations/conversation_row.h"

#include "velm_rodavuz/screens/conversations/conversation_list_model.h"

#include <gtest/gtest.h>

#include <map>

using namespace velm;
using namespace velm::app;

namespace {

const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");
const QString kChat = QStringLiteral("c0000000-0000-4000-8000-000000000001");
const core::DateTime kNow = core::DateTime::utc(2026, 3, 1, 12, 0, 0);

chat::User user(const QString& id, const QString& username, const QString& displayName,
                std::optional<QString> nickname = std::nullopt) {
    chat::User u;
    u.id = id;
    u.username = username;
    u.displayName = displayName;
    u.nickname = std::move(nickname);
    return u;
}

chat::Chat direct(std::optional<QString> peer = kPeer) {
    chat::Chat c;
    c.id = kChat;
    c.type = QStringLiteral("direct");
    c.participantId = std::move(peer);
    return c;
}

chat::Chat group(std::optional<QString> name = QStringLiteral("Klasse 7b")) {
    chat::Chat c;
    c.id = kChat;
    c.type = QStringLiteral("group");
    c.name = std::move(name);
    return c;
}

// A context of the signed-in user with a fixed set of user rows.
struct Rows {
    std::map<QString, ObservedUser> users;
    RowContext context;

    Rows() {
        context.currentUserId = kMe;
        context.now = kNow;
        context.user = [this](const QString& id) {
            auto it = users.find(id);
            return it == users.end() ? ObservedUser::of(std::nullopt) : it->second;
        };
    }
    ChatListTileData build(const chat::Chat& chat) { return buildConversationRow(chat, context); }
};

TEST(ConversationRowTime, RelativeTimes) {
    struct Case {
        qint64 agoSeconds;
        const char* text;
    };
    const QList<Case> cases{{0, "Just now"},       {59, "Just now"},          {60, "1m ago"},
                            {59 * 60 + 59, "59m ago"}, {23 * 3600 + 59 * 60, "23h ago"}, {24 * 3600, "1d ago"},
                            {400LL * 86400, "400d ago"}, {-3600, "Just now"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agoSeconds);
        EXPECT_EQ(formatTime(kNow.addSeconds(-c.agoSeconds), kNow), QString::fromUtf8(c.text));
    }
    EXPECT_EQ(formatTime(std::nullopt, kNow), QStringLiteral("Now"));
}

TEST(ConversationRowTime, AnExpiredMuteShowsAsNotMuted) {
    chat::Chat c = direct();
    EXPECT_FALSE(isChatMutedNow(c, kNow));
    c.isMuted = true;
    EXPECT_TRUE(isChatMutedNow(c, kNow)) << "muted until turned off";
    c.muteExpiresAt = kNow.addSeconds(-1);
    EXPECT_FALSE(isChatMutedNow(c, kNow));
    c.muteExpiresAt = kNow.addSeconds(60);
    EXPECT_TRUE(isChatMutedNow(c, kNow));
}

TEST(ConversationRow, PreviewsOfStoredTexts) {
    Rows rows;
    rows.users[QStringLiteral("known")] = ObservedUser::of(user(QStringLiteral("known"), QStringLiteral("cem"), QStringLiteral("Cem")));
    rows.users[QStringLiteral("opaque")] = ObservedUser::of(user(QStringLiteral("opaque"), QStringLiteral("1234"), kPeer));
    struct Case {
        const char* name;
        std::optional<QString> stored;
        QString groupPreview;
        QString directPreview;
    };
    const QList<Case> cases{
        {"none", std::nullopt, "No messages yet", "No messages yet"},
        {"empty", QString(), "No messages yet", "No messages yet"},
        {"view once", QStringLiteral("look\uE000"), "x1 View once", "x1 View once"},
        {"forwarded with caption", QStringLiteral("see\uE001the text"), "see the text", "see the text"},
        {"mentions", QStringLiteral("@[all] @[known] @[opaque] @[gone] hi"), "@everyone @Cem @member @member hi",
         "@everyone @member @member @member hi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chat::Chat g = group();
        g.lastMessageText = c.stored;
        EXPECT_EQ(rows.build(g).preview, c.groupPreview);
        chat::Chat d = direct();
        d.lastMessageText = c.stored;
        EXPECT_EQ(rows.build(d).preview, c.directPreview) << "one-to-one rows do not look names up";
    }
}

TEST(ConversationRow, OneToOneNamesAndWhereTheChatOpens) {
    struct Case {
        const char* name;
        ObservedUser peer;
        QString title;
        bool nameLoading;
        QString openName;
        ConversationRowKind kind;
    };
    const QList<Case> cases{
        {"nickname", ObservedUser::of(user(kPeer, "ada", "Ada L", QStringLiteral("Mum"))), "Mum", false, "Mum",
         ConversationRowKind::direct},
        {"opaque display name, username shown", ObservedUser::of(user(kPeer, "ada", kPeer)), "ada", false, "ada",
         ConversationRowKind::direct},
        {"only ids: placeholder, opens under @username", ObservedUser::of(user(kPeer, "1234567", kPeer)), " ", true,
         "@1234567", ConversationRowKind::direct},
        {"only ids, no username: opens as Chat", ObservedUser::of(user(kPeer, "", kPeer)), " ", true, "Chat",
         ConversationRowKind::direct},
        {"no user row", ObservedUser::of(std::nullopt), " ", true, "Chat", ConversationRowKind::direct},
        {"read failed", ObservedUser::failed(), " ", true, "Chat", ConversationRowKind::directUnreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rows rows;
        rows.users[kPeer] = c.peer;
        const ChatListTileData row = rows.build(direct());
        EXPECT_EQ(row.kind, c.kind);
        EXPECT_EQ(row.title, c.title);
        EXPECT_EQ(row.nameLoading, c.nameLoading);
        EXPECT_EQ(row.openName, c.openName);
        EXPECT_NE(row.title.trimmed(), kPeer);
        EXPECT_NE(row.openName, kPeer);
        EXPECT_TRUE(row.shown);
    }
}

TEST(ConversationRow, SearchInsideTheRows) {
    Rows rows;
    rows.users[kPeer] = ObservedUser::of(user(kPeer, "ada_l", "Ada", QStringLiteral("Mum")));
    struct Case {
        const char* query;
        bool directShown;
        bool groupShown;
        bool notesShown;
    };
    const QList<Case> cases{
        {"", true, true, true},     {"ada", true, false, false},  {"ada ", false, false, false},
        {"mum", false, false, false},  // a nickname is shown but not searched
        {"klasse", false, true, false}, {"note", false, false, true}, {"my n", false, false, true},
    };
    chat::Chat notes = direct(kMe);
    notes.id = kMe;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        rows.context.searchQuery = QString::fromUtf8(c.query);
        EXPECT_EQ(rows.build(direct()).shown, c.directShown);
        EXPECT_EQ(rows.build(group()).shown, c.groupShown);
        EXPECT_EQ(rows.build(notes).shown, c.notesShown);
    }

    // A peer still loading hides while a query is typed; a peer that failed stays.
    rows.context.searchQuery = QStringLiteral("zzz");
    rows.users[kPeer] = ObservedUser::loading();
    EXPECT_FALSE(rows.build(direct()).shown);
    rows.users[kPeer] = ObservedUser::failed();
    EXPECT_TRUE(rows.build(direct()).shown);
    rows.context.searchQuery.clear();
    rows.users[kPeer] = ObservedUser::loading();
    const ChatListTileData loading = rows.build(direct());
    EXPECT_TRUE(loading.shown);
    EXPECT_EQ(loading.title, QStringLiteral("Loading..."));
    EXPECT_FALSE(loading.interactive);
}

TEST(ConversationRow, FiltersByKind) {
    Rows rows;
    chat::Chat notes = direct(kMe);
    notes.id = kMe;
    rows.context.filter = ConversationFilter::groups;
    EXPECT_TRUE(rows.build(group()).shown);
    EXPECT_FALSE(rows.build(direct()).shown);
    EXPECT_FALSE(rows.build(notes).shown);
    rows.context.filter = ConversationFilter::direct;
    EXPECT_FALSE(rows.build(group()).shown);
    EXPECT_TRUE(rows.build(notes).shown);

    ConversationFilter f = ConversationFilter::all;
    QStringList labels;
    for (int i = 0; i < 4; ++i, f = nextConversationFilter(f)) labels << conversationFilterLabel(f);
    EXPECT_EQ(labels, (QStringList{"All", "Groups", "1:1", "All"}));
    EXPECT_EQ(conversationFilterText(ConversationFilter::direct), QStringLiteral("_ConversationFilter.direct"));
}

TEST(ConversationRow, GroupRows) {
    Rows rows;
    rows.users[QStringLiteral("cem")] = ObservedUser::of(user(QStringLiteral("cem"), QStringLiteral("cem"), QStringLiteral("Cem")));
    chat::Chat g = group(std::nullopt);
    g.lastMessageText = QStringLiteral("hello");
    g.lastMessageSenderId = kMe;
    g.lastMessageStatus = QStringLiteral("read");
    g.avatarUrl = QStringLiteral("https://example.org/g.png");
    ChatListTileData row = rows.build(g);
    EXPECT_EQ(row.title, QStringLiteral("Group Chat"));
    EXPECT_EQ(row.username, QStringLiteral("Group"));
    EXPECT_EQ(row.senderPrefix, QStringLiteral("You: "));
    EXPECT_EQ(statusDotFor(row), QStringLiteral("read"));
    EXPECT_EQ(row.groupAvatarUrl, g.avatarUrl);
    EXPECT_EQ(row.avatarKey, kChat);

    g.lastMessageSenderId = QStringLiteral("cem");
    row = rows.build(g);
    EXPECT_EQ(row.senderPrefix, QStringLiteral("Cem: "));
    EXPECT_FALSE(row.senderPrefixLoading);
    EXPECT_EQ(statusDotFor(row), QString()) << "no dot after someone else's message";

    rows.users[QStringLiteral("cem")] = ObservedUser::loading();
    row = rows.build(g);
    EXPECT_TRUE(row.senderPrefixLoading);
    EXPECT_EQ(row.senderPrefix, QStringLiteral(": "));
}

TEST(ConversationRow, MarksOfTheRow) {
    Rows rows;
    rows.users[kPeer] = ObservedUser::of(user(kPeer, "ada", "Ada"));
    // Blocked for calls only: the mark shows, the conversation opens unblocked.
    rows.context.isUserBlocked = [](const QString& id) { return id == kPeer; };
    rows.context.isMessagesBlocked = [](const QString&) { return false; };
    chat::Chat d = direct();
    d.unreadCount = 150;
    d.lastMessageSenderId = kMe;
    d.lastMessageStatus = QStringLiteral("delivered");
    ChatListTileData row = rows.build(d);
    EXPECT_TRUE(row.blocked);
    EXPECT_FALSE(row.openBlocked);
    EXPECT_EQ(unreadBadgeText(row.unreadCount), QStringLiteral("99+"));
    EXPECT_EQ(statusDotFor(row), QStringLiteral("delivered"));
    EXPECT_TRUE(row.senderPrefix.isEmpty()) << "a one-to-one row has no prefix";

    rows.context.draftFor = [](const QString&) { return std::optional<QString>(QStringLiteral("half a thought")); };
    row = rows.build(d);
    EXPECT_EQ(statusDotFor(row), QString()) << "a draft hides the dot";

    EXPECT_EQ(unreadBadgeText(99), QStringLiteral("99"));
    EXPECT_EQ(unreadBadgeText(0), QString());
    d.lastMessageStatus = QStringLiteral("sent");
    rows.context.draftFor = {};
    EXPECT_EQ(statusDotFor(rows.build(d)), QString());
}

TEST(ConversationRow, TheNotesRow) {
    Rows rows;
    chat::Chat notes = direct(kMe);
    notes.id = kMe;
    const ChatListTileData row = rows.build(notes);
    EXPECT_EQ(row.kind, ConversationRowKind::notes);
    EXPECT_EQ(row.title, QStringLiteral("Note to Self"));
    EXPECT_TRUE(row.isNoteToSelf);
    EXPECT_EQ(row.openPeerId, kMe);
    EXPECT_EQ(row.avatarKey, kMe);
}

}  // namespace
