// The group details screen over a scripted backend: how it loads (this device, then the
// server, then live changes), who may do what with the members, removing and leaving, and
// the full-screen avatar page's sources.
#include "velm_rodavuz/screens/group_info/group_info_screen.h"

#include "core/completer.h"
#include "core/providers.h"
#include "supabase/errors.h"
#include "tests/support/event_wait.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/conversation_resolution.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/database/tables/users_table.h"
#include "velm_rodavuz/screens/chat/avatar_actions_sheet.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/screens/chat/composer/group_members_provider.h"
#include "velm_rodavuz/screens/chat/starred_messages_screen.h"
#include "velm_rodavuz/screens/contact_info/profile_media_tabs.h"
#include "velm_rodavuz/screens/group_info/group_info_backend.h"
#include "velm_rodavuz/screens/group_info/group_member_list_model.h"
#include "velm_rodavuz/screens/group_info/group_member_rows.h"
#include "velm_rodavuz/screens/home/group_sections.h"
#include "velm_rodavuz/screens/media/avatar_full_screen_page.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_rodavuz/theme/app_theme.h"

#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

// Named, so its helpers do not meet another test's in a unity batch.
namespace group_info_screen_test {

const QString kGroup = QStringLiteral("g-1");
const QString kAnn = QStringLiteral("u-ann"), kBo = QStringLiteral("u-bo"), kCyd = QStringLiteral("u-cyd");

class ScriptedGroupBackend final : public GroupInfoBackend {
public:
    std::optional<QString> me = kAnn;
    std::optional<LocalGroupRow> local;
    QHash<QString, LocalPersonRow> people;
    QJsonArray participants;
    QJsonArray profileRows;
    std::optional<QString> participantsFailure;
    std::optional<QString> removeRefusal;
    std::function<void()> leaveRefusal;  // throws
    QStringList calls;
    std::function<void()> participantsChanged;
    std::function<void(bool)> onlineChanged;

    static QJsonObject participant(const QString& id, const char* role, QJsonValue leftAt = QJsonValue::Null,
                                   QJsonValue status = QStringLiteral("accepted")) {
        return {{"user_id", id}, {"role", role}, {"left_at", leftAt}, {"invite_status", status}};
    }

    std::optional<QString> currentUserId() override { return me; }
    std::optional<LocalGroupRow> localGroup(const QString&) override { return local; }
    std::optional<LocalPersonRow> localPerson(const QString& id) override {
        if (!people.contains(id)) return std::nullopt;
        return people.value(id);
    }
    std::shared_ptr<core::Completer<void>> participantsGate;  // when set, the read waits for it
    QCoro::Task<QJsonArray> serverParticipants(QString) override {
        if (std::shared_ptr<core::Completer<void>> gate = participantsGate) co_await gate->wait();
        if (participantsFailure) throw std::runtime_error(participantsFailure->toStdString());
        QJsonArray copy = participants;  // co_return of a member would move it away
        co_return copy;
    }
    QCoro::Task<std::optional<QJsonObject>> serverConversation(QString) override {
        co_return QJsonObject{{"name", "  Chess club "}, {"avatar_url", ""}};
    }
    QCoro::Task<QJsonArray> profiles(QStringList) override {
        QJsonArray copy = profileRows;
        co_return copy;
    }
    // As the data service does: the local member and admin lists become the server's.
    std::shared_ptr<core::Completer<void>> syncGate;  // when set, a sync waits for it
    QCoro::Task<> syncParticipants(QString) override {
        calls << "sync";
        if (std::shared_ptr<core::Completer<void>> gate = syncGate) {
            co_await gate->wait();
            calls << "synced";
        }
        if (local && local->type == QLatin1String("group")) {
            QJsonArray members, admins;
            for (const QJsonValue& v : participants) {
                const QJsonObject row = v.toObject();
                const QJsonValue status = row.value("invite_status");
                if (!row.value("left_at").isNull() || (status.isString() && status.toString() != "accepted")) continue;
                members.append(row.value("user_id"));
                if (row.value("role") == QJsonValue("admin")) admins.append(row.value("user_id"));
            }
            local->participantIds = QString::fromUtf8(QJsonDocument(members).toJson(QJsonDocument::Compact));
            local->adminIds = QString::fromUtf8(QJsonDocument(admins).toJson(QJsonDocument::Compact));
        }
        co_return;
    }
    QCoro::Task<> mirrorAvatar(QString, QString url) override {
        calls << "mirror " + url;
        co_return;
    }
    std::shared_ptr<void> watchPendingInvites(const QString&, std::function<void(const QList<QJsonObject>&)> deliver) override {
        deliver({QJsonObject{{"user_id", "u-dee"}, {"username", "dee"}, {"display_name", "  "}}});
        return std::make_shared<int>(0);
    }
    void refreshPendingInvites(const QString&) override { calls << "invites"; }
    std::shared_ptr<void> watchParticipants(const QString&, std::function<void()> changed) override {
        participantsChanged = std::move(changed);
        return std::make_shared<int>(0);
    }
    std::shared_ptr<void> watchOnline(std::function<void(bool)> deliver) override {
        onlineChanged = deliver;
        deliver(true);
        return std::make_shared<int>(0);
    }
    QCoro::Task<> promote(QString, QString user) override {
        calls << "promote " + user;
        co_return;
    }
    QCoro::Task<> demote(QString, QString user) override {
        calls << "demote " + user;
        co_return;
    }
    QCoro::Task<QStringList> remove(QString, QString user) override {
        calls << "remove " + user;
        if (removeRefusal) throw std::runtime_error(removeRefusal->toStdString());
        co_return QStringList{kBo};
    }
    QCoro::Task<> leave(QString) override {
        calls << "leave";
        if (leaveRefusal) leaveRefusal();
        co_return;
    }
    QCoro::Task<> cancelInvite(QString, QString user) override {
        calls << "cancel " + user;
        co_return;
    }
    QStringList invited;  // what the server answers "invited" for
    QCoro::Task<QStringList> invite(QString, QStringList users) override {
        calls << "invite " + users.join(",");
        QStringList answer = invited;
        co_return answer;
    }
    std::optional<std::pair<QString, QString>> existingDirectChat(const QString&) override { return std::nullopt; }
};

void settle() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

class GroupInfoScreenTest : public ::testing::Test {
protected:
    GroupInfoScreenTest() {
        scriptMembers(kAnn, kBo, kCyd);
        backend->profileRows = {QJsonObject{{"id", kAnn}, {"username", "ann"}, {"display_name", "Ann"}},
                                QJsonObject{{"id", kBo}, {"username", "bo"}, {"display_name", "Bo"}},
                                QJsonObject{{"id", kCyd}, {"username", "cyd"}, {"display_name", "Cyd"}}};
        dialogs.setScript([this](const DialogRequest& r) -> std::optional<QString> {
            asked << r.title + ": " + r.message;
            return answer;
        });
    }
    // Ann (the admin, this device's user), Bo (nicknamed Bobby here) and Cyd, under these ids.
    void scriptMembers(const QString& ann, const QString& bo, const QString& cyd) {
        backend->me = ann;
        backend->local = LocalGroupRow{"group", QStringLiteral("Club"), std::nullopt, chat::idListJson({ann, bo, cyd}),
                                       chat::idListJson({ann})};
        backend->people = {{ann, {QStringLiteral("Ann"), QStringLiteral("ann"), std::nullopt}},
                           {bo, {QStringLiteral("bo"), QStringLiteral("bo"), QStringLiteral("Bobby")}},
                           {cyd, {QStringLiteral("Cyd"), QStringLiteral("cyd"), std::nullopt}}};
        backend->participants = {ScriptedGroupBackend::participant(ann, "admin"),
                                 ScriptedGroupBackend::participant(bo, "member"),
                                 ScriptedGroupBackend::participant(cyd, "member")};
    }
    std::unique_ptr<GroupInfoScreen> open(std::function<void(GroupInfoScreen::Host&)> adjust = {}) {
        GroupInfoScreen::Host host{[this]() -> Navigator& { return navigator; },
                                   [this]() -> SnackBarHost& { return snacks; },
                                   [this]() -> DialogService& { return dialogs; },
                                   {},
                                   [this]() { ++closed; },
                                   [this](const QString& messageId) { wentTo << messageId; }};
        if (adjust) adjust(host);
        auto screen = std::make_unique<GroupInfoScreen>(backend, host, kGroup, QStringLiteral("Club?"));
        screen->start();
        settle();
        return screen;
    }
    static QStringList labels(const GroupInfoScreen& s) {
        QStringList out;
        for (const MemberRow& r : static_cast<GroupMemberListModel*>(s.members())->rows()) out << r.label + "/" + r.role;
        return out;
    }
    static QVariantMap tile(const GroupInfoScreen& s, const QString& userId) {
        auto* model = static_cast<GroupMemberListModel*>(s.members());
        for (int i = 0; i < model->rowCount(); ++i) {
            const QVariantMap m = model->data(model->index(i), GroupMemberListModel::RowRole).toMap();
            if (m.value("userId") == userId) return m;
        }
        return {};
    }
    static QStringList menuOf(const GroupInfoScreen& s, const QString& userId) {
        QStringList keys;
        for (const QVariant& e : tile(s, userId).value("menu").toList()) keys << e.toMap().value("key").toString();
        return keys;
    }

