// The conversation screen's tools drawn over a real session holding a group of 5,000
// messages: a quote 3,000 messages up jumped to, placed and highlighted, the "Jump to mention" button
// for an unseen mention, the floating sender name, selection with its bar and the forward
// sheet. With VELM_SCREENSHOT_DIR set it writes chat-jump-highlight, chat-mention-marker,
// chat-selection-bar and chat-forward-sheet (-light and -dark) there
// (scripts/screenshots-chat-tools runs it under Xvfb).
#include "tests/support/qt_warning_capture.h"
#include "tests/support/stepped_animations.h"
#include "tests/velm_rodavuz/support/named_item.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"

#include "tests/velm_chat/providers/provider_fixture.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/data/preview_text.h"
#include "velm_chat/utils/group_sender_cache.h"
#include "velm_rodavuz/main/root_view.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/chat_screen_selection.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;
using test::kChat1;
using test::kChat2;
using test::kOwnerA;
using test::testId;

namespace {

const QByteArray kFrame = test::themedScreenFrame("ChatScreen", "model");
constexpr int kMessages = 5000;
constexpr int kQuoted = kMessages - 3000;
constexpr int kMention = kMessages - 40;

QCoro::Task<bool> accepted() { co_return true; }

class ChatScreenToolsViewTest : public test::ProviderTest {
protected:
    ChatScreenToolsViewTest() {
        qtWarnings.install();
        qtWarnings.clear();
        FrameScheduler::install(&frames);
        DraftService::instance().init(chat::AccountId(kOwnerA));
        scroll_anchor::forgetAll();
        const QString ann = testId('u', 1), noa = testId('u', 2);
        db().upsertUser(chat::UsersCompanion::insert(ann, "ann", "Ann Lee", "system"));
        db().upsertUser(chat::UsersCompanion::insert(noa, "noa", "Noa Cohen", "system"));
        chat::GroupSenderCache::evictUser(ann);
        chat::GroupSenderCache::evictUser(noa);
        const core::DateTime now = core::DateTime::now();
        auto group = chat::ChatsCompanion::insert(kChat1, "group", chat::idListJson({kOwnerA, ann, noa}), "{}", "[]", "{}");
        group.name = QStringLiteral("Class 3B parents");
        db().createChat(group);
        auto direct = chat::ChatsCompanion::insert(kChat2, "direct", "[\"" + ann + "\"]", "{}", "[]", "{}");
        direct.participantId = ann;
        direct.lastMessageAt = now;
        db().createChat(direct);
        // Runs of eight from Ann, three of the user's own, five from Noa; a minute apart.
        const QString senders[] = {ann, kOwnerA, noa};
        db().transaction([&] {
            for (int n = 1; n <= kMessages; ++n) {
                const int turn = n % 16;
                const QString& sender = senders[turn < 8 ? 0 : turn < 11 ? 1 : 2];
                auto m = chat::MessagesCompanion::insert(testId('m', n), kChat1, sender, "text", "read", "{}", "[]", "[]");
                m.content = QStringLiteral("Note %1 about the museum trip").arg(n);
                if (n == kQuoted) m.content = QStringLiteral("The bus leaves at 8:15 from the main gate");
                if (n == kMention) {
                    m.senderId = ann;
                    m.content = QStringLiteral("@[") + kOwnerA + QStringLiteral("] can you bring the signed forms?");
                    m.mentions = QStringLiteral("[\"") + kOwnerA + QStringLiteral("\"]");
                }
                if (n == kMessages) {
                    m.senderId = noa;
                    m.content = QStringLiteral("Is that still the time?");
                    m.replyToMessageId = testId('m', kQuoted);
                    m.replyPreview = QStringLiteral("The bus leaves at 8:15 from the main gate");
                    m.replyMessageType = QStringLiteral("text");
                }
                m.sequenceNumber = n;
                m.createdAt = now.addSeconds(-qint64(kMessages - n) * 60);
                db().insert(m);
            }
        });
        settle();
        services.sendText = [](QString, QString, chat::MessageService::SendOptions) { return accepted(); };
        services.forwarding.mediaReady = [](const chat::Message&, const std::optional<QString>&) { return true; };
    }
    ~ChatScreenToolsViewTest() override {
        FrameScheduler::install(nullptr);
        DraftService::instance().init(std::nullopt);
        qtWarnings.restore();
    }
    // Never opened before (every mention of the user is new), at the newest message; or
    // opened just now, so that only what arrives from here on is new; or as the row says.
    enum class LastOpening { never, justNow, asStored };
    std::unique_ptr<ChatScreenState> open(LastOpening last = LastOpening::never) {
        if (last == LastOpening::never) db().execute("UPDATE chats SET last_opened_at = NULL");
        if (last == LastOpening::justNow) db().markChatAsRead(kChat1);
        scroll_anchor::clear(kChat1);
        ChatScreenConfig c;
        c.contactName = QStringLiteral("Class 3B parents");
        c.chatId = kChat1;
        c.groupId = kChat1;
        c.isGroup = true;
        // A scope of its own, as a fresh start of the program has: no page is kept from before.
        screenScope = std::make_unique<core::ProviderScope>();
        auto state =
            std::make_unique<ChatScreenState>(ChatScreenState::Host{*screenScope, navigator, snacks, frames}, c, services);
        pump();
        return state;
    }
    void pump(int rounds = 6) {
        for (int i = 0; i < rounds; ++i) {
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
    // A few drawn frames; the fake clock and the animations move 40 ms a round (a jump's
    // scroll on the wall clock ended, or not, by how fast the frames came).
    void draw(QQuickWindow& window, int rounds = 2) {
        for (int i = 0; i < rounds; ++i) {
            window.grabWindow();
            animations.advance(40);
            pump(1);
        }
    }
    void save(QQuickWindow& window, const QString& name, bool dark) {
        const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
        const QImage image = window.grabWindow();
        ASSERT_FALSE(image.isNull());
        if (out.isEmpty()) return;
        QDir().mkpath(out);
        const QString file = QDir(out).filePath(name + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png")));
        EXPECT_TRUE(image.save(file)) << file.toStdString();
    }
    // Where the row of a message ends, in viewport heights above the list's bottom edge.
    static std::optional<double> rowBottomAboveListBottom(QObject& view, ChatScreenState& state, const QString& id) {
        auto* list = view.findChild<QQuickItem*>(QStringLiteral("messageList"));
        const int index = state.renderModel().displayIndexOf(id);
        if (!list || index < 0 || list->height() <= 0) return std::nullopt;
        QQuickItem* row = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, index));
        if (!row) return std::nullopt;
        const double bottom = row->y() + row->height() - list->property("contentY").toDouble();
        return (list->height() - bottom) / list->height();
    }
    // Message n arrives from Ann now, a mention of the user or not; others see it as unread.
    void arrive(int n, bool mention) {
        settle(1000);
        auto m = chat::MessagesCompanion::insert(testId('m', n), kChat1, testId('u', 1), "text", "delivered", "{}", "[]", "[]");
        const QString text =
            mention ? QStringLiteral("@[") + kOwnerA + QStringLiteral("] are you coming?") : QStringLiteral("Fine");
        m.content = text;
        m.mentions = chat::preview_text::mentionsJsonFromContent(text);
        m.sequenceNumber = n;
        m.createdAt = core::DateTime::now();
        db().insert(m);
        if (chat::ActiveChatManager::instance().visibleChatId() != kChat1) db().incrementUnreadCount(kChat1);
        if (auto session = chat::ChatSession::current()) session->db().notifyTablesChanged();
    }
    MessageBubbleViewModel* bubbleOf(ChatScreenState& state, const QString& id) {
        for (int r = 0; r < state.rows().rowCount(); ++r)
            if (auto* b = qobject_cast<MessageBubbleViewModel*>(state.rows().bubbleAt(r)); b && b->messageId() == id) return b;
        return nullptr;
    }

    std::unique_ptr<core::ProviderScope> screenScope;
    FrameScheduler frames;
    Navigator navigator;
    SnackBarHost snacks;
    ChatScreenServices services;
    test::QtWarningCapture qtWarnings;
    test::SteppedAnimations animations;
};

TEST_F(ChatScreenToolsViewTest, JumpMentionSelectionAndForwardAreDrawnInBothThemes) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        auto state = open();
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        auto view = show(engine, window, colors, *state);
        ASSERT_TRUE(view);

