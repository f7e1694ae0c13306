// The conversation screen with the snack bar and the dialog the root view draws over it, in
// both themes: a consumed view-once photo from the peer answers a tap with "Already viewed",
// and a forward stands behind its progress dialog until its copies are out. With
// VELM_SCREENSHOT_DIR set it writes conversation-already-viewed (-light and -dark) there
// (scripts/screenshots-chat-tools runs it under Xvfb).
#include "tests/support/qt_warning_capture.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"

#include "core/completer.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "velm_rodavuz/screens/chat/bubbles/media_item_view_model.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/chat_screen_selection.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QQmlEngine>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace velm;
using namespace velm::app;
using test::ChatDbFixture;
using test::kChat1;
using test::kChat2;
using test::kOwnerA;
using test::kOwnerB;
using test::testId;

namespace {

const QByteArray kFrame = "import QtQuick\n"
                          "import QtQuick.Controls.Material\n"
                          "Rectangle {\n"
                          "    id: frame\n"
                          "    required property QtObject model\n"
                          "    required property QtObject colors\n"
                          "    required property QtObject snacks\n"
                          "    required property QtObject dialogs\n"
                          "    color: colors.background\n"
                          "    Material.theme: colors.dark ? Material.Dark : Material.Light\n"
                          "    Material.accent: colors.primary\n"
                          "    Material.primary: colors.surface\n"
                          "    Material.background: colors.background\n"
                          "    Material.foreground: colors.onBackground\n"
                          "    ChatScreen { anchors.fill: parent; model: frame.model; colors: frame.colors }\n"
                          "    SnackBarView {\n"
                          "        host: frame.snacks; colors: frame.colors\n"
                          "        anchors.bottom: parent.bottom; anchors.horizontalCenter: parent.horizontalCenter\n"
                          "        anchors.bottomMargin: 24\n"
                          "    }\n"
                          "    DialogView { dialogs: frame.dialogs; colors: frame.colors; anchors.centerIn: parent }\n"
                          "}\n";

const QString kOnce = testId('m', 9);

QCoro::Task<bool> readHere(QString) { co_return true; }
QCoro::Task<> keptHere(QString) { throw std::runtime_error("kept for the picture"); }

QCoro::Task<std::vector<std::pair<QString, bool>>> heldUntil(std::shared_ptr<core::Completer<void>> gate,
                                                            QStringList targets) {
    co_await gate->wait();
    std::vector<std::pair<QString, bool>> answers;
    for (const QString& t : targets) answers.emplace_back(t, true);
    co_return answers;
}

class ConversationOverlaysViewTest : public test::ProviderTest {
protected:
    ConversationOverlaysViewTest() {
        qtWarnings.install();
        qtWarnings.clear();
        FrameScheduler::install(&frames);
        DraftService::instance().init(chat::AccountId(kOwnerA));
        scroll_anchor::forgetAll();
        db().upsertUser(chat::UsersCompanion::insert(kOwnerB, "ben", "Ben Adler", "system"));
        db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
        auto other = ChatDbFixture::direct(kChat2, testId('u', 3));
        db().createChat(other);
        const core::DateTime now = core::DateTime::now();
        const QStringList texts{"Are you at the museum already?", "Yes, by the entrance", "Look what I found",
                                "Send me the photo of the timetable", "Here it is", "Thanks!",
                                "Forwarding it to the class", "Great"};
        db().transaction([&] {
            for (int n = 1; n <= 9; ++n) {
                auto m = ChatDbFixture::message(n, kChat1, n % 2 ? kOwnerB : kOwnerA);
                m.status = QStringLiteral("read");
                m.createdAt = now.addSeconds(-qint64(10 - n) * 60);
                if (n <= 8) m.content = texts[n - 1];
                if (n == 9) {
                    m.senderId = kOwnerB;
                    m.type = QStringLiteral("image");
                    m.content = QString(QChar(0xE000));
                    m.mediaPath = QStringLiteral("https://storage.example/once.jpg");
                    m.downloadStatus = QStringLiteral("completed");
                }
                db().insert(m);
            }
        });
        settle();
        services.forwarding.mediaReady = [](const chat::Message&, const std::optional<QString>&) { return true; };
        services.forwarding.insertNote = [](const QString&, const chat::NoteToSelf&) {};
        services.markConversationAsRead = readHere;
        services.messageActions.deleteLocally = keptHere;
    }
    ~ConversationOverlaysViewTest() override {
        FrameScheduler::install(nullptr);
        DraftService::instance().init(std::nullopt);
        qtWarnings.restore();
    }
    std::unique_ptr<ChatScreenState> open() {
        ChatScreenConfig c;
        c.contactName = QStringLiteral("Ben Adler");
        c.chatId = kChat1;
        c.contactId = kOwnerB;
        screenScope = std::make_unique<core::ProviderScope>();
        auto state = std::make_unique<ChatScreenState>(
            ChatScreenState::Host{*screenScope, navigator, snacks, frames, &dialogs}, c, services);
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
    void draw(QQuickWindow& window, int rounds = 3) {
        for (int i = 0; i < rounds; ++i) {
            window.grabWindow();
            pump(1);
        }
    }
    MediaItemViewModel* onceBubble(ChatScreenState& state) {
        for (int r = 0; r < state.rows().rowCount(); ++r)
            if (auto* b = qobject_cast<MessageBubbleViewModel*>(state.rows().bubbleAt(r)); b && b->messageId() == kOnce)
                return b->mediaBubbles().isEmpty() ? nullptr : qobject_cast<MediaItemViewModel*>(b->mediaBubbles().at(0));
        return nullptr;
    }

    std::unique_ptr<core::ProviderScope> screenScope;
    FrameScheduler frames;
    Navigator navigator;
    SnackBarHost snacks;
    DialogService dialogs{navigator};
    ChatScreenServices services;
    test::QtWarningCapture qtWarnings;
};

TEST_F(ConversationOverlaysViewTest, AlreadyViewedAndTheForwardProgressAreDrawnInBothThemes) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        auto state = open();
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        std::unique_ptr<QObject> view = test::showThemedScreen(
            engine, window, kFrame,
            {{"model", QVariant::fromValue<QObject*>(state.get())},
             {"colors", QVariant::fromValue<QObject*>(&colors)},
             {"snacks", QVariant::fromValue<QObject*>(&snacks)},
             {"dialogs", QVariant::fromValue<QObject*>(&dialogs)}},
            QSize(720, 900));
        ASSERT_TRUE(view);
        draw(window, 6);