    std::shared_ptr<ScriptedGroupBackend> backend = std::make_shared<ScriptedGroupBackend>();
    Navigator navigator;
    DialogService dialogs{navigator};
    SnackBarHost snacks;
    QStringList asked;
    std::optional<QString> answer;
    int closed = 0;
    QStringList wentTo;
};

TEST_F(GroupInfoScreenTest, ShowsThisDevicesMembersThenTheServersAndFollowsTheirChanges) {
    const auto screen = open();
    EXPECT_EQ(screen->pageState(), "content");
    EXPECT_TRUE(backend->calls.contains("sync"));
    // The background sync ends with this device's rows: Bo's nickname, the stored name.
    EXPECT_EQ(labels(*screen), (QStringList{"Ann/admin", "Bobby/member", "Cyd/member"}));
    EXPECT_EQ(screen->shownName(), "Club");
    // The server's rows name Bo by his profile, and the group by the server's name, trimmed.
    test::runTask(screen->refreshFromServer());
    EXPECT_EQ(labels(*screen), (QStringList{"Ann/admin", "Bo/member", "Cyd/member"}));
    EXPECT_EQ(screen->shownName(), "Chess club");
    EXPECT_EQ(screen->memberCountText(), "3 members");

    // C leaves and a pending invitee and a former member are no members: a change on the
    // channel reads the server again.
    backend->participants = {ScriptedGroupBackend::participant(kAnn, "admin"),
                             ScriptedGroupBackend::participant(kBo, "admin"),
                             ScriptedGroupBackend::participant(kCyd, "member", "2030-01-01T00:00:00Z"),
                             ScriptedGroupBackend::participant("u-dee", "member", QJsonValue::Null, "pending"),
                             ScriptedGroupBackend::participant("u-eve", "member", QJsonValue::Null, QJsonValue::Null)};
    backend->profileRows.append(QJsonObject{{"id", "u-eve"}, {"username", "eve"}, {"display_name", "Eve"}});
    backend->calls.clear();
    backend->participantsChanged();
    settle();
    EXPECT_EQ(labels(*screen), (QStringList{"Ann/admin", "Bo/admin", "Eve/member"}));
    EXPECT_TRUE(backend->calls.contains("invites"));
    EXPECT_TRUE(backend->calls.contains("sync"));

    // A failed refresh keeps the rows and says so only while online.
    backend->participantsFailure = "offline";
    test::runTask(screen->refreshFromServer());
    EXPECT_EQ(labels(*screen).size(), 3);
    EXPECT_EQ(snacks.text(), "Could not refresh from server. Showing data stored on this device.");
    snacks.hide();
    backend->onlineChanged(false);
    const int shown = int(snacks.shown().size());
    test::runTask(screen->refreshFromServer());
    EXPECT_EQ(int(snacks.shown().size()), shown);
}

// A pull that brings the same members still reads the tabs again, and its spinner stays
// until the server has answered.
TEST_F(GroupInfoScreenTest, APullWithTheSameMembersReadsTheTabsAgainAndSpinsUntilTheServerAnswers) {
    int reads = 0;
    ProfileMediaServices media;
    auto read = []() -> QCoro::Task<profile_media::Lists> { co_return profile_media::Lists{}; };
    media.loadMedia = [&](QString, std::optional<QString>) {
        ++reads;
        return read();
    };
    media.loadLinks = [](QString, std::optional<QString>) -> QCoro::Task<std::vector<profile_media::LinkItem>> {
        co_return std::vector<profile_media::LinkItem>{};
    };
    GroupInfoScreen::Host host{[this]() -> Navigator& { return navigator; },
                               [this]() -> SnackBarHost& { return snacks; }, {}, {}, {}};
    GroupInfoScreen screen(backend, host, kGroup, QStringLiteral("Club"), media);
    screen.start();
    settle();
    test::runTask(screen.refreshFromServer());  // the server's rows, which the next pull brings again
    const QStringList before = labels(screen);
    const int readsBefore = reads;
    auto gate = std::make_shared<core::Completer<void>>();
    backend->participantsGate = gate;
    screen.refresh();
    settle();
    EXPECT_TRUE(screen.refreshing()) << "the spinner shows while the server is asked";
    screen.refresh();  // a second pull meanwhile starts nothing more
    gate->complete();
    settle();
    EXPECT_FALSE(screen.refreshing());
    EXPECT_EQ(labels(screen), before) << "the same members";
    EXPECT_EQ(reads, readsBefore + 1) << "the tabs are read again once";
}

// Drawn: once the header has scrolled away the tabs stay at the top of the page, and a
// pull's spinner shows until the server has answered.
TEST_F(GroupInfoScreenTest, TheTabsStayPinnedAndThePullsSpinnerShowsUntilTheServerAnswers) {
    test::TempDir dirs;
    QImage tile(8, 8, QImage::Format_RGB32);
    tile.fill(Qt::darkCyan);
    for (int i = 0; i < 90; ++i) ASSERT_TRUE(tile.save(dirs.file(QStringLiteral("p%1.jpg").arg(i))));
    ProfileMediaServices media;
    auto read = [&dirs]() -> QCoro::Task<profile_media::Lists> {
        profile_media::Lists lists;
        for (int i = 0; i < 90; ++i) {
            chat::Message m;
            m.id = QStringLiteral("m-%1").arg(i);
            m.type = QStringLiteral("image");
            m.senderId = kBo;
            m.mediaPath = dirs.file(QStringLiteral("p%1.jpg").arg(i));
            lists.images.push_back(m);
        }
        co_return lists;
    };
    media.loadMedia = [&read](QString, std::optional<QString>) { return read(); };
    media.loadLinks = [](QString, std::optional<QString>) -> QCoro::Task<std::vector<profile_media::LinkItem>> {
        co_return std::vector<profile_media::LinkItem>{};
    };
    media.resolve = [](const QString& stored) { return stored; };
    media.fileExists = [](const QString&) { return true; };
    GroupInfoScreen::Host host{[this]() -> Navigator& { return navigator; },
                               [this]() -> SnackBarHost& { return snacks; },
                               [this]() -> DialogService& { return dialogs; },
                               {},
                               [this]() { ++closed; }};
    GroupInfoScreen screen(backend, host, kGroup, QStringLiteral("Club"), media);
    screen.start();
    settle();
    ASSERT_EQ(screen.media().images().size(), 90);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = test::showThemedScreen(
        engine, window, test::themedScreenFrame("GroupInfoScreen", "model"),
        {{"model", QVariant::fromValue<QObject*>(&screen)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
        QSize(420, 760));
    ASSERT_TRUE(view);
    const auto draw = [&window]() {
        for (int i = 0; i < 3; ++i) {
            window.grabWindow();
            QCoreApplication::processEvents();
        }
    };
    draw();
    auto* list = view->findChild<QQuickItem*>(QStringLiteral("groupMemberList"));
    auto* pinned = view->findChild<QQuickItem*>(QStringLiteral("pinnedMediaTabs"));
    auto* spinner = view->findChild<QQuickItem*>(QStringLiteral("groupInfoPull"))->findChild<QQuickItem*>(QStringLiteral("pullSpinner"));
    ASSERT_TRUE(list && pinned && spinner);
    EXPECT_FALSE(pinned->isVisible()) << "the tabs in the page's flow while the header shows";
    list->setProperty("contentY", 900);
    draw();
    ASSERT_TRUE(pinned->isVisible()) << "scrolled past the header";
    EXPECT_EQ(pinned->mapToScene(QPointF(0, 0)).y(), list->mapToScene(QPointF(0, 0)).y());
    EXPECT_EQ(pinned->height(), 56);
    test::saveScreenshot(window, QStringLiteral("group-info-pinned-tabs"), false);
    list->setProperty("contentY", list->property("originY"));  // the top, the header above the rows
    draw();
    EXPECT_FALSE(pinned->isVisible());

    auto gate = std::make_shared<core::Completer<void>>();
    backend->participantsGate = gate;
    EXPECT_FALSE(spinner->isVisible());
    screen.refresh();
    draw();
    EXPECT_TRUE(spinner->isVisible()) << "spinning while the server is asked";
    test::saveScreenshot(window, QStringLiteral("group-info-refreshing"), false);
    gate->complete();
    settle();
    draw();
    EXPECT_FALSE(spinner->isVisible());
    view.reset();
}

TEST_F(GroupInfoScreenTest, AChatNotOnThisDeviceWaitsForTheServersMembers) {
    struct Case {
        const char* name;
        std::optional<LocalGroupRow> local;
        const char* error;
    };
    const QList<Case> cases{
        {"no chat row", std::nullopt, "This chat is not available on this device yet."},
        {"a direct chat", LocalGroupRow{"direct", std::nullopt, std::nullopt, "[]", "[]"}, "Not a group conversation."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend->local = c.local;
        GroupInfoScreen::Host host{[this]() -> Navigator& { return navigator; },
                                   [this]() -> SnackBarHost& { return snacks; }, {}, {}, {}};
        GroupInfoScreen screen(backend, host, kGroup, QStringLiteral("Club"));
        test::runTask(screen.loadFromLocal(true));
        EXPECT_EQ(screen.pageState(), "error");
        EXPECT_EQ(screen.errorText(), c.error);
        test::runTask(screen.refreshFromServer());
        EXPECT_EQ(screen.pageState(), "content") << "the server's members replace the error page";
        EXPECT_EQ(screen.allRows().size(), 3);
    }
}

// A member resync that a live change started keeps its backend until it ends, even when
// the screen closed meanwhile.
TEST_F(GroupInfoScreenTest, AMemberResyncOutlivesTheScreenThatStartedIt) {
    auto screen = open();
    auto gate = std::make_shared<core::Completer<void>>();
    backend->syncGate = gate;
    std::weak_ptr<ScriptedGroupBackend> watched = backend;
    ASSERT_TRUE(backend->participantsChanged);
    backend->participantsChanged();
    settle();
    screen.reset();
    backend.reset();
    ASSERT_FALSE(watched.expired()) << "the resync still holds the backend";
    gate->complete();
    settle();
    EXPECT_TRUE(watched.expired()) << "and lets it go when it ends";
}

TEST_F(GroupInfoScreenTest, FiveMembersShowUntilTheUserAsksForAll) {
    QJsonArray rows;
    QJsonArray profiles;
    for (const char* name : {"gus", "fay", "eve", "dee", "cyd", "bo", "ann"}) {
        const QString id = QStringLiteral("u-") + name;
        rows.append(ScriptedGroupBackend::participant(id, id == kAnn ? "admin" : "member"));
        profiles.append(QJsonObject{{"id", id}, {"username", name}, {"display_name", QString::fromLatin1(name).toUpper()}});
    }
    backend->participants = rows;
    backend->profileRows = profiles;
    backend->people.clear();  // the local reload keeps the server's labels
    const auto screen = open();
    EXPECT_EQ(labels(*screen), (QStringList{"ANN/admin", "BO/member", "CYD/member", "DEE/member", "EVE/member"}));
    EXPECT_EQ(screen->seeAllText(), "See all (2 more)");
    screen->showAll();
    EXPECT_EQ(labels(*screen).size(), 7);
    EXPECT_EQ(screen->seeAllText(), "");
}

TEST_F(GroupInfoScreenTest, OnlyAnAdminHasMenusAndInvitationsAndNeverOnTheirOwnRow) {
    backend->participants = {ScriptedGroupBackend::participant(kAnn, "admin"),
                             ScriptedGroupBackend::participant(kBo, "admin"),
                             ScriptedGroupBackend::participant(kCyd, "member")};
    {
        const auto screen = open();
        EXPECT_TRUE(screen->isAdmin());
        EXPECT_EQ(menuOf(*screen, kAnn), QStringList{});
        EXPECT_EQ(menuOf(*screen, kBo), (QStringList{"remove_admin", "remove_member"}));
        EXPECT_EQ(menuOf(*screen, kCyd), (QStringList{"make_admin", "remove_member"}));
        EXPECT_TRUE(tile(*screen, kAnn).value("own").toBool());
        ASSERT_EQ(screen->pendingInvites().size(), 1);
        EXPECT_EQ(screen->pendingInvites().first().toMap().value("title"), "@dee");
    }
    // With one admin left nobody offers "Remove as admin"; a member sees no menu at all.
    backend->participants = {ScriptedGroupBackend::participant(kAnn, "member"),
                             ScriptedGroupBackend::participant(kBo, "admin"),
                             ScriptedGroupBackend::participant(kCyd, "member")};
    const auto screen = open();
    EXPECT_FALSE(screen->isAdmin());
    for (const QString& id : {kAnn, kBo, kCyd}) EXPECT_EQ(menuOf(*screen, id), QStringList{});
    EXPECT_TRUE(screen->pendingInvites().isEmpty());
    backend->me = kBo;
    test::runTask(screen->refreshFromServer());
    EXPECT_EQ(menuOf(*screen, kCyd), (QStringList{"make_admin", "remove_member"}));
    EXPECT_EQ(menuOf(*screen, kAnn), (QStringList{"make_admin", "remove_member"}));
}

// A tap on another member opens the sheet about that person, once the friendship cache is
// loaded, so the quick actions follow what the two are; "Message" opens the direct chat.
TEST_F(GroupInfoScreenTest, ATappedMemberOpensTheSheetAboutThatPersonOnceFriendshipsAreLoaded) {
    core::ProviderScope scope;
    core::Completer<void> loading;
    bool loaded = false;
    const auto screen = open([&](GroupInfoScreen::Host& host) {
        host.scope = &scope;
        host.ensureFriendshipsLoaded = [&]() -> QCoro::Task<> {
            co_await loading.wait();
            loaded = true;
        };
        host.memberSheetActions.relationshipFor = [&loaded](const QString& id) {
            if (!loaded) return QStringLiteral("stranger");
            return id == kBo ? QStringLiteral("friend") : QStringLiteral("incoming");
        };
        host.memberSheetActions.isFriendCached = [&loaded](const QString& id) { return loaded && id == kBo; };
    });
    ChatAvatarActionsSheet* sheet = screen->memberSheet();
    ASSERT_NE(sheet, nullptr);
    auto keys = [sheet] {
        QStringList out;
        for (const QVariant& v : sheet->quickActions()) out << v.toMap().value("key").toString();
        out << "|";
        for (const QVariant& v : sheet->listActions()) out << v.toMap().value("key").toString();
        return out;
    };

    screen->openMemberActions(kBo);
    settle();
    EXPECT_FALSE(sheet->isOpen()) << "the sheet waits for the friendships";
    loading.complete();
    settle();
    ASSERT_TRUE(sheet->isOpen());
    EXPECT_EQ(sheet->displayName(), QStringLiteral("Bobby"));
    EXPECT_EQ(sheet->opening().contactId, kBo);
    EXPECT_EQ(sheet->opening().username, QStringLiteral("bo"));
    EXPECT_TRUE(sheet->opening().fromGroupMember);
    EXPECT_EQ(keys(), (QStringList{"message", "call", "forward", "|", "add_to_group", "nickname"}));
    sheet->dismiss();

    struct Case {
        QString userId;
        QStringList keys;
    };
    const std::vector<Case> cases{{kCyd, {"message", "accept", "|", "nickname"}}, {kAnn, {"|"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userId.toStdString());
        test::runTask(screen->openMemberActionsSheet(c.userId));
        EXPECT_EQ(sheet->isOpen(), c.userId != kAnn) << "one's own row opens nothing";
        EXPECT_EQ(keys(), c.keys);
        sheet->dismiss();
    }

    test::runTask(screen->openMemberActionsSheet(kBo));
    sheet->openChat();
    EXPECT_FALSE(sheet->isOpen());
    ASSERT_FALSE(navigator.routes().empty());
    const Route& chat = navigator.routes().back();
    EXPECT_EQ(chat.name, QStringLiteral("chat"));
    EXPECT_EQ(chat.arguments.value("peerUserId").toString(), kBo);
    EXPECT_EQ(chat.arguments.value("chatId").toString(), QString()) << "the member's id is no conversation";
    EXPECT_FALSE(chat.arguments.value("isGroup").toBool());
}

TEST_F(GroupInfoScreenTest, ARemovalIsAskedForAndARefusalIsShown) {
    const auto screen = open();
    answer.reset();
    test::runTask(screen->removeFromGroup(kCyd));
    EXPECT_EQ(asked, QStringList{"Remove member: Remove Cyd from this group?"});
    EXPECT_FALSE(backend->calls.contains("remove " + kCyd)) << "dismissing the dialog removes nobody";

    answer = QStringLiteral("Remove");
    backend->removeRefusal = "Only group admins can remove members";
    test::runTask(screen->removeFromGroup(kCyd));
    EXPECT_TRUE(backend->calls.contains("remove " + kCyd));
    EXPECT_EQ(snacks.text(), "Could not remove: Only group admins can remove members");
    EXPECT_FALSE(screen->busy());

    backend->removeRefusal.reset();
    backend->calls.clear();
    test::runTask(screen->removeFromGroup(kCyd));
    EXPECT_EQ(backend->calls.mid(0, 1), (QStringList{"remove " + kCyd}));
    EXPECT_EQ(snacks.text(),
              "Removed Cyd. Group encryption will catch up when everyone has opened Velm on their device.");
}

TEST_F(GroupInfoScreenTest, PromotingAndDemotingSayWhoChanged) {
    const auto screen = open();
    test::runTask(screen->promoteToAdmin(kBo));
    EXPECT_TRUE(backend->calls.contains("promote " + kBo));
    // Named as the tile showed him when the action began: this device's nickname, then the profile's name.
    EXPECT_TRUE(snacks.shown().contains("Bobby is now an admin")) << snacks.shown().join("; ").toStdString();
    test::runTask(screen->demoteAdmin(kBo));
    EXPECT_TRUE(snacks.shown().contains("Bo is no longer an admin")) << snacks.shown().join("; ").toStdString();
    EXPECT_FALSE(screen->busy());
}

TEST_F(GroupInfoScreenTest, InvitingSendsWhomTheSheetPickedAndCountsWhatTheServerInvited) {
    const auto screen = open();
    struct Case {
        std::optional<QStringList> picked;  // none: the sheet was dismissed
        QStringList invited;
        QString snack;
    };
    const QList<Case> cases{
        {std::nullopt, {}, {}},
        {QStringList{}, {}, {}},
        {QStringList{"u-dee"}, {}, "Nothing to send \u2014 those users are already members or have a pending invite"},
        {QStringList{"u-dee"}, {"u-dee"}, "Invite sent. They will join once they accept."},
        {QStringList{"u-dee", "u-eve"}, {"u-dee", "u-eve"}, "2 invites sent. They will join once they accept."},
    };
    for (const Case& c : cases) {
        backend->calls.clear();
        backend->invited = c.invited;
        snacks.hide();
        const int before = int(snacks.shown().size());
        screen->addMembers();
        settle();
        ASSERT_EQ(navigator.routes().back().name, "AddMembersSheet");
        const Route sheet = navigator.routes().back();
        // The sheet is given the active members, so it can hide them.
        EXPECT_EQ(sheet.arguments.value("memberIds").toStringList(), (QStringList{kAnn, kBo, kCyd}));
        if (c.picked) answerRoute(sheet.arguments, *c.picked);
        navigator.close(sheet.handle);
        settle();
        const bool sends = c.picked && !c.picked->isEmpty();
        EXPECT_EQ(backend->calls.contains("invite " + c.picked.value_or(QStringList{}).join(",")), sends);
        if (sends) {
            EXPECT_EQ(snacks.text(), c.snack);
        } else {
            EXPECT_EQ(int(snacks.shown().size()), before);
        }
        EXPECT_FALSE(screen->busy());
    }
}

TEST_F(GroupInfoScreenTest, LeavingAsksFirstAndARefusedLeaveKeepsTheScreen) {
    // The only admin is told first and nothing is written.
    {
        const auto screen = open();
        answer = QStringLiteral("OK");
        test::runTask(screen->confirmLeave());
        EXPECT_EQ(asked.value(0).section(':', 0, 0), "Cannot leave yet");
        EXPECT_FALSE(backend->calls.contains("leave"));
    }
    backend->participants = {ScriptedGroupBackend::participant(kAnn, "admin"),
                             ScriptedGroupBackend::participant(kBo, "admin")};
    struct Case {
        const char* name;
        std::function<void()> refusal;
        QString dialog;  // the second dialog's title, if any
        QString snack;
        int closes;
    };
    const QList<Case> cases{
        {"the server says she is the last admin",
         [] { throw supabase::PostgrestException("You are the only admin of this group", "23514"); }, "Cannot leave yet",
         {}, 0},
        {"the server refuses otherwise", [] { throw supabase::PostgrestException("You are not a member", "42501"); }, {},
         "Could not leave: You are not a member", 0},
        {"she leaves", {}, {}, "You left the group", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        closed = 0;
        backend->leaveRefusal = c.refusal;
        const auto screen = open();
        answer = QStringLiteral("Leave");
        test::runTask(screen->confirmLeave());
        EXPECT_EQ(asked.value(0).section(':', 0, 0), "Leave group");
        EXPECT_EQ(asked.value(1).section(':', 0, 0), c.dialog);
        if (!c.snack.isEmpty()) {
            EXPECT_EQ(snacks.text(), c.snack);
        }
        EXPECT_EQ(closed, c.closes);
        EXPECT_FALSE(screen->busy());
    }
}

TEST_F(GroupInfoScreenTest, AStarredMessagePickedFromThePageIsShownInItsChat) {
    const auto screen = open();
    navigator.push(QStringLiteral("GroupInfoScreen"));
    screen->openStarred();
    ASSERT_EQ(navigator.currentName(), "StarredMessagesScreen");
    auto* starred = qobject_cast<StarredMessagesScreen*>(navigator.routes().back().arguments.value("model").value<QObject*>());
    ASSERT_NE(starred, nullptr);
    EXPECT_EQ(starred->title(), "Starred — Club");
    starred->openInChat(QStringLiteral("m-7"));
    EXPECT_EQ(navigator.currentName(), "GroupInfoScreen") << "the list closes first";
    EXPECT_EQ(wentTo, (QStringList{"m-7"})) << "then the page closes with the message for the chat below";
}

// The media tabs' "Go to message" ends the page with that message for the chat below,
// "Forward" hands the message to the chat's forward flow, and a document is dated by its day.
TEST_F(GroupInfoScreenTest, TheMediaTabsGoToForwardAndDateByTheDay) {
    test::TempDir dirs;
    chat::Message picture;
    picture.id = QStringLiteral("m-pic");
    picture.type = QStringLiteral("image");
    picture.senderId = kAnn;
    picture.mediaPath = dirs.file("pic.jpg");
    QFile file(*picture.mediaPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("jpeg");
    file.close();
    chat::Message document = picture;
    document.id = QStringLiteral("m-doc");
    document.type = QStringLiteral("document");
    document.originalFilename = QStringLiteral("plan.pdf");
    document.createdAt = core::DateTime::now().addSeconds(-3600);
    QStringList forwarded;
    GroupInfoScreen::Host host{[this]() -> Navigator& { return navigator; },
                               [this]() -> SnackBarHost& { return snacks; },
                               [this]() -> DialogService& { return dialogs; },
                               {},
                               [this]() { ++closed; },
                               [this](const QString& messageId) { wentTo << messageId; },
                               [&forwarded](const chat::Message& m, const std::optional<QString>&) { forwarded << m.id; }};
    ProfileMediaServices media;
    auto read = [](profile_media::Lists lists) -> QCoro::Task<profile_media::Lists> { co_return lists; };
    media.loadMedia = [&](QString, std::optional<QString>) {
        profile_media::Lists lists;
        lists.images = {picture};
        lists.documents = {document};
        return read(lists);
    };
    media.resolve = [](const QString& stored) { return stored; };
    GroupInfoScreen screen(backend, host, kGroup, QStringLiteral("Club"), media);
    ProfileMediaTabs& tabs = screen.media();
    tabs.loadAllMedia();
    EXPECT_EQ(tabs.documents().value(0).toMap().value("subtitle").toString(),
              profile_media::formatDayMonthYear(document.createdAt))
        << "a group's page dates by the day, not \"Today\"";
    auto choose = [&tabs](int tab, const QString& label) {
        tabs.showItemMenu(tab, 0, QRectF(10, 10, 100, 100), QSizeF(400, 800));
        const QVariantList entries = tabs.menu().value("entries").toList();
        for (int i = 0; i < entries.size(); ++i)
            if (entries[i].toMap().value("label").toString() == label) {
                tabs.chooseMenuEntry(i);
                return true;
            }
        return false;
    };
    ASSERT_TRUE(choose(0, QStringLiteral("Forward")));
    EXPECT_EQ(forwarded, (QStringList{"m-pic"}));
    ASSERT_TRUE(choose(2, QStringLiteral("Go to message")));
    EXPECT_EQ(wentTo, (QStringList{"m-doc"}));
}

// The page over a signed-in account's chat database, whose rows take only 36-character
// ids: the same three members under such ids.
class GroupInfoScreenOverADatabaseTest : public GroupInfoScreenTest {
protected:
    GroupInfoScreenOverADatabaseTest() {
        test::runTask(chat::ChatSession::install(chat::AccountId(ann), chat::SessionOwner::host));
        scriptMembers(ann, bo, cyd);
        backend->profileRows = {};
    }
    ~GroupInfoScreenOverADatabaseTest() override { test::runTask(chat::ChatSession::uninstall()); }
    static chat::ChatDatabase& db() { return chat::ChatSession::current()->db(); }

    test::TempDir dirs;
    const QString group = QStringLiteral("00000000-0000-4000-9000-0000000000aa");
    const QString ann = QStringLiteral("11111111-1111-4111-8111-111111111111");
    const QString bo = QStringLiteral("00000000-0000-4000-8000-0000000000b0");
    const QString cyd = QStringLiteral("00000000-0000-4000-8000-0000000000c0");
};

// A group's links and starred list name each sender as the page's member rows do: Bo by
// his nickname, Cyd by her name, never the "Member" a chat without member labels shows.
TEST_F(GroupInfoScreenOverADatabaseTest, TheMediaTabsAndTheStarredListNameSendersAsTheMembersDo) {
    db().createChat(chat::groupChatRow(group, QStringLiteral("Club"), std::nullopt, {ann, bo, cyd}));
    auto text = [&](int n, const QString& sender, const QString& content, bool starred) {
        auto m = chat::MessagesCompanion::insert(QStringLiteral("m0000000-0000-4000-8000-00000000000%1").arg(n), group,
                                                 sender, "text", "sent", "{}", "[]", "[]");
        m.content = content;
        m.createdAt = core::DateTime::now().addSeconds(n - 10);
        m.isStarred = starred;
        db().insert(m);
    };
    text(1, bo, QStringLiteral("the plan: https://club.example/plan"), true);
    text(2, cyd, QStringLiteral("and https://club.example/map"), false);
    GroupInfoScreen screen(backend, GroupInfoScreen::Host{[this]() -> Navigator& { return navigator; }}, group,
                           QStringLiteral("Club"));
    screen.start();
    settle();
    ASSERT_EQ(labels(screen), (QStringList{"Ann/admin", "Bobby/member", "Cyd/member"}));

    ProfileMediaTabs& tabs = screen.media();
    tabs.loadAllMedia();
    ASSERT_TRUE(test::waitUntil([&] { return tabs.links().size() == 2; })) << "the links are read on a worker";
    QStringList linkSenders;
    for (const QVariant& l : tabs.links())
        linkSenders << l.toMap().value("subtitle").toString().section(QStringLiteral(" · "), 1, 1);
    EXPECT_EQ(linkSenders, (QStringList{"Cyd", "Bobby"}));

    navigator.push(QStringLiteral("GroupInfoScreen"));
    screen.openStarred();
    ASSERT_EQ(navigator.currentName(), "StarredMessagesScreen");
    auto* starred = qobject_cast<StarredMessagesScreen*>(navigator.routes().back().arguments.value("model").value<QObject*>());
    ASSERT_NE(starred, nullptr);
    settle();
    ASSERT_EQ(starred->bubbles().size(), 1);
    EXPECT_EQ(starred->bubbles().first()->property("senderName").toString(), "Bobby");
    navigator.pop();
}

// Opened with no conversation below (from a chat row's avatar sheet), the page forwards a
// picture of its tabs through its own sheet, drawn over it; the page stays where it was.
TEST_F(GroupInfoScreenOverADatabaseTest, APageWithNoChatBelowForwardsThroughItsOwnSheetAndStays) {
    db().createChat(chat::groupChatRow(group, QStringLiteral("Club"), std::nullopt, {ann, bo, cyd}));
    chat::Message picture;
    picture.id = QStringLiteral("m-pic");
    picture.type = QStringLiteral("image");
    picture.senderId = ann;
    picture.mediaPath = dirs.file("pic.jpg");
    ProfileMediaServices media;
    auto read = [&picture](profile_media::Lists lists) -> QCoro::Task<profile_media::Lists> {
        lists.images = {picture};
        co_return lists;
    };
    media.loadMedia = [&read](QString, std::optional<QString>) { return read(profile_media::Lists{}); };
    media.resolve = [](const QString& stored) { return stored; };
    media.fileExists = [](const QString&) { return true; };
    QStringList sent;
    auto forwarding = [&sent](chat::Message m, QStringList targets, chat::MessageService::ForwardOptions options)
        -> QCoro::Task<std::vector<std::pair<QString, bool>>> {
        sent << m.id + ">" + targets.join(",") + "|" + options.imageLocalPathOverride.value_or("-");
        co_return std::vector<std::pair<QString, bool>>{{targets.value(0), true}};
    };
    core::ProviderScope scope;
    GroupInfoScreen::Host host{[this]() -> Navigator& { return navigator; },
                               [this]() -> SnackBarHost& { return snacks; },
                               [this]() -> DialogService& { return dialogs; },
                               {},
                               [this]() { ++closed; }};
    host.scope = &scope;
    host.forwarding.forwardMessage = forwarding;
    host.forwarding.mediaReady = [](const chat::Message&, const std::optional<QString>&) { return true; };
    navigator.push(QStringLiteral("GroupInfoScreen"));
    GroupInfoScreen screen(backend, host, group, QStringLiteral("Club"), media);
    ProfileMediaTabs& tabs = screen.media();
    tabs.loadAllMedia();
    settle();
    ASSERT_EQ(tabs.images().size(), 1);
    tabs.showItemMenu(0, 0, QRectF(10, 10, 100, 100), QSizeF(400, 800));
    QStringList entries;
    for (const QVariant& e : tabs.menu().value("entries").toList()) entries << e.toMap().value("label").toString();
    const int at = int(entries.indexOf(QStringLiteral("Forward")));
    ASSERT_GE(at, 0) << entries.join(", ").toStdString();
    tabs.chooseMenuEntry(at);
    auto* sheet = qobject_cast<ForwardSheet*>(screen.property("forwardSheet").value<QObject*>());
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->isOpen());
    sheet->toggleConversation(QStringLiteral("c-friend"));
    sheet->forward(QString());
    settle();
    EXPECT_EQ(sent, (QStringList{"m-pic>c-friend|-"}));
    EXPECT_EQ(snacks.text(), "Message forwarded successfully");
    EXPECT_EQ(closed, 0) << "the page stays";
    EXPECT_EQ(navigator.currentName(), "GroupInfoScreen");
}

TEST(GroupMemberRows, TheShownNameFallsBackOnlyToAUsablePreviousLabel) {
    struct Case {
        const char* name;
        std::optional<QString> displayName, previous, username;
        QString label;
        bool nameless;
        QString storedUsername;
    };
    const QList<Case> cases{
        {"the display name", "Ann", std::nullopt, "ann", "Ann", false, "ann"},
        {"a profile without a name keeps the earlier label", "  ", "Bobby", std::nullopt, "Bobby", false, "user"},
        {"an earlier label that reads member is dropped", std::nullopt, "MEMBER", std::nullopt, "", true, "user"},
        {"an earlier label that looks like an id is dropped", std::nullopt,
         "3f2b9c1e-0000-4000-8000-123456789abc", "  ", "", true, "user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MemberRow row = member_rows::fromProfile(c.displayName, c.previous, "member", "u-1", c.username);
        EXPECT_EQ(row.label, c.label);
        EXPECT_EQ(row.nameless, c.nameless);
        EXPECT_EQ(row.username, c.storedUsername);
    }
    QList<MemberRow> rows{member_rows::fromProfile("bob", {}, "member", "1", "bob"),
                          member_rows::fromProfile({}, {}, "admin", "2", {}),
                          member_rows::fromProfile("Alice", {}, "member", "3", "alice")};
    member_rows::sort(rows);
    EXPECT_EQ(rows.at(0).label, "Alice");
    EXPECT_EQ(rows.at(1).label, "bob");
    EXPECT_TRUE(rows.at(2).nameless) << "a nameless row sorts under \"user\"";
    EXPECT_EQ(rows.at(2).chatOpenContactName(), "Chat");
}

// A web address is fetched into the cache first (group_avatar_loader_test): without a way
// to fetch it, the page shows nothing rather than handing the address to the view.
TEST(AvatarFullScreenPage, ShowsAFileAndNeverAnAddressItself) {
    struct Case {
        const char* source;
        QString url;
    };
    const QList<Case> cases{
        {"/home/ann/.cache/avatar.jpg", "file:///home/ann/.cache/avatar.jpg"},
        {"https://h/storage/v1/object/avatars/g/1.jpg", ""},
        {"   ", ""},
        {"", ""},
        {"javascript:alert(1)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        AvatarFullScreenPage page(QString::fromUtf8(c.source), "Club", "group_info_avatar_g");
        page.start();
        EXPECT_EQ(page.imageUrl().toString(), c.url);
    }
    EXPECT_TRUE(AvatarFullScreenPage::isLocalPath(QStringLiteral("C:\\Users\\ann\\a.jpg")));
    EXPECT_FALSE(AvatarFullScreenPage::isLocalPath(QStringLiteral("avatars/a.jpg")));
}

TEST(GroupMembersProvider, AMemberIsNamedByTheUsersRowOrMember) {
    auto user = [](const char* displayName, const char* username, std::optional<QString> nickname = std::nullopt) {
        chat::User u;
        u.id = QStringLiteral("u-1");
        u.displayName = QString::fromUtf8(displayName);
        u.username = QString::fromUtf8(username);
        u.nickname = nickname;
        return std::optional<chat::User>(u);
    };
    struct Case {
        const char* name;
        std::optional<chat::User> row;
        QString label, username;
    };
    const QList<Case> cases{
        {"no users row", std::nullopt, "Member", ""},
        {"a username of spaces", user("  ", "   "), "Member", "   "},
        {"a display name like an id gives the username", user("3f2b9c1e-0000-4000-8000-123456789abc", "sam"), "sam", "sam"},
        {"only an id-like username: its @ form", user("", "123456"), "@123456", "123456"},
        {"the nickname first", user("Samuel", "sam", QStringLiteral("Sammy")), "Sammy", "sam"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GroupMember m = group_members::memberFrom(QStringLiteral("u-1"), c.row);
        EXPECT_EQ(m.label, c.label);
        EXPECT_EQ(m.username, c.username);
    }
}

// The page's backend is bound to the account it was opened under: once another account is
// signed in, the member rows it reads are refused, never the next account's (which names the
// same person by its own nickname).
TEST(ChatGroupInfoBackend, ReadsTheMembersOfItsOwnAccountOnly) {
    test::TempDir dirs;
    const QString ann = QStringLiteral("11111111-1111-4111-8111-111111111111");
    const QString ben = QStringLiteral("22222222-2222-4222-8222-222222222222");
    const QString bo = QStringLiteral("00000000-0000-4000-8000-0000000000b0");
    const auto signIn = [&](const QString& owner, const QString& nickname) {
        test::runTask(chat::ChatSession::install(chat::AccountId(owner), chat::SessionOwner::host));
        auto row = chat::UsersCompanion::insert(bo, "bobo", "Bo", "system");
        row.nickname = nickname;
        chat::ChatSession::current()->db().upsertUser(row);
    };
    signIn(ann, QStringLiteral("Bobby"));
    const std::shared_ptr<GroupInfoBackend> backend = chatGroupInfoBackend([] { return std::shared_ptr<chat::MessageService>(); });
    const std::optional<LocalPersonRow> own = backend->localPerson(bo);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->nickname, QStringLiteral("Bobby"));

    test::runTask(chat::ChatSession::uninstall());
    signIn(ben, QStringLiteral("Ben's Bo"));
    std::optional<QString> read;
    try {
        if (const auto person = backend->localPerson(bo)) read = person->nickname.value_or(QString());
    } catch (const chat::NoChatSession&) {
    }
    EXPECT_FALSE(read) << "read the next account's row: " << read.value_or(QString()).toStdString();
    test::runTask(chat::ChatSession::uninstall());
}

// A view follows one group's members: sorted by label, and computed again for the next
// account's database, which does not have the group.
TEST(GroupMembersProvider, AWatchingViewGetsTheSortedMembersOfTheAccountsDatabase) {
    test::TempDir dirs;
    const QString ann = QStringLiteral("11111111-1111-4111-8111-111111111111");
    const QString group = QStringLiteral("00000000-0000-4000-9000-0000000000aa");
    const QString bob = QStringLiteral("00000000-0000-4000-8000-0000000000b0");
    const QString alice = QStringLiteral("00000000-0000-4000-8000-0000000000a1");
    const QString gone = QStringLiteral("00000000-0000-4000-8000-0000000000f0");
    test::runTask(chat::ChatSession::install(chat::AccountId(ann), chat::SessionOwner::host));
    chat::DatabaseService& data = chat::DatabaseService::instance();
    chat::ChatSession::current()->db().createChat(chat::groupChatRow(group, QStringLiteral("Klasse 7b"), std::nullopt,
                                       {bob, alice, gone}));
    data.upsertUser(QStringLiteral("bob"), bob, true, QStringLiteral("bob"));
    data.upsertUser(QStringLiteral("Alice"), alice, true, QStringLiteral("alice"));

    core::ProviderScope scope;
    auto members = scope.listen(groupMembersProvider(group));
    int told = 0;
    members.onChange([&] { ++told; });
    QStringList labels;
    for (const GroupMember& m : members.value()) labels << m.label;
    EXPECT_EQ(labels, (QStringList{"Alice", "bob", "Member"}));

    test::runTask(chat::ChatSession::uninstall());
    test::runTask(chat::ChatSession::install(chat::AccountId(QStringLiteral("22222222-2222-4222-8222-222222222222")),
                                             chat::SessionOwner::host));
    EXPECT_GE(told, 1) << "the view is told of the new database";
    EXPECT_TRUE(members.value().isEmpty()) << "the next account has no such group";
    members.reset();
    test::runTask(chat::ChatSession::uninstall());
}

}  // namespace group_info_screen_test