        // The unseen mention, 40 messages up, is offered once tracking is armed.
        draw(window, 14);
        for (int i = 0; i < 20 && !state->pendingMentionId(); ++i) draw(window, 1);
        ASSERT_EQ(state->pendingMentionId(), testId('m', kMention));
        const bool mentionShown = state->pendingMentionId().has_value();
        save(window, QStringLiteral("chat-mention-marker"), dark);

        // The newest message quotes one 3,000 messages up.
        MessageBubbleViewModel* reply = bubbleOf(*state, testId('m', kMessages));
        ASSERT_NE(reply, nullptr);
        reply->quoteTapped();
        for (int i = 0; i < 40 && state->messageActions().highlightedId() != testId('m', kQuoted); ++i) draw(window, 1);
        ASSERT_EQ(state->messageActions().highlightedId(), testId('m', kQuoted));
        EXPECT_EQ(state->renderModel().displayIndexOf(testId('m', kQuoted)), chat::PaginatedMessagesNotifier::kAroundRows)
            << "the rows around the quoted one are read, not the 3,000 between";
        ASSERT_NE(bubbleOf(*state, testId('m', kQuoted)), nullptr);
        EXPECT_TRUE(bubbleOf(*state, testId('m', kQuoted))->isHighlighted());
        // The list goes to the row once its new window is applied (a few frames, the
        // highlight comes first); the target's bottom edge then rests 30 % of the viewport
        // above its bottom.
        std::optional<double> place;
        for (int i = 0; i < 20 && !place; ++i) {
            draw(window, 1);
            place = rowBottomAboveListBottom(*view, *state, testId('m', kQuoted));
        }
        for (int i = 0; i < 60 && test::jumpScrolling(*view); ++i) draw(window, 1);
        draw(window, 3);
        place = rowBottomAboveListBottom(*view, *state, testId('m', kQuoted));
        ASSERT_TRUE(place) << "the target's row is laid out";
        EXPECT_NEAR(*place, 0.3, 0.02);
        save(window, QStringLiteral("chat-jump-highlight"), dark);