        // Counted as consumed by this screen (its local delete failed, so the row stays).
        state->messageActions().consumeViewOnce(kOnce);
        draw(window, 4);
        MediaItemViewModel* once = onceBubble(*state);
        ASSERT_NE(once, nullptr);
        EXPECT_TRUE(once->viewOnceConsumed());
        once->open();
        EXPECT_EQ(snacks.text(), QStringLiteral("Already viewed"));
        draw(window, 3);
        test::saveScreenshot(window, QStringLiteral("conversation-already-viewed"), dark);
        snacks.hide();

        // Three messages forwarded to two conversations; the first copy is held.
        auto gate = std::make_shared<core::Completer<void>>();
        services.forwarding.forwardMessage = [gate](chat::Message, QStringList targets,
                                                    chat::MessageService::ForwardOptions) {
            return heldUntil(gate, std::move(targets));
        };
        view.reset();
        state.reset();
        pump();
        state = open();
        view = test::showThemedScreen(engine, window, kFrame,
                                      {{"model", QVariant::fromValue<QObject*>(state.get())},
                                       {"colors", QVariant::fromValue<QObject*>(&colors)},
                                       {"snacks", QVariant::fromValue<QObject*>(&snacks)},
                                       {"dialogs", QVariant::fromValue<QObject*>(&dialogs)}},
                                      QSize(720, 900));
        ASSERT_TRUE(view);
        draw(window, 6);
        ChatScreenSelection& selection = state->selection();
        selection.enter(testId('m', 5));
        selection.toggle(testId('m', 6));
        selection.toggle(testId('m', 7));
        selection.forwardSelected();
        selection.sheet().toggleConversation(kChat1);
        selection.sheet().toggleConversation(kChat2);
        selection.sheet().forward(QString());
        draw(window, 4);
        EXPECT_EQ(dialogs.message(), QStringLiteral("Forwarding 3 messages…"));
        EXPECT_EQ(dialogs.detail(), QStringLiteral("Sending to 2 conversations"));
        window.grabWindow();
        gate->complete();
        draw(window, 3);
        EXPECT_EQ(dialogs.currentHandle(), 0);
        EXPECT_EQ(snacks.text(), QStringLiteral("Forwarded 3 message(s)"));
        snacks.hide();

        view.reset();
        state.reset();
        pump();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

}  // namespace
