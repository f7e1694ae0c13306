// The conversation screen's view with the actions on messages drawn: the reply banner above
// the composer, the composer in edit mode, and a group's announcement in its banner and its
// bubble, each without a warning. With VELM_SCREENSHOT_DIR set it writes
// chat-reply-banner-*.png, chat-edit-mode-*.png and chat-announcement-*.png there
// (scripts/screenshots-chat-screen runs it under Xvfb).
#include "tests/support/qt_warning_capture.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"

#include "tests/velm_chat/providers/provider_fixture.h"
#include "velm_chat/utils/group_sender_cache.h"
#include "velm_rodavuz/screens/chat/announcements_banner.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QDir>
#include <QImage>
#include <QQmlEngine>
#include <QQuickWindow>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;
using test::kChat1;
using test::kOwnerA;
using test::testId;

namespace chat_actions_view_test {

const QByteArray kFrame = test::themedScreenFrame("ChatScreen", "model");

QCoro::Task<bool> accepted() { co_return true; }

class ChatActionsViewTest : public test::ProviderTest {
protected:
    ChatActionsViewTest() {
        qtWarnings.install();
        qtWarnings.clear();
        FrameScheduler::install(&frames);
        DraftService::instance().init(chat::AccountId(kOwnerA));
        scroll_anchor::forgetAll();
        const QString ann = testId('u', 1);
        db().upsertUser(chat::UsersCompanion::insert(ann, QStringLiteral("ann"), QStringLiteral("Ann Lee"), "system"));
        chat::GroupSenderCache::evictUser(ann);
        auto group = chat::ChatsCompanion::insert(kChat1, "group", chat::idListJson({kOwnerA, ann}), "{}",
                                                  chat::idListJson({kOwnerA}), "{}");
        group.name = QStringLiteral("Class 3B parents");
        db().createChat(group);
        add(ann, "Is the trip to the science museum still on for Friday?", -3000);
        add(kOwnerA, "Yes, the bus leaves at 8:15 from the main gate.", -2900);
        add(kOwnerA, "📣 Trip on Friday: bring the signed forms and a water bottle.", -2000, true);
        add(ann, "Thank you! Who can bring snacks?", -1200);
        settle();
        services.sendText = [](QString, QString, chat::MessageService::SendOptions) { return accepted(); };
    }
    ~ChatActionsViewTest() override {
        FrameScheduler::install(nullptr);
        DraftService::instance().init(std::nullopt);
        qtWarnings.restore();
    }
    void add(const QString& sender, const char* text, qint64 secondsFromNow, bool announcement = false) {
        ++sequence;
        auto m = chat::MessagesCompanion::insert(testId('m', sequence), kChat1, sender, "text", "read", "{}", "[]", "[]");
        m.content = QString::fromUtf8(text);
        m.sequenceNumber = sequence;
        m.isAnnouncement = announcement;
        m.createdAt = core::DateTime::now().addSeconds(secondsFromNow);
        db().insert(m);
    }
    void pump() {
        for (int i = 0; i < 6; ++i) {
            settle();
            frames.frameDrawn();
            QCoreApplication::processEvents();
        }
    }
    void shoot(QQuickWindow& window, const QString& name, bool dark) {
        for (int i = 0; i < 3; ++i) {
            window.grabWindow();
            pump();
        }
        const QImage image = window.grabWindow();
        ASSERT_FALSE(image.isNull());
        const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
        if (out.isEmpty()) return;
        QDir().mkpath(out);
        const QString file = QDir(out).filePath(name + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png")));
        EXPECT_TRUE(image.save(file)) << file.toStdString();
    }

    FrameScheduler frames;
    Navigator navigator;
    SnackBarHost snacks;
    ChatScreenServices services;
    int sequence = 0;
    test::QtWarningCapture qtWarnings;
};

TEST_F(ChatActionsViewTest, TheReplyBannerEditModeAndAnAnnouncementAreDrawnInBothThemes) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ChatScreenConfig c;
        c.contactName = QStringLiteral("Class 3B parents");
        c.chatId = kChat1;
        c.groupId = kChat1;
        c.isGroup = true;
        auto state = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames}, c, services);
        pump();
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        auto view = test::showThemedScreen(
            engine, window, kFrame,
            {{"model", QVariant::fromValue<QObject*>(state.get())}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
            QSize(720, 900));
        ASSERT_TRUE(view);
        pump();
        ASSERT_TRUE(state->announcementsBanner().visible());
        EXPECT_TRUE(state->announcementsBanner().canDismiss());
        shoot(window, QStringLiteral("chat-announcement"), dark);

        state->swipeReply(testId('m', 4));
        pump();
        ASSERT_TRUE(state->composer().replyBannerVisible());
        EXPECT_EQ(state->composer().replySenderName(), QStringLiteral("Ann Lee"));
        state->composer().fieldEdited(QStringLiteral("I can bring fruit"), 17);
        shoot(window, QStringLiteral("chat-reply-banner"), dark);

        state->composer().fieldEdited(QString(), 0);
        state->replyEdit().handleEditMessage(*db().getMessageById(testId('m', 2)));
        pump();
        ASSERT_TRUE(state->composer().isEditing());
        state->composer().fieldEdited(QStringLiteral("Yes, the bus leaves at 8:30 from the main gate."), 47);
        shoot(window, QStringLiteral("chat-edit-mode"), dark);

        view.reset();
        state.reset();
        pump();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

}  // namespace chat_actions_view_test
