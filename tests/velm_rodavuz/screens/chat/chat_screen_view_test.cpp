// The conversation screen's view over a real session: a group conversation drawn from the
// database with its day labels, the "New messages" divider and every status mark, a text
// with a mention, Hebrew and an emoji typed and sent through the composer, and no warning.
// With VELM_SCREENSHOT_DIR set it writes chat-screen-light.png and chat-screen-dark.png
// there (scripts/screenshots-chat-screen runs it under Xvfb).
#include "tests/support/qt_warning_capture.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"

#include "tests/velm_chat/providers/provider_fixture.h"
#include "velm_chat/utils/group_sender_cache.h"
#include "velm_rodavuz/main/root_view.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QAccessible>
#include <QDir>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace velm;
using namespace velm::app;
using test::kChat1;
using test::kOwnerA;
using test::testId;

namespace {

const QByteArray kFrame = test::themedScreenFrame("ChatScreen", "model");

QCoro::Task<bool> accepted() { co_return true; }

class ChatScreenViewTest : public test::ProviderTest {
protected:
    ChatScreenViewTest() {
        qtWarnings.install();
        qtWarnings.clear();
        FrameScheduler::install(&frames);
        DraftService::instance().init(chat::AccountId(kOwnerA));
        scroll_anchor::forgetAll();
        const QList<std::pair<int, QString>> people{{1, QStringLiteral("Ann Lee")}, {2, QStringLiteral("נועה כהן")},
                                                    {3, QStringLiteral("عمر خالد")}};
        QStringList members{kOwnerA};
        for (const auto& [n, name] : people) {
            db().upsertUser(chat::UsersCompanion::insert(testId('u', n), QStringLiteral("user%1").arg(n), name, "system"));
            members << testId('u', n);
            chat::GroupSenderCache::evictUser(testId('u', n));
        }
        auto group = chat::ChatsCompanion::insert(kChat1, "group", chat::idListJson(members), "{}", "[]", "{}");
        group.name = QStringLiteral("Class 3B parents");
        group.unreadCount = 2;
        db().createChat(group);
        const qint64 day = 24 * 3600;
        add(testId('u', 1), "Good morning! Is the trip to the science museum still on for Friday?", "read", -day - 3000);
        add(kOwnerA, "Yes, the bus leaves at 8:15 from the main gate.", "read", -day - 2900);
        add(kOwnerA, "Please bring the signed forms.", "read", -day - 2880);
        add(testId('u', 2), "מעולה, תודה! אני אביא את הטפסים החתומים מחר.", "read", -5400);
        add(testId('u', 3), "شكراً للتنظيم! سأكون هناك في الموعد.", "read", -4800);
        add(kOwnerA, "@[" + testId('u', 2) + "] lunch is provided, only water bottles 💧", "delivered", -3600);
        add(kOwnerA, "🎉🚌", "sent", -3500);
        add(kOwnerA, "I can drive two more kids if needed", "failed", -3000);
        add(testId('u', 1), "Lovely, thank you!", "delivered", -1200);
        add(testId('u', 1), "Who can bring snacks?", "delivered", -1100);
        settle();
        services.sendText = [](QString, QString, chat::MessageService::SendOptions) { return accepted(); };
    }
    ~ChatScreenViewTest() override {
        FrameScheduler::install(nullptr);
        DraftService::instance().init(std::nullopt);
        qtWarnings.restore();
    }

