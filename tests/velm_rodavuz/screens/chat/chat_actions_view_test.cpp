// The conversation screen's view with the actions on messages drawn: the reply banner above
// the composer, the composer in edit mode, and a group's announcement in its banner and its
// bubble, each without a warning. With VELM_SCREENSHOT_DIR set it writes
// chat-reply-banner-*.png, chat-edit-mode-*.png, chat-announcement-*.png and
// chat-media-replies-*.png there (scripts/screenshots-chat-screen runs it under Xvfb).
#include "tests/support/qt_warning_capture.h"
#include "tests/velm_rodavuz/support/named_item.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"

#include "tests/velm_chat/providers/provider_fixture.h"
#include "tests/support/task_runner.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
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
#include <QFileInfo>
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

// The word "model" is also the key under which Shown hands the screen state to the view, so the
// frame and that property map have to be changed together.
const QByteArray kFrame = test::themedScreenFrame("ChatScreen", "model");

// Answers services.sendText at once with true and stores nothing, so a send from the composer
// cannot add rows to the seeded conversation.
QCoro::Task<bool> accepted() { co_return true; }

// Seeds one group conversation for each test and numbers its messages, which the tests then name
// by number: m1 is Ann's question about the trip, m2 the user's own answer, m3 the announcement
// and m4 Ann's question about snacks. A test builds a Shown on top, drives its state, pumps, and
// ends by checking that no Qt warning was captured.
class ChatActionsViewTest : public test::ProviderTest {
protected:
    ChatActionsViewTest() {
        // Capturing starts before anything else is set up, and the clear right after it drops
        // lines held from before, so what a test finds at its end was raised during that test.
        qtWarnings.install();
        qtWarnings.clear();
        // The scheduler is installed by address for code that looks it up globally. The address is
        // that of a member, which is why the destructor takes it out again before the member dies.
        FrameScheduler::install(&frames);
        DraftService::instance().init(chat::AccountId(kOwnerA));
        // The anchors are kept outside the fixture and the tests here share the chat id kChat1, so
        // a scroll position left by an earlier test could decide where the list opens.
        scroll_anchor::forgetAll();
        const QString ann = testId('u', 1);
        db().upsertUser(chat::UsersCompanion::insert(ann, QStringLiteral("ann"), QStringLiteral("Ann Lee"), "system"));
        // Ann has the same id in each test while the database is new, so a cached entry for that
        // id could come from a test that ran before.
        chat::GroupSenderCache::evictUser(ann);
        // The first id list names both people of the group, the second kOwnerA alone. The first
        // test expects that user to be allowed to dismiss the announcement.
        auto group = chat::ChatsCompanion::insert(kChat1, "group", chat::idListJson({kOwnerA, ann}), "{}",
                                                  chat::idListJson({kOwnerA}), "{}");
        group.name = QStringLiteral("Class 3B parents");
        db().createChat(group);
        // The order of these four calls fixes the ids m1 to m4 that the tests use, and the offsets
        // rise with it, from 50 minutes ago (-3000 s) to 20 minutes ago (-1200 s). A row put in
        // between would shift the numbers behind it.
        add(ann, "Is the trip to the science museum still on for Friday?", -3000);
        add(kOwnerA, "Yes, the bus leaves at 8:15 from the main gate.", -2900);
        add(kOwnerA, "📣 Trip on Friday: bring the signed forms and a water bottle.", -2000, true);
        add(ann, "Thank you! Who can bring snacks?", -1200);
        settle();
        services.sendText = [](QString, QString, chat::MessageService::SendOptions) { return accepted(); };
    }
    // Undoes what the constructor set outside the fixture. The body runs before the members are
    // destroyed, so the scheduler's address is withdrawn while it is still valid, and the warning
    // handler goes last so that it still hears the steps before it.
    ~ChatActionsViewTest() override {
        FrameScheduler::install(nullptr);
        DraftService::instance().init(std::nullopt);
        qtWarnings.restore();
    }
    // Stores one text message in the group. The counter is raised first and serves as both the id
    // number and the sequence number: the fourth call stores testId('m', 4) with sequence number
    // 4. The offset is in seconds and negative for the past.
    void add(const QString& sender, const char* text, qint64 secondsFromNow, bool announcement = false) {
        ++sequence;
        auto m = chat::MessagesCompanion::insert(testId('m', sequence), kChat1, sender, "text", "read", "{}", "[]", "[]");
        m.content = QString::fromUtf8(text);
        m.sequenceNumber = sequence;
        m.isAnnouncement = announcement;
        m.createdAt = core::DateTime::now().addSeconds(secondsFromNow);
        db().insert(m);
    }
    // Brings the screen to rest. Work finished in one round can start more in the next (a query
    // answers, a frame callback runs, a binding posts an event), and there is no single signal for
    // "nothing left", so a fixed six rounds are run.
    void pump() {
        for (int i = 0; i < 6; ++i) {
            settle();
            // The test itself reports the frame as drawn, which lets code waiting on the scheduler
            // go on without a real display loop.
            frames.frameDrawn();
            QCoreApplication::processEvents();
        }
    }
    // Draws the window and, when a folder is set, keeps the picture. It is worth calling without
    // the folder too: the drawing still happens, so a warning raised while rendering is captured
    // and an empty picture fails.
    void shoot(QQuickWindow& window, const QString& name, bool dark) {
        // Drawing can itself start work, such as layout or the loading of a picture, which the
        // pump then finishes. Three such passes come before the fourth grab, the one that is
        // checked and saved.
        for (int i = 0; i < 3; ++i) {
            window.grabWindow();
            pump();
        }
        const QImage image = window.grabWindow();
        // In a helper this ends shoot() and not the test that called it, so the test goes on to
        // its later checks with the failure recorded.
        ASSERT_FALSE(image.isNull());
        const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
        if (out.isEmpty()) return;
        QDir().mkpath(out);
        // The theme becomes the ending of the name, so both passes of a test can use one name:
        // "chat-edit-mode" gives chat-edit-mode-light.png and chat-edit-mode-dark.png.
        const QString file = QDir(out).filePath(name + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png")));
        EXPECT_TRUE(image.save(file)) << file.toStdString();
    }

    // The group's screen drawn in a window of its own, in the theme asked; the view goes
    // before the screen it shows.
    struct Shown {
        // Builds the screen in three steps whose order matters: the state is made and pumped so
        // that the conversation is loaded, the theme is chosen, and then the view is created on
        // both. It borrows the fixture's scope, navigator, snack bars and scheduler, so it must
        // not outlive the fixture.
        Shown(ChatActionsViewTest& t, bool dark, QSize size) {
            ChatScreenConfig c;
            c.contactName = QStringLiteral("Class 3B parents");
            c.chatId = kChat1;
            c.groupId = kChat1;
            c.isGroup = true;
            state = std::make_unique<ChatScreenState>(ChatScreenState::Host{t.scope, t.navigator, t.snacks, t.frames}, c,
                                                      t.services);
            t.pump();
            // Set before the view exists, so its first bindings already read the asked theme and
            // no switch of colours happens while it is shown.
            colors.setDark(dark);
            view = test::showThemedScreen(
                engine, window, kFrame,
                {{"model", QVariant::fromValue<QObject*>(state.get())}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
                size);
        }
        // Left to themselves the members would go in reverse order: view, window, engine, colours
        // and last the state. The explicit resets keep the view first, because its bindings read
        // the state, and take the state right after it, while engine and window still exist.
        ~Shown() {
            view.reset();
            state.reset();
        }
        std::unique_ptr<ChatScreenState> state;
        ThemeColors colors;
        QQmlEngine engine;
        QQuickWindow window;
        std::unique_ptr<QObject> view;
    };

    FrameScheduler frames;
    Navigator navigator;
    SnackBarHost snacks;
    ChatScreenServices services;
    // The number of the newest message, 4 after the constructor. After a further add(),
    // testId('m', sequence) names the row just stored.
    int sequence = 0;
    test::QtWarningCapture qtWarnings;
};

// Both themes run over the same database with a new screen for each, so whatever the light pass
// does must leave the messages as the dark pass expects them. That is why the menu is closed
// without its entry being chosen and the edit is typed but not submitted.
TEST_F(ChatActionsViewTest, TheReplyBannerEditModeAndAnAnnouncementAreDrawnInBothThemes) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        Shown shown(*this, dark, QSize(720, 900));
        ChatScreenState* state = shown.state.get();
        QQuickWindow& window = shown.window;
        ASSERT_TRUE(shown.view);
        pump();
        ASSERT_TRUE(state->announcementsBanner().visible());
        EXPECT_TRUE(state->announcementsBanner().canDismiss());
        shoot(window, QStringLiteral("chat-announcement"), dark);
        // An admin's long press: the one-entry dismiss menu over the chat.
        state->announcementsBanner().showAdminMenu();
        pump();
        // The menu is found by its objectName in the QML, so renaming it there makes this null and
        // the check below stops the test.
        auto* menu = shown.view->findChild<QObject*>(QStringLiteral("announcementAdminMenu"));
        ASSERT_NE(menu, nullptr);
        EXPECT_TRUE(menu->property("visible").toBool());
        shoot(window, QStringLiteral("chat-announcement-admin-menu"), dark);
        state->announcementsBanner().closeAdminMenu();
        pump();

        // m4 is Ann's question about snacks, hence the sender's name expected in the banner.
        state->swipeReply(testId('m', 4));
        pump();
        ASSERT_TRUE(state->composer().replyBannerVisible());
        EXPECT_EQ(state->composer().replySenderName(), QStringLiteral("Ann Lee"));
        state->composer().fieldEdited(QStringLiteral("I can bring fruit"), 17);
        shoot(window, QStringLiteral("chat-reply-banner"), dark);

        // The half-written reply is taken out of the field first, so that edit mode does not start
        // with a draft standing in it.
        state->composer().fieldEdited(QString(), 0);
        // m2 is the user's own message, seeded by the constructor, so the lookup finds a row and
        // can be dereferenced.
        state->replyEdit().handleEditMessage(*db().getMessageById(testId('m', 2)));
        pump();
        ASSERT_TRUE(state->composer().isEditing());
        // 47 is the length of the new text, so the cursor stands at its end. The change stays in
        // the field and the stored message keeps 8:15.
        state->composer().fieldEdited(QStringLiteral("Yes, the bus leaves at 8:30 from the main gate."), 47);
        shoot(window, QStringLiteral("chat-edit-mode"), dark);
    }
    // Both screens are gone by now. This pump lets work they left behind run, so that a warning
    // from tearing them down is still counted below.
    pump();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// Pictures, voice notes and documents that answer a message draw the quote above them (its
// writer and preview, "Message not available" without one), and the reply banner of a
// quoted picture shows the picture.
TEST_F(ChatActionsViewTest, MediaRepliesDrawTheirQuoteAndTheBannerShowsTheQuotedPicture) {
    // Run to its end before resolve() is called, since the resolver has to know its folder before
    // it can turn a stored path into a file.
    test::runTask(chat::MediaPathResolver::ensureInitialized());
    // The rows hold this relative path, and the real file is written where the resolver says it
    // belongs. Both must come from the same string or the bubble finds no picture.
    const QString stored = QStringLiteral("image_messages/museum.png");
    const QString file = chat::MediaPathResolver::resolve(stored);
    // QImage::save does not create folders, so the picture's folder is made first.
    QDir().mkpath(QFileInfo(file).path());
    QImage picture(320, 200, QImage::Format_RGB32);
    picture.fill(QColor(0x2e, 0x7d, 0x32));
    ASSERT_TRUE(picture.save(file));
    const QString ann = testId('u', 1);
    // Stores a media message that answers m1 and returns its id. It shares the counter with add(),
    // so the three calls below become m5, m6 and m7. Leaving out the preview leaves replyPreview
    // unset, which is the case of a quote that can no longer be shown.
    auto media = [&](const QString& sender, const char* type, qint64 secondsFromNow, std::optional<QString> preview) {
        ++sequence;
        auto m = chat::MessagesCompanion::insert(testId('m', sequence), kChat1, sender, type, "read", "{}", "[]", "[]");
        m.content = QString();
        m.sequenceNumber = sequence;
        m.createdAt = core::DateTime::now().addSeconds(secondsFromNow);
        m.replyToMessageId = testId('m', 1);
        if (preview) m.replyPreview = *preview;
        m.replyMessageType = QStringLiteral("text");
        // Wrapped in QByteArray to compare the characters; two const char pointers compared with
        // == would compare addresses.
        if (QByteArray(type) == "image") m.mediaPath = stored;
        if (QByteArray(type) == "voice") {
            // No such file is written here, so the voice note is drawn from its row alone:
            // duration and waveform come from the fields below.
            m.mediaPath = QStringLiteral("voice_messages/missing.m4a");
            m.mediaDuration = 7000;
            m.waveformData = QStringLiteral("[0.2,0.6,0.9,0.4,0.7,0.3]");
        }
        if (QByteArray(type) == "document") {
            // The document gets a name and a size but no media path, so its bubble too has to be
            // drawn without a file on this device.
            m.originalFilename = QStringLiteral("permission-slip.pdf");
            m.mediaSize = 48213;
        }
        db().insert(m);
        return testId('m', sequence);
    };
    const QString preview = QStringLiteral("Is the trip to the science museum still on for Friday?");
    // At 15 minutes ago and later, these rows are newer than m4 at 20 minutes, so they stand at
    // the end of the conversation.
    const QString photo = media(ann, "image", -900, preview);
    media(kOwnerA, "voice", -800, preview);
    media(kOwnerA, "document", -700, std::nullopt);
    settle();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        Shown shown(*this, dark, QSize(720, 1100));
        ChatScreenState* state = shown.state.get();
        QQuickWindow& window = shown.window;
        ASSERT_TRUE(shown.view);
        pump();
        state->swipeReply(photo);
        pump();
        ASSERT_TRUE(state->composer().replyBannerVisible());
        EXPECT_EQ(state->composer().replyMessageType(), QStringLiteral("image"));
        // The thumbnail has to be a URL with its scheme: QML would resolve a bare path against the
        // address of the component that uses it. It depends on the picture saved above.
        EXPECT_TRUE(state->composer().replyThumbnail().startsWith(QStringLiteral("file:"))) << "the banner's picture";
        shoot(window, QStringLiteral("chat-media-replies"), dark);
    }
    pump();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The reply banner: a 4-wide accent bar, a long quote on two lines, and a right-to-left
// quote aligned to the right (the sender's name keeps its own side).
TEST_F(ChatActionsViewTest, TheReplyBannerWrapsALongQuoteOnTwoLinesAndAlignsRightToLeftText) {
    const QString ann = testId('u', 1);
    // Becomes m5, the newest message. It opens with Hebrew letters, which makes its direction
    // right-to-left, and it is long enough to need a second line at the width used below.
    add(ann, "שלום לכולם, הטיול יוצא בשעה שמונה בבוקר מהשער המרכזי וחוזר אחרי הצהריים, אל תשכחו מים וכובע", -600);
    settle();
    // The two-line expectation hangs on this width of 480; a wider window could fit the quote on
    // fewer lines.
    Shown shown(*this, false, QSize(480, 900));
    ChatScreenState* state = shown.state.get();
    ASSERT_TRUE(shown.view);
    pump();
    state->swipeReply(testId('m', sequence));
    pump();
    ASSERT_TRUE(state->composer().replyBannerVisible());
    EXPECT_TRUE(state->composer().replyRightToLeft());
    // The banner's items are looked up once, and the line's pointer is used again after the second
    // reply. The banner therefore has to change its line in place when the quoted message changes.
    auto* accent = shown.view->findChild<QObject*>(QStringLiteral("replyAccent"));
    auto* line = shown.view->findChild<QObject*>(QStringLiteral("replyPreviewLine"));
    ASSERT_NE(accent, nullptr);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(accent->property("width").toReal(), 4);
    // Counts the lines as laid out, so it needs the pump before it.
    EXPECT_EQ(line->property("lineCount").toInt(), 2);
    // QML's Text uses the values of Qt::Alignment for this property, so it can be compared as a
    // plain number.
    EXPECT_EQ(line->property("horizontalAlignment").toInt(), int(Qt::AlignRight));
    shoot(shown.window, QStringLiteral("chat-reply-banner-rtl"), false);

    // Replying to m4, an English message, while the banner is still open checks that the alignment
    // follows the new quote and is not kept from the Hebrew one.
    state->swipeReply(testId('m', 4));
    pump();
    EXPECT_FALSE(state->composer().replyRightToLeft());
    EXPECT_EQ(line->property("horizontalAlignment").toInt(), int(Qt::AlignLeft));
    pump();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// Pictures sent together stand in one run of tiles with the caption they were sent with
// under them, on the sender's side and on the receiver's.
TEST_F(ChatActionsViewTest, ARunOfPicturesShowsItsCaptionUnderItsTilesOnBothSides) {
    test::runTask(chat::MediaPathResolver::ensureInitialized());
    const QString stored = QStringLiteral("image_messages/tile.png");
    const QString file = chat::MediaPathResolver::resolve(stored);
    QDir().mkpath(QFileInfo(file).path());
    QImage picture(200, 200, QImage::Format_RGB32);
    picture.fill(QColor(0x15, 0x65, 0xc0));
    ASSERT_TRUE(picture.save(file));
    const QString ann = testId('u', 1);
    QStringList firsts;
    // Stores three pictures of one sender, one second apart, with the caption on the first and
    // empty text on the others. The first call makes m5, m6 and m7 at 500, 499 and 498 seconds ago
    // and notes m5; the second makes m8 to m10 and notes m8.
    auto run = [&](const QString& sender, qint64 secondsFromNow, const char* caption) {
        for (int i = 0; i < 3; ++i) {
            ++sequence;
            auto m = chat::MessagesCompanion::insert(testId('m', sequence), kChat1, sender, "image", "read", "{}", "[]", "[]");
            m.content = i == 0 ? QString::fromUtf8(caption) : QString();
            m.mediaPath = stored;
            m.sequenceNumber = sequence;
            m.createdAt = core::DateTime::now().addSeconds(secondsFromNow + i);
            db().insert(m);
            if (i == 0) firsts << testId('m', sequence);
        }
    };
    run(ann, -500, "Tickets for Friday");
    run(kOwnerA, -400, "Our class at the museum");
    settle();
    Shown shown(*this, false, QSize(720, 1100));
    ASSERT_TRUE(shown.view);
    pump();
    const QStringList captions{QStringLiteral("Tickets for Friday"), QStringLiteral("Our class at the museum")};
    // firsts and captions are matched by position, so the captions must be listed in the order of
    // the two run() calls.
    for (qsizetype i = 0; i < firsts.size(); ++i) {
        SCOPED_TRACE(captions[i].toStdString());
        // The caption's box carries the id of the first picture in its name, so finding it also
        // shows that the run was grouped from that message on.
        QQuickItem* box = test::findNamed(shown.window.contentItem(), QStringLiteral("runCaption_") + firsts[i]);
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->isVisible());
        // Checked before front() is used, which has no defined result on an empty list.
        ASSERT_FALSE(box->childItems().isEmpty());
        EXPECT_EQ(box->childItems().front()->property("text").toString(), captions[i]);
        // An item can be visible and still have no height, so the box must also take up room for
        // its line of text.
        EXPECT_GT(box->height(), 20);
    }
    shoot(shown.window, QStringLiteral("chat-media-run-captions"), false);
    pump();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

}  // namespace chat_actions_view_test
