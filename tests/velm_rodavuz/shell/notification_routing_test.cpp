// Where a tap on a notification leads: a message opens its conversation (a page on the
// narrow layout, the split view's selection on the desktop one), a tap on the open chat
// only refreshes it, and a social event opens the contacts screen.
#include "tests/support/recording_notifications.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/friendship/notification_payload.h"
#include "velm_chat/services/friendship/notification_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/shell/notification_routing.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

class NotificationRoutingTest : public SessionUpkeepTest {
protected:
    NotificationRoutingTest() {
        navigator.push(QStringLiteral("home"));
        app::NotificationRoutingHost host;
        host.navigator = [this]() -> app::Navigator* { return hasNavigator ? &navigator : nullptr; };
        host.desktopLayout = [this] { return desktop; };
        host.selectInSplitView = [this](const QVariantMap& s) { selections << s; };
        host.raiseWindow = [this] { ++raised; };
        host.refreshOpenChat = [this](QString id) { return refresh(this, std::move(id)); };
        routing = std::make_unique<app::NotificationRouting>(std::move(host));
        routing->install();
        chat::NotificationService::instance().initNotifications();
    }
    ~NotificationRoutingTest() override {
        routing.reset();
        chat::NotificationService::drop();
    }
    static QCoro::Task<> refresh(NotificationRoutingTest* self, QString id) {
        self->refreshed << id;
        co_return;
    }
    // A click on the notification of a message of the sender, then the settle time.
    void click(const QString& conversation, const QString& name) {
        facility.tap(chat::notification_payload::messagePayload(conversation, kOwnerB, name), 1);
        clock.clock.advance(app::NotificationRouting::kSettleMs);
        clock.clock.flush();
    }
    QVariantMap top() const { return navigator.routes().back().arguments; }

    RecordingNotifications facility;
    app::Navigator navigator;
    bool hasNavigator = true;
    bool desktop = false;
    QList<QVariantMap> selections;
    QStringList refreshed;
    int raised = 0;
    std::unique_ptr<app::NotificationRouting> routing;
};

TEST_F(NotificationRoutingTest, AMessageOpensItsConversationOverTheHomeScreen) {
    db().insertOnConflictUpdate(ChatDbFixture::direct(kChat1, kOwnerB));
    auto group = chat::ChatsCompanion::insert(kChat2, "group", "[]", "{}", "[]", "{}");
    group.name = QStringLiteral(" Klasse 4b ");
    db().insertOnConflictUpdate(group);
    navigator.push(QStringLiteral("SettingsScreen"));

    click(kChat1, "Bea | Co");
    EXPECT_EQ(raised, 1);
    ASSERT_EQ(navigator.routes().size(), 2u) << "the pages above home closed";
    EXPECT_EQ(navigator.currentName(), "chat");
    EXPECT_EQ(top().value("chatId").toString(), kChat1);
    EXPECT_EQ(top().value("peerUserId").toString(), kOwnerB);
    EXPECT_EQ(top().value("displayName").toString(), "Bea | Co") << "the whole name, separator and all";
    EXPECT_FALSE(top().value("isGroup").toBool());

    click(kChat2, "Bea");
    ASSERT_EQ(navigator.routes().size(), 2u);
    EXPECT_EQ(top().value("displayName").toString(), "Klasse 4b");
    EXPECT_EQ(top().value("groupId").toString(), kChat2);
    EXPECT_TRUE(top().value("isGroup").toBool());
    EXPECT_FALSE(top().contains("peerUserId"));
}

TEST_F(NotificationRoutingTest, OnTheDesktopTheSplitViewShowsItAndTheOpenChatIsOnlyRefreshed) {
    desktop = true;
    click(kChat1, "Bea");
    ASSERT_EQ(selections.size(), 1);
    EXPECT_EQ(selections[0].value("chatId").toString(), kChat1);
    EXPECT_EQ(selections[0].value("contactId").toString(), kOwnerB);
    EXPECT_EQ(selections[0].value("contactName").toString(), "Bea");
    EXPECT_EQ(navigator.routes().size(), 1u);

    chat::ActiveChatManager::instance().pushActive(kChat1);
    click(kChat1, "Bea");
    EXPECT_EQ(selections.size(), 1) << "no navigation";
    EXPECT_EQ(refreshed, QStringList{kChat1});
    chat::ActiveChatManager::instance().popActive(kChat1);
    clock.clock.flush();
}

TEST_F(NotificationRoutingTest, ASocialEventOpensTheContactsAndNothingOpensWithoutTheRootView) {
    facility.tap(QStringLiteral("social:group_invite:") + kChat1 + ":" + kOwnerB, 2);
    clock.clock.advance(app::NotificationRouting::kSettleMs);
    EXPECT_EQ(navigator.currentName(), "friends");
    EXPECT_EQ(top().value("highlightUserId").toString(), kOwnerB);

    hasNavigator = false;
    click(kChat1, "Bea");
    EXPECT_EQ(navigator.currentName(), "friends") << "the tap is dropped";
    EXPECT_TRUE(logs.contains("📱 Handling notification tap: conversation=" + kChat1));
}

}  // namespace
}  // namespace velm::test