        // The mention button jumps to it, and it is no longer pending.
        if (mentionShown) {
            state->jumpToPendingMention();
            // Placed once the jump is over (its window read may take a few frames), as above.
            for (int i = 0; i < 40 && (state->messageActions().highlightedId() != testId('m', kMention) ||
                                       state->isJumpingToMessage());
                 ++i)
                draw(window, 1);
            EXPECT_EQ(state->messageActions().highlightedId(), testId('m', kMention));
            draw(window, 3);
            const std::optional<double> mentionPlace = rowBottomAboveListBottom(*view, *state, testId('m', kMention));
            ASSERT_TRUE(mentionPlace);
            EXPECT_NEAR(*mentionPlace, 0.3, 0.02);
            EXPECT_EQ(state->pendingMentionId(), std::nullopt);
        } else {
            state->scrollToMessage(testId('m', kMention));
            draw(window, 6);
        }

        // Five messages picked in the list, newest first.
        ChatScreenSelection& selection = state->selection();
        selection.enter(testId('m', kMention + 2));
        for (int n : {kMention + 1, kMention, kMention - 1, kMention - 2}) selection.toggle(testId('m', n));
        draw(window, 3);
        EXPECT_EQ(selection.title(), QStringLiteral("5 selected"));
        save(window, QStringLiteral("chat-selection-bar"), dark);

        selection.forwardSelected();
        ASSERT_TRUE(selection.sheet().isOpen());
        selection.sheet().toggleConversation(kChat2);
        draw(window, 4);
        save(window, QStringLiteral("chat-forward-sheet"), dark);
        selection.sheet().dismiss();
        selection.exit();
        draw(window, 2);

        view.reset();
        state.reset();
        pump();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

TEST_F(ChatScreenToolsViewTest, MentionsThatArriveLiveAreOfferedUntilTheyAreSeen) {
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;

    // Open and reading older messages when three mentions arrive below, out of sight.
    {
        auto state = open(LastOpening::justNow);
        auto view = show(engine, window, colors, *state);
        ASSERT_TRUE(view);
        draw(window, 14);
        EXPECT_EQ(state->pendingMentionId(), std::nullopt) << "every mention is older than the opening";
        state->scrollToMessage(testId('m', kMessages - 300));
        for (int i = 0; i < 40 && state->messageActions().highlightedId() != testId('m', kMessages - 300); ++i)
            draw(window, 1);
        for (int n = kMessages + 1; n <= kMessages + 3; ++n) arrive(n, true);
        for (int i = 0; i < 20 && !state->pendingMentionId(); ++i) draw(window, 1);
        EXPECT_EQ(state->pendingMentionId(), testId('m', kMessages + 1));
        view.reset();
        state.reset();
        pump();
    }

    // On another conversation while two arrive, eight rows apart: coming back shows the first
    // at the "New messages" line, a third of the list above its bottom, the second out of sight.
    db().markChatAsRead(kChat1);  // as leaving it does
    int n = kMessages + 3;
    arrive(++n, true);
    for (int filler = 0; filler < 8; ++filler) arrive(++n, false);
    const QString second = testId('m', ++n);
    arrive(n, true);
    for (int filler = 0; filler < 10; ++filler) arrive(++n, false);
    auto state = open(LastOpening::asStored);
    auto view = show(engine, window, colors, *state);
    ASSERT_TRUE(view);
    draw(window, 14);
    for (int i = 0; i < 20 && !state->pendingMentionId(); ++i) draw(window, 1);
    EXPECT_EQ(state->pendingMentionId(), second);
    view.reset();
    state.reset();
    pump();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

}  // namespace