    void add(const QString& sender, const QString& text, const char* status, qint64 secondsFromNow) {
        ++sequence;
        auto m = chat::MessagesCompanion::insert(testId('m', sequence), kChat1, sender, "text", status, "{}", "[]", "[]");
        m.content = text;
        m.sequenceNumber = sequence;
        m.createdAt = core::DateTime::now().addSeconds(secondsFromNow);
        db().insert(m);
    }
    // Each opening finds its unread messages (the one before marked them read).
    std::unique_ptr<ChatScreenState> open(int unread = 2) {
        db().execute("UPDATE chats SET unread_count = ?", {qint64(unread)});
        ChatScreenConfig c;
        c.contactName = QStringLiteral("Class 3B parents");
        c.chatId = kChat1;
        c.groupId = kChat1;
        c.isGroup = true;
        auto state = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames}, c, services);
        pump();
        return state;
    }
    void pump() {
        for (int i = 0; i < 6; ++i) {
            settle();
            frames.frameDrawn();
            QCoreApplication::processEvents();
        }
    }
    std::unique_ptr<QObject> show(QQmlEngine& engine, QQuickWindow& window, ThemeColors& colors, ChatScreenState& state) {
        std::unique_ptr<QObject> object = test::showThemedScreen(
            engine, window, kFrame,
            {{"model", QVariant::fromValue<QObject*>(&state)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
            QSize(720, 1100));
        if (!object) return object;
        for (int frame = 0; frame < 3; ++frame) {
            window.grabWindow();
            pump();
        }
        return object;
    }
    // A mention, Hebrew and an emoji, typed and sent.
    void compose(ChatScreenState& state) {
        MessageInputViewModel& input = state.composer();
        input.fieldEdited(QStringLiteral("@"), 1);
        input.selectMention(0);
        const QString text = input.text() + QStringLiteral("תודה רבה 🙏");
        input.fieldEdited(text, int(text.size()));
        ASSERT_TRUE(input.submit());
    }

    FrameScheduler frames;
    Navigator navigator;
    SnackBarHost snacks;
    ChatScreenServices services;
    int sequence = 0;
    test::QtWarningCapture qtWarnings;
};

TEST_F(ChatScreenViewTest, DrawsTheConversationAndSendsFromTheComposer) {
    auto state = open();
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, *state);
    ASSERT_TRUE(view);
    EXPECT_EQ(state->messageArea(), QStringLiteral("list"));
    EXPECT_EQ(state->rows().rowCount(), 10);
    EXPECT_EQ(state->unreadDividerRow(), 1);

    compose(*state);
    pump();
    window.grabWindow();
    ASSERT_EQ(state->rows().rowCount(), 11);
    auto* sent = qobject_cast<MessageBubbleViewModel*>(state->rows().bubbleAt(0));
    ASSERT_NE(sent, nullptr);
    EXPECT_TRUE(sent->isPending());
    EXPECT_TRUE(sent->message().content->startsWith(QStringLiteral("@[") + testId('u', 1) + "]"));
    EXPECT_TRUE(sent->bodyPlain().contains(QStringLiteral("@Ann Lee")) || sent->bodyHtml().contains(QStringLiteral("Ann Lee")));
    // Every own row shows its delivery state.
    QStringList marks;
    for (int row = 0; row < state->rows().rowCount(); ++row)
        if (auto* b = qobject_cast<MessageBubbleViewModel*>(state->rows().bubbleAt(row)); b && b->isMe()) marks << b->statusMark();
    EXPECT_TRUE(marks.contains(statusMarkName(StatusMark::send)));
    EXPECT_TRUE(marks.contains(statusMarkName(StatusMark::readDot)));
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

TEST_F(ChatScreenViewTest, ScreenshotsInBothThemes) {
    const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        auto state = open();
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        auto view = show(engine, window, colors, *state);
        ASSERT_TRUE(view);
        if (!dark) compose(*state);
        pump();
        window.grabWindow();
        pump();
        const QImage image = window.grabWindow();
        ASSERT_FALSE(image.isNull());
        if (!out.isEmpty()) {
            QDir().mkpath(out);
            const QString file =
                QDir(out).filePath(dark ? QStringLiteral("chat-screen-dark.png") : QStringLiteral("chat-screen-light.png"));
            EXPECT_TRUE(image.save(file)) << file.toStdString();
        }
        view.reset();
        state.reset();
        pump();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

TEST_F(ChatScreenViewTest, ALongUnreadStretchOpensWithTheDividerInView) {
    for (int i = 0; i < 40; ++i) add(testId('u', 1), "a long day of messages", "delivered", -600 + i);
    auto opened = open(30);
    ChatScreenState& state = *opened;
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, state);
    ASSERT_TRUE(view);
    for (int i = 0; i < 3; ++i) {
        window.grabWindow();
        pump();
    }
    const int divider = state.unreadDividerRow();
    ASSERT_EQ(divider, 29);
    bool shown = false;
    for (const auto& p : state.visiblePositions()) shown = shown || p.index == divider;
    EXPECT_TRUE(shown) << "the list moved up to the divider";
    EXPECT_TRUE(state.showScrollToBottomButton());
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

}  // namespace
