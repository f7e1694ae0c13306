/*
 * Checks the state behind the message composer: reply previews, media paths, the text input, voice
 * recording, scrolling and the floating header. Most tests drive an object through its methods,
 * then read its state and count the stateChanged signals, since a signal for an unchanged value
 * would be a mistake. Small recording doubles stand in for the text controller, the wake lock and
 * the list view. The shared fixture supplies temporary folders, a fake clock, captured logs and a
 * signed-in account.
 */
#include "velm_chat/providers/chat_input.h"
#include "velm_chat/providers/chat_scroll_provider.h"
#include "velm_chat/providers/chat_ui.h"
#include "velm_chat/providers/message_input.h"
#include "velm_chat/providers/positioned_list_handles.h"
#include "velm_chat/providers/reply_state_provider.h"
#include "velm_chat/providers/text_editing_controller.h"

#include "platform/app_folders.h"
#include "platform/screen_wake_lock.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/preferences_scope.h"
#include "tests/velm_chat/database/chat_db_fixture.h"
#include "tests/velm_chat/database/signed_in_scope.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace velm;
using chat::Message;

namespace {

// Makes a message with a fixed id and just a type and content; the other fields keep their empty
// defaults until a test sets them.
Message ofType(const QString& type, std::optional<QString> content = std::nullopt) {
    Message m{};
    m.id = test::testId('m', 1);
    m.type = type;
    m.content = std::move(content);
    return m;
}

class ComposerStateTest : public ::testing::Test {
protected:
    // The resolver is initialised in the constructor body because all members exist by then,
    // including the folders and the signed-in account.
    ComposerStateTest() { test::runTask(chat::MediaPathResolver::initialize(), &clock.clock); }
    // Paths resolve below the signed-in account's folders.
    QString documents() const { return dirs.folders()->applicationSupport() + "/accounts/" + test::kOwnerA; }
    // Mirrors the layout the resolver uses for temporary files: a subfolder named after the
    // account, without the accounts level that documents has.
    QString temporary() const { return dirs.folders()->temporary() + "/" + test::kOwnerA; }

