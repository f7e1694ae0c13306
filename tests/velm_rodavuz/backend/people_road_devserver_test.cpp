// The road two new accounts take to talk, through the screens the home shell shows, against
// the local backend: A finds B on the new-chat screen and sends a chat request; B sees it
// live on the contacts screen and accepts; A's row turns into a friend's, and its tap asks
// the navigator for the direct conversation. Each account runs on a thread of its own (its
// backend client, chat database, friendship cache and UI host), as two devices would.
#include "core/providers.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_run.h"
#include "tests/velm_rodavuz/backend/signed_in_account.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_rodavuz/screens/contacts/contacts_view_model.h"
#include "velm_rodavuz/screens/home/page_stack.h"
#include "velm_rodavuz/screens/home/people_sections.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/screens/new_chat/new_chat_view_model.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>

using namespace velm;
using test::BackendUser;
using test::waitUntil;

namespace {

// The UI host of one device's shell, with the page stack that makes its screens.
struct Shell {
    app::Navigator navigator;
    app::SnackBarHost snacks;
    app::DialogService dialogs{navigator};
    app::PageStack pages{navigator};

    QObject* top() const {
        const QVariantList shown = pages.pages();
        return shown.isEmpty() ? nullptr : shown.last().toMap().value("model").value<QObject*>();
    }
};
thread_local Shell* currentShell = nullptr;

// One account signed in on this thread, with its shell.
struct Device {
    Device(const test::BackendClient& backend, const BackendUser& user) : account(backend, user, true) {
        currentShell = &shell;
        shell.navigator.push(QStringLiteral("home"));
    }
    ~Device() { currentShell = nullptr; }

    test::SignedInAccount account;
    Shell shell;
};

class PeopleRoad : public ::testing::Test {
protected:
    PeopleRoad() {
        app::PeopleSectionsHost host;
        host.navigator = []() -> app::Navigator& { return currentShell->navigator; };
        host.snackBars = []() -> app::SnackBarHost& { return currentShell->snacks; };
        host.dialogs = []() -> app::DialogService& { return currentShell->dialogs; };
        host.desktopLayout = [] { return false; };
        app::definePeopleSections(scope, host);
    }
    ~PeopleRoad() override {
        for (const char* name : {"FriendsScreen", "friends", "NewChatScreen", "new_chat", "ProfileSetupScreen"})
            app::ScreenRegistry::undefine(QString::fromLatin1(name));
    }

    QString directBetween(const BackendUser& a, const BackendUser& b) {
        const auto answer = backend.send(
            "POST", "/rest/v1/rpc/get_or_create_direct_conversation",
            QJsonDocument(QJsonObject{{"user1_id", a.id}, {"user2_id", b.id}}).toJson(QJsonDocument::Compact), {},
            a.accessToken);
        EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
        return answer.json.toString();
    }

    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    core::ProviderScope scope;
};

QVariantMap firstRow(app::NewChatViewModel& screen) {
    const QVariantList rows = screen.rows();
    return rows.isEmpty() ? QVariantMap() : rows.first().toMap();
}

bool lists(const QVariantList& rows, const QString& id) {
    return std::any_of(rows.begin(), rows.end(), [&](const QVariant& r) { return r.toMap().value("id") == id; });
}

TEST_F(PeopleRoad, AFindsBAndAsksBAcceptsOnTheContactsScreenAndAOpensTheirConversation) {
    const BackendUser a = backend.signUp("PeopleA");
    const BackendUser b = backend.signUp("PeopleB");
    std::atomic<int> bStage{0};
    std::atomic<int> aStage{0};

    auto deviceB = [&] {
        Device device(backend, b);
        ASSERT_TRUE(waitUntil([] { return chat::FriendshipService::realtimeJoined(); }));
        device.shell.navigator.push(QStringLiteral("FriendsScreen"));
        auto* contacts = qobject_cast<app::ContactsViewModel*>(device.shell.top());
        ASSERT_NE(contacts, nullptr);
        EXPECT_EQ(contacts->contactsHeader(), "Contacts (0)");
        bStage = 1;

        // A's request arrives live, with A's username read from the server.
        ASSERT_TRUE(waitUntil(
            [&] {
                const QVariantList incoming = contacts->incoming();
                return incoming.size() == 1 && incoming[0].toMap().value("username") == a.username;
            },
            20000));
        EXPECT_EQ(contacts->incoming()[0].toMap().value("id"), a.id);
        ASSERT_TRUE(waitUntil([&] { return aStage >= 1; }, 20000));
        contacts->accept(a.id);
        ASSERT_TRUE(waitUntil([&] { return !contacts->busy() && lists(contacts->contacts(), a.id); }, 20000));
        EXPECT_TRUE(contacts->incoming().isEmpty());
        EXPECT_EQ(contacts->contactsHeader(), "Contacts (1)");
        EXPECT_EQ(device.shell.snacks.text(), "") << "a success shows no message";
        ASSERT_TRUE(waitUntil([&] { return aStage >= 2; }, 30000));
    };

    auto deviceA = [&] {
        Device device(backend, a);
        ASSERT_TRUE(waitUntil([] { return chat::FriendshipService::realtimeJoined(); }));
        ASSERT_TRUE(waitUntil([&] { return bStage >= 1; }, 20000));
        device.shell.navigator.push(QStringLiteral("new_chat"));
        auto* newChat = qobject_cast<app::NewChatViewModel*>(device.shell.top());
        ASSERT_NE(newChat, nullptr);

        // B by the exact username, in another letter case: a stranger, shown only by it.
        newChat->setQuery(b.username.toUpper());
        ASSERT_TRUE(waitUntil([&] { return !newChat->searching() && newChat->rows().size() == 1; }, 10000));
        QVariantMap row = firstRow(*newChat);
        EXPECT_EQ(row.value("id"), b.id);
        EXPECT_EQ(row.value("title"), "@" + b.username);
        EXPECT_EQ(row.value("subtitle"), "Not friends yet");

        // "Add", then "Send request" without a note.
        newChat->activate(0);
        ASSERT_TRUE(newChat->sheetOpen());
        newChat->sendFromSheet();
        ASSERT_TRUE(waitUntil([&] { return device.shell.snacks.text() == "Request sent to @" + b.username; }, 10000))
            << device.shell.snacks.text().toStdString();
        EXPECT_TRUE(waitUntil([&] { return firstRow(*newChat).value("subtitle") == "Request sent"; }, 10000));
        aStage = 1;

        // B accepts; the row turns into a friend's live and opens the conversation.
        ASSERT_TRUE(waitUntil([&] { return firstRow(*newChat).value("relationship") == "friend"; }, 20000));
        EXPECT_EQ(firstRow(*newChat).value("subtitle"), "@" + b.username);
        newChat->activate(0);
        ASSERT_TRUE(waitUntil([&] { return device.shell.navigator.currentName() == "chat"; }, 10000));
        EXPECT_EQ(device.shell.navigator.routeNames(), (QStringList{"home", "chat"})) << "in the new-chat screen's place";
        const QVariantMap args = device.shell.navigator.routes().back().arguments;
        EXPECT_EQ(args.value("chatId").toString(), directBetween(a, b)) << "the server's one direct conversation";
        EXPECT_EQ(args.value("peerUserId"), b.id);
        EXPECT_EQ(args.value("displayName"), b.username);
        EXPECT_FALSE(args.value("isGroup").toBool());
        EXPECT_FALSE(args.value("isNoteToSelf").toBool());
        aStage = 2;
    };

    test::runOnThreads({deviceB, deviceA});
}

}  // namespace
