// The composer's panels and voice side on the conversation screen over a real session: the
// emoji panel searched by name and its pick put at the caret, the attachment menu, a held
// recording with "Slide to cancel" and a voice draft restored when the conversation opens.
// With VELM_SCREENSHOT_DIR set it writes composer-*-light.png and composer-*-dark.png there
// (scripts/screenshots-composer runs it under Xvfb).
#include "platform/app_folders.h"
#include "platform/audio_recorder.h"
#include "tests/support/qt_warning_capture.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/chat/composer/composer_extras.h"
#include "velm_rodavuz/screens/chat/composer/composer_panels.h"
#include "velm_rodavuz/screens/chat/composer/composer_voice.h"
#include "velm_rodavuz/screens/chat/composer/emoji_panel_view_model.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/screens/chat/composer/voice_record_button.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/voice_draft_service.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;
using test::kChat1;
using test::kOwnerA;
using test::testId;

namespace {

const QByteArray kComposerFrame = test::themedScreenFrame("ChatScreen", "model");

class ComposerPanelsViewTest : public test::ProviderTest {
protected:
    ComposerPanelsViewTest() {
        qtWarnings.install();
        qtWarnings.clear();
        FrameScheduler::install(&frames);
        platform::AudioRecorder::install(&input);
        DraftService::instance().init(chat::AccountId(kOwnerA));
        VoiceDraftService::instance().init(chat::AccountId(kOwnerA));
        db().upsertUser(chat::UsersCompanion::insert(testId('u', 1), "ann", "Ann Lee", "system"));
        auto chat = chat::ChatsCompanion::insert(kChat1, "direct", chat::idListJson({kOwnerA, testId('u', 1)}), "{}", "[]", "{}");
        chat.name = QStringLiteral("Ann Lee");
        db().createChat(chat);
        auto m = chat::MessagesCompanion::insert(testId('m', 1), kChat1, testId('u', 1), "text", "read", "{}", "[]", "[]");
        m.content = QStringLiteral("Can you send me the forms for Friday?");
        m.sequenceNumber = 1;
        m.createdAt = core::DateTime::now().addSeconds(-600);
        db().insert(m);
        settle();
    }
    ~ComposerPanelsViewTest() override {
        platform::AudioRecorder::install(nullptr);
        VoiceDraftService::instance().init(std::nullopt);
        DraftService::instance().init(std::nullopt);
        FrameScheduler::install(nullptr);
        qtWarnings.restore();
    }
    std::unique_ptr<ChatScreenState> open() {
        ChatScreenConfig c;
        c.contactName = QStringLiteral("Ann Lee");
        c.contactId = testId('u', 1);
        c.chatId = kChat1;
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
    ComposerExtras& extras(ChatScreenState& state) {
        return *qobject_cast<ComposerExtras*>(state.property("composerExtras").value<QObject*>());
    }
    void shoot(ChatScreenState& state, bool dark, const QString& name, const std::function<void(QQuickWindow&)>& act) {
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        auto view = test::showThemedScreen(
            engine, window, kComposerFrame,
            {{"model", QVariant::fromValue<QObject*>(&state)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
            QSize(720, 900));
        ASSERT_TRUE(view);
        for (int i = 0; i < 3; ++i) {
            window.grabWindow();
            pump();
        }
        act(window);
        for (int i = 0; i < 3; ++i) {
            window.grabWindow();
            pump();
        }
        const QImage image = window.grabWindow();
        ASSERT_FALSE(image.isNull());
        const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
        if (!out.isEmpty()) {
            QDir().mkpath(out);
            const QString file = QDir(out).filePath(name + (dark ? "-dark.png" : "-light.png"));
            EXPECT_TRUE(image.save(file)) << file.toStdString();
        }
    }

    FrameScheduler frames;
    Navigator navigator;
    SnackBarHost snacks;
    ChatScreenServices services;
    platform::GeneratedAudioRecorder input;
    test::QtWarningCapture qtWarnings;
};

TEST_F(ComposerPanelsViewTest, TheEmojiPanelSearchesByNameAndInsertsAtTheCaret) {
    for (const bool dark : {false, true}) {
        auto state = open();
        ComposerExtras& x = extras(*state);
        MessageInputViewModel& input = state->composer();
        shoot(*state, dark, "composer-emoji-panel", [&](QQuickWindow&) {
            input.fieldEdited(QStringLiteral("See you Friday"), 3);
            state->textController().setSelection(3, 3);
            x.panels().toggleEmojiPanel();
            x.emoji().setSearching(true);
            x.emoji().setQuery(QStringLiteral("bus"));
            ASSERT_FALSE(x.emoji().results().isEmpty());
            x.emoji().pick(x.emoji().results().first());
        });
        EXPECT_EQ(x.panels().shownPanel(), "emoji");
        EXPECT_EQ(input.text(), QStringLiteral("See") + QString::fromUtf8("🚌") + QStringLiteral(" you Friday"));
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The shown emoji cell of this emoji.
QQuickItem* findCell(QQuickItem* under, const QString& emoji) {
    for (QQuickItem* item : under->childItems()) {
        if (!item->isVisible()) continue;
        if (item->property("emojiText").toString() == emoji) return item;
        if (QQuickItem* found = findCell(item, emoji)) return found;
    }
    return nullptr;
}

// A right click on a hand among the recent emoji offers its skin tones; the one picked goes
// in at the caret.
TEST_F(ComposerPanelsViewTest, AnEmojiWithSkinTonesOffersThemAndThePickedToneIsInserted) {
    const QString hand = QString::fromUtf8("👋");
    for (const bool dark : {false, true}) {
        auto state = open();
        ComposerExtras& x = extras(*state);
        MessageInputViewModel& input = state->composer();
        QStringList tones;
        bool offered = false;
        shoot(*state, dark, "composer-emoji-skin-tones", [&](QQuickWindow& window) {
            x.panels().toggleEmojiPanel();
            x.emoji().pick(hand);
            x.emoji().setCurrentCategory(0);
            // The panel slides up first.
            QQuickItem* cell = nullptr;
            QPointF centre;
            for (int i = 0; i < 40; ++i) {
                window.grabWindow();
                pump();
                cell = findCell(window.contentItem(), hand);
                if (!cell) continue;
                centre = cell->mapToScene(QPointF(cell->width() / 2, cell->height() / 2));
                if (centre.y() + cell->height() / 2 <= window.height()) break;
            }
            ASSERT_NE(cell, nullptr);
            QQuickItem* panel = cell;
            while (panel && panel->objectName() != QLatin1String("emojiPanel")) panel = panel->parentItem();
            ASSERT_NE(panel, nullptr);
            QObject* picker = panel->findChild<QObject*>(QStringLiteral("emojiTonePicker"));
            ASSERT_NE(picker, nullptr);
            QTest::mouseClick(&window, Qt::RightButton, {}, centre.toPoint());
            offered = picker->property("visible").toBool();
            tones = picker->property("tones").toStringList();
            ASSERT_EQ(tones.size(), 6);
            x.emoji().pick(tones.at(3));
            EXPECT_TRUE(input.text().endsWith(QString::fromUtf8("👋🏽"))) << input.text().toStdString();
            // Offered again for the picture.
            QTest::mouseClick(&window, Qt::RightButton, {}, centre.toPoint());
        });
        EXPECT_TRUE(offered) << "the tones are offered";
        EXPECT_EQ(x.emoji().recent().first(), QString::fromUtf8("👋🏽"));
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

TEST_F(ComposerPanelsViewTest, TheEmojiGridAndTheAttachmentMenu) {
    for (const bool dark : {false, true}) {
        auto state = open();
        ComposerExtras& x = extras(*state);
        shoot(*state, dark, "composer-emoji-grid", [&](QQuickWindow&) {
            x.panels().toggleEmojiPanel();
            x.emoji().setCurrentCategory(1);
        });
        shoot(*state, dark, "composer-attachment-panel", [&](QQuickWindow&) { x.panels().plusPressed(); });
        EXPECT_EQ(x.panels().shownPanel(), "attachment");
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

TEST_F(ComposerPanelsViewTest, AHeldRecordingShowsSlideToCancelAndADraftComesBackOnOpening) {
    const QString voiceFolder =
        platform::AppFolders::instance().applicationSupport() + "/accounts/" + kOwnerA + "/voice_messages";
    for (const bool dark : {false, true}) {
        auto state = open();
        ComposerExtras& x = extras(*state);
        VoiceRecordButton& button = x.voice().button();
        shoot(*state, dark, "composer-slide-to-cancel", [&](QQuickWindow&) {
            button.pointerDown(680, 860);
            clock.clock.advance(4200);
            button.pointerMove(640, 860);
        });
        EXPECT_TRUE(button.isRecording());
        EXPECT_EQ(button.slideText(), "Slide to cancel");
        EXPECT_EQ(button.elapsedText(), "0:04");
        // Locked, then paused into a draft of this conversation.
        button.pointerMove(680, 700);
        ASSERT_TRUE(button.isLocked());
        x.voice().lockedPause();
        clock.clock.advance(200);
        pump();
        ASSERT_TRUE(x.voice().hasDraft());
        state.reset();
        pump();
        // Opened again (as after a restart, from the store): the draft bar is back.
        VoiceDraftService::instance().init(std::nullopt);
        VoiceDraftService::instance().init(chat::AccountId(kOwnerA));
        auto reopened = open();
        ASSERT_TRUE(extras(*reopened).voice().hasDraft());
        shoot(*reopened, dark, "composer-voice-draft", [](QQuickWindow&) {});
        EXPECT_EQ(extras(*reopened).voice().draftDurationText(), "0:04");
        extras(*reopened).voice().deleteDraft();
        EXPECT_TRUE(QDir(voiceFolder).entryList(QDir::Files).isEmpty());
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

}  // namespace