    // Declared first, so it is destroyed last and the members below can still use the folders
    // while they shut down.
    test::TempDir dirs;
    test::FakeClockScope clock;
    test::LogCapture logs;
    test::PreferencesScope prefs;
    test::SignedInScope signedIn;
    core::ProviderScope scope;
};

TEST_F(ComposerStateTest, TheReplyPreviewFollowsTheRepliedMessagesType) {
    // These two sit on either side of the limit: 100 characters are shown whole, while 101 are cut
    // to 97 plus three dots, which makes 100 again.
    const QString hundred(100, QLatin1Char('a'));
    const QString longer = hundred + QLatin1Char('b');
    Message document = ofType("document");
    Message namedDocument = ofType("file");
    namedDocument.originalFilename = QStringLiteral("notes.pdf");
    // Lengths count UTF-16 units. After 96 letters a two-unit emoji would straddle the cut at 97,
    // so it is dropped whole and 96 letters stay. After 95 letters the thumb and its skin tone,
    // four units together, go as one character. For a video only the caption is measured, not the
    // label before it, and an empty photo caption is the same as none.
    const std::pair<Message, QString> cases[] = {
        {ofType("text", hundred), hundred},
        {ofType("text", longer), QString(97, QLatin1Char('a')) + "..."},
        // A cut never splits a character: an emoji across the 97th unit goes whole.
        {ofType("text", QString(96, QLatin1Char('a')) + QString::fromUtf8("😀") + "bbbb"), QString(96, QLatin1Char('a')) + "..."},
        {ofType("text", QString(95, QLatin1Char('a')) + QString::fromUtf8("👍🏽") + "bb"), QString(95, QLatin1Char('a')) + "..."},
        {ofType("video", QString(96, QLatin1Char('a')) + QString::fromUtf8("😀") + "bbbb"),
         "🎥 Video: " + QString(96, QLatin1Char('a')) + "..."},
        {ofType("text"), ""},
        {ofType("image", ""), "📷 Photo"},
        {ofType("image", "hi"), "📷 Photo: hi"},
        {ofType("video"), "🎥 Video"},
        {ofType("video", longer), "🎥 Video: " + QString(97, QLatin1Char('a')) + "..."},
        {ofType("voice"), "🎤 Voice message"},
        {ofType("audio"), "🎤 Voice message"},
        {document, "📄 Document"},
        {namedDocument, "📄 notes.pdf"},
        {ofType("location"), "📍 Location"},
        {ofType("contact"), "👤 Contact"},
        {ofType("gif"), QString::fromUtf8("\xF0\x9F\x8E\x9E\xEF\xB8\x8F GIF")},
        {ofType("sticker"), "🎨 Sticker"},
        {ofType("system", "x"), "x"},
    };
    for (const auto& [m, text] : cases) {
        chat::ReplyState state{m, test::kChat1, "You"};
        EXPECT_EQ(state.replyPreviewText(), text) << m.type.toStdString() << " " << m.content.value_or("-").toStdString();
    }
    // With no message there is no preview at all, which differs from a text message without
    // content, whose preview is an empty string.
    EXPECT_FALSE(chat::ReplyState{}.replyPreviewText().has_value());
}

TEST_F(ComposerStateTest, TheReplyPictureIsTheResolvedFileOrTheGifsPreview) {
    Message image = ofType("image");
    image.mediaPath = QStringLiteral("image_messages/a.jpg");
    Message video = ofType("video");
    video.videoThumbnailPath = QStringLiteral("cache:video_thumbnails/v.jpg");
    Message bareVideo = ofType("video");
    // A cache: prefix leads to the temporary folder and a plain relative path to the documents
    // folder. A gif keeps its addresses as JSON in its content: preview wins over url, and a null
    // preview falls back to url. Broken JSON, an array or an address that is no string gives no
    // picture instead of an error.
    const std::pair<Message, std::optional<QString>> cases[] = {
        {image, QDir(documents()).filePath("image_messages/a.jpg")},
        {video, QDir(temporary()).filePath("video_thumbnails/v.jpg")},
        {bareVideo, std::nullopt},
        {ofType("gif", R"({"url": "https://g/u.gif"})"), QStringLiteral("https://g/u.gif")},
        {ofType("gif", R"({"preview": "https://g/p.gif", "url": "https://g/u.gif"})"), QStringLiteral("https://g/p.gif")},
        {ofType("gif", R"({"preview": null, "url": "https://g/u.gif"})"), QStringLiteral("https://g/u.gif")},
        {ofType("gif", "not json"), std::nullopt},
        {ofType("gif", R"(["https://g/u.gif"])"), std::nullopt},
        {ofType("gif", R"({"url": 5})"), std::nullopt},
        {ofType("text", "hi"), std::nullopt},
    };
    for (const auto& [m, path] : cases) {
        EXPECT_EQ((chat::ReplyState{m, test::kChat1, "You"}.mediaPath()), path) << m.type.toStdString();
    }
}

TEST_F(ComposerStateTest, StoredMediaPathsResolveUnderTheKnownFolders) {
    const QString temp = temporary();
    // Empty text and web addresses pass through unchanged, and the slash after cache: is ignored.
    // An absolute path already under the account stays as it is. One from another root is rebuilt
    // from its known folder name on, so its cached_images/a.jpg part is placed under the current
    // documents folder.
    const std::pair<QString, QString> cases[] = {
        {"", ""},
        {"https://x/y.jpg", "https://x/y.jpg"},
        {"cache:/a.jpg", QDir(temp).filePath("a.jpg")},
        {"cached_images/a.jpg", QDir(documents()).filePath("cached_images/a.jpg")},
        {documents() + "/cached_images/a.jpg", documents() + "/cached_images/a.jpg"},
        {"/home/old/.local/share/velm/velm chat/cached_images/a.jpg", QDir(documents()).filePath("cached_images/a.jpg")},
    };
    for (const auto& [stored, resolved] : cases) {
        EXPECT_EQ(chat::MediaPathResolver::resolve(stored), resolved) << stored.toStdString();
    }
    // A path outside the program's folders is no file of ours.
    EXPECT_THROW(chat::MediaPathResolver::resolve("/elsewhere/a.jpg"), chat::UnsafeMediaPath);
    EXPECT_TRUE(logs.contains("MediaPathResolver: Could not resolve stale absolute path: /elsewhere/a.jpg"));
}

// A controller that remembers what its own clear did.
class MentionAwareController final : public chat::TextEditingController {
public:
    // Sets its flag before the normal clear, which lets a test see that the input called this
    // override and did not merely set empty text.
    void clear() override {
        mentionsForgotten = true;
        TextEditingController::clear();
    }
    // Only records the call and leaves the base class alone, so the test can still set text on the
    // controller afterwards.
    void dispose() override { disposed = true; }
    bool mentionsForgotten = false;
    bool disposed = false;
};

TEST_F(ComposerStateTest, TheChatInputFollowsItsController) {
    auto controller = std::make_shared<MentionAwareController>();
    auto input = std::make_shared<chat::ChatInput>(controller);
    int told = 0;
    QObject::connect(input.get(), &chat::ChatInput::stateChanged, [&] { ++told; });
    EXPECT_EQ(input->state().controller, controller);

    // Two spaces change the text, so one signal is due, yet hasText stays false.
    controller->setText("  ");
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(input->state().hasText) << "white space is no text";
    controller->setSelection(0, 1);
    EXPECT_EQ(told, 1) << "the same text announces nothing";
    // The text goes through the controller, which then has no selection, shown as -1. The count
    // rises by exactly one, so the write and the controller's own notice must not both announce
    // it.
    input->setText("draft");
    EXPECT_EQ(input->state().text, "draft");
    EXPECT_TRUE(input->state().hasText);
    EXPECT_EQ(controller->selectionStart(), -1);
    EXPECT_EQ(told, 2);
    input->clearText();
    EXPECT_TRUE(controller->mentionsForgotten);
    EXPECT_EQ(input->state().text, "");
    EXPECT_EQ(told, 3);

    input->dispose();
    EXPECT_TRUE(controller->disposed) << "the controller goes with the input";
    // The controller is still alive through the test's shared pointer, but a disposed input must
    // have stopped following it.
    controller->setText("late");
    EXPECT_EQ(input->state().text, "");
}

// A wake lock that counts.
class CountingWakeLock final : public platform::ScreenWakeLock {
public:
    void enable() override { held = true; ++enables; }
    void disable() override { held = false; }
    bool enabled() const override { return held; }
    bool held = false;
    int enables = 0;
};

TEST_F(ComposerStateTest, RecordingHoldsTheWakeLockAndRunsTheComposersCallbacks) {
    // Declared before the input so that it outlives it.
    CountingWakeLock lock;
    auto input = std::make_shared<chat::MessageInput>(lock);
    int told = 0;
    QObject::connect(input.get(), &chat::MessageInput::stateChanged, [&] { ++told; });

    input->setHasText(false);
    EXPECT_EQ(told, 0) << "the current value announces nothing";
    input->startRecording();
    EXPECT_TRUE(lock.held);
    // No callbacks are set yet. The lock must still be released here, or the screen would stay
    // awake after the recording ended.
    input->sendRecording();
    EXPECT_FALSE(lock.held) << "without a send callback the recording still stops";
    EXPECT_FALSE(input->state().isRecording);

    input->startRecording();
    input->lockRecording();
    input->updateRecordingDuration(std::chrono::seconds(3));
    int sent = 0;
    int paused = 0;
    // Only the first and third callbacks are given: the first runs on sendRecording and the third
    // on pauseRecordingToDraft. The second stays null, and cancelRecording below must cope with
    // that.
    input->setRecordingCallbacks([&] { ++sent; }, nullptr, [&] { ++paused; });
    input->setVoiceDraft(chat::VoiceDraft{"/tmp/v.m4a", 3000, {1, 2}});
    // Clearing removes the draft only. The recording, its lock, its duration and its callbacks
    // must all remain.
    input->clearVoiceDraft();
    const auto& s = input->state();
    EXPECT_TRUE(s.isRecording);
    EXPECT_TRUE(s.isLocked);
    EXPECT_EQ(s.recordingDuration, std::chrono::seconds(3));
    EXPECT_TRUE(s.sendRecordingCallback) << "clearing the draft keeps the recording";
    EXPECT_FALSE(s.pendingVoiceDraft.has_value());

    // Runs the third callback and leaves the state alone, so ending the recording is up to a later
    // call.
    input->pauseRecordingToDraft();
    EXPECT_EQ(paused, 1);
    EXPECT_TRUE(input->state().isRecording) << "pausing to a draft changes no state itself";
    input->cancelRecording();
    EXPECT_FALSE(input->state().isRecording);
    // The callbacks are not set again, so this also shows that they outlast a cancel and a new
    // start.
    input->startRecording();
    input->sendRecording();
    EXPECT_EQ(sent, 1);
    EXPECT_FALSE(lock.held);
    // The three seconds set earlier must not carry over into a later recording.
    EXPECT_EQ(input->state().recordingDuration, std::chrono::milliseconds(0));
}

// A list adapter that records what the controllers asked of it.
class RecordingList final : public chat::PositionedListView {
public:
    // The alignment is left unnamed and unrecorded, so these tests say nothing about it.
    void jumpTo(int index, double) override { calls.push_back("jump " + QString::number(index)); }
    void scrollTo(int index, int ms, chat::ScrollCurve curve, double) override {
        calls.push_back(QStringLiteral("scroll %1 %2ms %3").arg(index).arg(ms).arg(curve == chat::ScrollCurve::linear ? "linear" : "other"));
    }
    void scrollBy(double, int) override {}
    QStringList calls;
};

TEST_F(ComposerStateTest, ScrollStateTellsWhetherTheNewestMessageIsVisible) {
    auto sub = scope.listen(chat::chatScrollProvider(QStringLiteral("mount_1")));
    auto scroll = sub.value();
    EXPECT_TRUE(scroll->state().isAtBottom);
    // Each key has its own scroll object, so two open chats do not share a position.
    EXPECT_NE(scope.read(chat::chatScrollProvider(QStringLiteral("mount_2"))), scroll) << "each mounting its own";

    // Lists the items from first to last, both included, with zero edges, so only the indexes can
    // decide the outcome.
    auto positions = [](int from, int to) {
        std::vector<chat::ItemPosition> out;
        for (int i = from; i <= to; ++i) out.push_back({i, 0, 0});
        return out;
    };
    struct Case {
        std::vector<chat::ItemPosition> visible;
        bool atBottom;
    };
    // Index 0 is the newest message: 3 to 15 is away from the bottom and 0 to 12 is at it. An
    // empty report keeps the previous answer, first false and then true, so the order of the rows
    // matters.
    const Case cases[] = {{positions(3, 15), false}, {{}, false}, {positions(0, 12), true}, {{}, true}};
    for (const auto& c : cases) {
        scroll->state().itemPositionsListener->setPositions(c.visible);
        EXPECT_EQ(scroll->state().isAtBottom, c.atBottom) << c.visible.size();
    }

    RecordingList list;
    // This request is dropped and not saved up: after the list is attached, only the two later
    // calls are recorded.
    scroll->scrollToBottom(true);
    EXPECT_TRUE(list.calls.isEmpty()) << "nothing before a list is attached";
    scroll->state().itemScrollController->attach(&list);
    scroll->scrollToBottom(true);
    scroll->scrollToBottom(false);
    // With animation the list scrolls to index 0 in 300 ms at a linear pace; without it the list
    // jumps there at once.
    EXPECT_EQ(list.calls, (QStringList{"scroll 0 300ms linear", "jump 0"}));
}

TEST_F(ComposerStateTest, TheFloatingHeaderAnnouncesOnlyAChangedPair) {
    chat::ChatUI header;
    auto* ui = &header;
    int told = 0;
    QObject::connect(ui, &chat::ChatUI::stateChanged, [&] { ++told; });
    // Equals the starting pair, hidden with empty text, so it must stay silent. Of the two Today
    // calls below only the first changes anything, which leaves the count at 1.
    ui->updateFloatingHeaderDirect(false, "");
    EXPECT_EQ(told, 0);
    ui->updateFloatingHeaderDirect(true, "Today");
    ui->updateFloatingHeaderDirect(true, "Today");
    EXPECT_EQ(told, 1);
    EXPECT_EQ(ui->state().floatingHeaderText, "Today");

    auto reply = scope.listen(chat::replyStateNotifierProvider);
    reply.value()->setReplyingTo(ofType("text", "hey"), test::kChat1, "You");
    EXPECT_EQ(reply.value()->state().senderLabel, "You");
    // Clearing must empty the replied message itself, since that is what the preview depends on.
    reply.value()->clearReply();
    EXPECT_FALSE(reply.value()->state().replyingTo.has_value());
}

}  // namespace
