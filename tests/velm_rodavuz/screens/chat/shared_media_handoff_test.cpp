// Shared content handed to the conversation screen: the first kind wins, 100 ms after the
// first frame; the size limits of shared images and videos with their dialogs; the quality
// choice and the compression before a larger video's preview; the document map and the
// contact card; and a send through each preview reaching the screen's media sends.
#include "velm_rodavuz/screens/chat/chat_screen_state.h"

#include "core/completer.h"
#include "platform/ffmpeg_api.h"
#include "platform/video_transcoder.h"
#include "velm_chat/services/transfer/media_size_limits.h"
#include "tests/support/event_wait.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/view_once_marker.h"
#include "velm_rodavuz/screens/chat/composer/attachment_menu_view_model.h"
#include "velm_rodavuz/screens/chat/composer/composer_extras.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/screens/chat/camera_capture_screen.h"
#include "platform/capture_devices.h"
#include "velm_chat/services/media/video_thumbnail_helper.h"
#include "velm_rodavuz/screens/chat/gallery_media_preview.h"
#include "velm_rodavuz/screens/chat/send_previews.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <atomic>

using namespace velm;
using namespace velm::app;
using test::ChatDbFixture;
using test::kChat1;
using test::kOwnerA;
using test::kOwnerB;

namespace shared_media_handoff_test {

// Megabytes are binary here, as in the texts checked below: 30 * kMB is 31457280 bytes and is
// written as 30.00 MB.
constexpr qint64 kMB = 1048576;

// One record serves all the sends, so a test can check order and content in a single list. Fields
// that a kind of send does not supply stay empty, and the braces on each member allow an
// initializer to stop early.
struct MediaSend {
    QString kind{};
    QString conversationId{};
    QString path{};
    std::optional<QString> caption{};
    std::optional<QString> thumbnailSource{};
    QString fileName{};
    QString mimeType{};
    std::optional<QString> replyTo{};
    // A picture's size as the send read it: its temporary copy goes once the send ended.
    QSize imageSize{};
};

QCoro::Task<bool> recorded(std::vector<MediaSend>* sends, MediaSend send) {
    // Read before the send reports its end. An unreadable picture gives a size of 0 x 0 and does
    // not fail by itself.
    if (send.kind == u"image") send.imageSize = QImage(send.path).size();
    sends->push_back(std::move(send));
    co_return true;
}
QCoro::Task<bool> answered(bool value) { co_return value; }

// Answers a file of the given size once released (at once without a gate); records what
// it was asked and whether the progress dialog stood meanwhile.
class FakeTranscoder final : public platform::VideoTranscoder {
public:
    // The output is a path prepared by the test; its size on disk decides whether the compression
    // helped. An empty path stands for a compression that makes nothing.
    FakeTranscoder(QString output, DialogService& dialogs) : output_(std::move(output)), dialogs_(dialogs) {}
    QCoro::Task<std::optional<platform::VideoInfo>> videoInfo(QString path) override {
        infoAsked << path;
        // Empty unless a test fills it, so a caller has to cope with a video whose details are
        // unknown.
        co_return info;
    }
    std::optional<platform::VideoInfo> info;
    QStringList infoAsked;
    QCoro::Task<std::optional<platform::VideoTranscodeOutput>> compress(
        QString input, platform::VideoTranscodeSettings settings, std::function<void(double)> onProgress) override {
        inputs << input;
        asked.push_back(settings);
        // Looked at while the compression runs, since the dialog is gone once it ends. The match
        // is on the exact text of a single video, so a numbered text such as "Compressing video 1
        // of 2..." leaves this false; dialogMessage keeps what was shown.
        progressShown = dialogs_.kind() == u"progress" && dialogs_.message() == u"Compressing video..." &&
                        dialogs_.detail() == u"This may take a moment" && !dialogs_.dismissible();
        dialogMessage = dialogs_.message();
        // A fractional value on purpose: the log is expected to say 42%, so the fraction is
        // dropped and not rounded up to 43.
        onProgress(42.7);
        // Waits after the request, dialog and progress have been recorded, so a test can look at
        // them while the compression is still open. Without a gate it runs straight through.
        if (gate) co_await gate->wait();
        if (output_.isEmpty()) co_return std::nullopt;
        co_return platform::VideoTranscodeOutput{output_, QStringLiteral("640x360")};
    }
    QStringList inputs;
    std::vector<platform::VideoTranscodeSettings> asked;
    bool progressShown = false;
    QString dialogMessage;
    std::shared_ptr<core::Completer<void>> gate;

private:
    QString output_;
    DialogService& dialogs_;
};

class SharedMediaHandoffTest : public test::ProviderTest {
protected:
    SharedMediaHandoffTest() {
        // FFmpeg opens at its first use, on a worker: opened here, its loading does not race
        // the fake clock that these cases run a decode's time-out on.
        platform::ffmpeg::api();
        FrameScheduler::install(&frames);
        // The standard compression writes into the program's temporary folder.
        test::runTask(chat::MediaPathResolver::initialize());
        DraftService::instance().init(chat::AccountId(kOwnerA));
        db().upsertUser(chat::UsersCompanion::insert(kOwnerB, "ben", "Ben", "system"));
        db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
        // Opening a chat marks it as read; this answer keeps that step inside the test.
        services.markConversationAsRead = [](QString) { return answered(true); };
        services.sendImage = [this](QString cid, QString path, std::optional<QString> caption,
                                    chat::MessageService::MediaMessageOptions options) {
            // Image sends carry the name the picture was shared under and the message it replies
            // to, both taken from the options. The path alone would not tell the name, as it may
            // be that of a compressed copy.
            return recorded(&sends, MediaSend{"image", cid, path, caption, std::nullopt,
                                              options.originalFilename.value_or(QString()), QString(),
                                              options.replyToMessageId});
        };
        services.sendVideo = [this](QString cid, QString path, std::optional<QString> caption,
                                    std::optional<QString> source, chat::MessageService::MediaMessageOptions) {
            // The thumbnail source is set when the sent file is a compressed copy, so it is
            // recorded beside the path. The options are not recorded for videos.
            return recorded(&sends, MediaSend{"video", cid, path, caption, source});
        };
        services.sendDocument = [this](QString cid, QString path, QString name, QString mime,
                                       std::optional<QString> caption, chat::MessageService::MediaMessageOptions) {
            return recorded(&sends, MediaSend{"document", cid, path, caption, std::nullopt, name, mime});
        };
        services.sendText = [this](QString content, QString cid, chat::MessageService::SendOptions options) {
            // A contact card is sent as a text message of its own type, so the kind is taken from
            // the options and the card's JSON ends up in caption.
            return recorded(&sends, MediaSend{options.messageType, cid, QString(), content});
        };
        // Dialogs are answered as they are asked, so nothing stays open unless it is a progress
        // dialog. An empty answer means the user dismissed it. The two members are read at that
        // moment, which lets a test change the answer between two openings.
        dialogs.setScript([this](const DialogRequest& r) -> std::optional<QString> {
            if (r.kind == u"video_quality") return quality;
            if (r.kind == u"contact_send") return contactAnswer;
            return QStringLiteral("OK");
        });
    }
    ~SharedMediaHandoffTest() override {
        // The screen goes first, while the members it works with still exist, and the pump lets
        // its suspended work finish. Uninstalling the scheduler earlier would take the frames away
        // from that work.
        screen.reset();
        pump();
        DraftService::instance().init(std::nullopt);
        FrameScheduler::install(nullptr);
    }

    ChatScreenConfig config() const {
        ChatScreenConfig c;
        c.contactName = QStringLiteral("Ben");
        c.chatId = kChat1;
        c.contactId = kOwnerB;
        return c;
    }
    void open(ChatScreenConfig c) {
        // The new screen is built before the assignment destroys the old one. Tests that open
        // twice therefore reset the screen themselves, so that two screens are not alive together
        // on one chat.
        screen = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames, &dialogs},
                                                   std::move(c), services);
        pump();
    }
    void pump(int rounds = 8) {
        // Each round settles queued work, passes a frame and delivers events. Eight of them cover
        // the wait after the first frame, so after open() a test can expect the page or dialog to
        // be there.
        for (int i = 0; i < rounds; ++i) {
            settle();
            frames.frameDrawn();
            QCoreApplication::processEvents();
        }
    }
    QString sparse(const QString& name, qint64 bytes) { return test::sparseFile(dirs.file(name), bytes); }
    QString picture(const QString& name, int w = 8, int h = 8) {
        const QString path = dirs.file(name);
        QImage image(w, h, QImage::Format_RGB32);
        // Noise: a PNG of it is larger than its JPEG.
        QRandomGenerator noise(7);
        // The fixed seed gives the same pixels on every run, and the mask sets the unused top byte
        // to opaque.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) image.setPixel(x, y, noise.generate() | 0xFF000000u);
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }
    SendPreviewPage* page() const { return screen->sharedMedia().previews().page(); }
    template <typename T>
    T* pageAs() const {
        // Null both when no page is open and when the open page is of another type, so a single
        // check covers the kind of preview as well.
        return qobject_cast<T*>(page());
    }
    // The titles of all questions since the start of the test, oldest first; they add up over
    // several screens. A progress dialog counts too, with an empty title.
    QStringList asked() const {
        QStringList out;
        for (const DialogRequest& r : dialogs.asked()) out << r.title;
        return out;
    }
    // Has to be called before open(), as the screen is given the services as they stand then.
    void useTranscoder(const QString& output) {
        transcoder = std::make_shared<FakeTranscoder>(output, dialogs);
        services.videoTranscoder = transcoder;
    }
    // Send pressed; the hand-over follows once the page closed and a frame was drawn.
    void sendFromPage() {
        page()->send();
        // At standard quality a picture is compressed on a worker before the page closes, so a
        // fixed number of rounds might not be enough. A failure here leaves this helper alone; the
        // test continues.
        ASSERT_TRUE(test::waitUntil([this] {
            pump(1);
            return page() == nullptr;
        }));
        pump();
    }

    FrameScheduler frames;
    Navigator navigator;
    SnackBarHost snacks;
    DialogService dialogs{navigator};
    ChatScreenServices services;
    std::unique_ptr<ChatScreenState> screen;
    std::vector<MediaSend> sends;
    // The default lets a large video go on to its compression. Reset it to play a user who
    // dismisses the question.
    std::optional<QString> quality = QStringLiteral("Low");
    std::optional<QString> contactAnswer = QStringLiteral("Send");
    std::shared_ptr<FakeTranscoder> transcoder;
};

TEST_F(SharedMediaHandoffTest, TheHandOffRuns100MsAfterTheFirstFrameAndTheBatchWinsOverTheImage) {
    ChatScreenConfig c = config();
    c.sharedFiles = {QVariantMap{{"path", picture("a.png")}, {"isImage", true}},
                     QVariantMap{{"path", sparse("b.mp4", 2 * kMB)}, {"isImage", false}}};
    c.sharedImagePath = picture("single.png");
    // Built without open(), whose pump would already report frames and hide the timing under test.
    screen = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames, &dialogs}, c,
                                               services);
    // Half a second passes on the test's clock without a frame. If the wait were counted from the
    // opening, the page would be here already.
    settle(500);
    EXPECT_EQ(page(), nullptr) << "nothing before the first frame";
    frames.frameDrawn();
    // 99 ms are one short of the delay and the next settle(1) completes the 100, which pins the
    // delay to the millisecond.
    settle(99);
    EXPECT_EQ(page(), nullptr);
    settle(1);
    ASSERT_NE(pageAs<GalleryMediaPreviewScreen>(), nullptr);
    EXPECT_EQ(pageAs<GalleryMediaPreviewScreen>()->count(), 2);
    EXPECT_TRUE(logs.contains("📤 SHARE: Navigating to GalleryMediaPreviewScreen (2 items)"));
    EXPECT_FALSE(logs.contains("📤 SHARE: Navigating to ImagePreviewScreen"));
    pump(20);
    // Twenty more frames must not start the hand-off again: the log lines with "Navigating to" are
    // counted, whichever preview they name.
    EXPECT_EQ(logs.texts().filter("Navigating to").size(), 1) << "once per opening";
}

TEST_F(SharedMediaHandoffTest, ASharedImageOfAtMost30MBOpensItsPreviewAndALargerOneIsRefused) {
    struct Case {
        qint64 bytes;
        bool opens;
        const char* logged;
    };
    // The limit itself is still allowed: 30 * 1048576 = 31457280 bytes opens. The second size is
    // 30.1 * 1048576 cut to 31562137, plus one, which is refused and written as 30.10 MB in the
    // log and 30.1 MB in the dialog.
    for (const Case& k : {Case{30 * kMB, true, "📤 SHARED IMAGE: Size = 30.00 MB"},
                          Case{qint64(30.1 * kMB) + 1, false, "❌ SHARED IMAGE TOO LARGE: 30.10 MB exceeds 30 MB limit"}}) {
        SCOPED_TRACE(k.bytes);
        screen.reset();
        ChatScreenConfig c = config();
        c.sharedImagePath = sparse("shared.jpg", k.bytes);
        // The list of dialogs grows over the cases, so the count before opening is what "one more"
        // is measured from.
        const size_t before = dialogs.asked().size();
        open(c);
        EXPECT_TRUE(logs.contains(k.logged));
        EXPECT_EQ(pageAs<ImagePreviewScreen>() != nullptr, k.opens);
        if (k.opens) {
            EXPECT_EQ(dialogs.asked().size(), before);
            continue;
        }
        ASSERT_EQ(dialogs.asked().size(), before + 1);
        const DialogRequest& r = dialogs.asked().back();
        EXPECT_EQ(r.title, "Image Too Large");
        EXPECT_EQ(r.message, "The shared image (30.1 MB) exceeds the maximum size of 30 MB.\n\nPlease select a smaller image.");
        EXPECT_EQ(r.actions, QStringList{"OK"});
    }
    EXPECT_TRUE(sends.empty());
}

TEST_F(SharedMediaHandoffTest, AnUnreadableSharedImageSaysSoInASnackBar) {
    ChatScreenConfig c = config();
    // The path is named but no file is made, so reading its size is what fails.
    c.sharedImagePath = dirs.file("gone.jpg");
    open(c);
    EXPECT_EQ(page(), nullptr);
    EXPECT_TRUE(logs.contains("❌ Error handling shared image: "));
    EXPECT_EQ(snacks.text(), "Failed to process shared image. Please try again.");
}

TEST_F(SharedMediaHandoffTest, ASmallVideoOpensAtOnceAndA150MBOneIsCompressedAtTheChosenQuality) {
    // 0.9 MB: no quality to choose.
    ChatScreenConfig c = config();
    // 0.9 * 1048576 gives 943718 bytes, below 1 MB. The transcoder is ready all the same, so its
    // empty list shows that the size decided and not a missing transcoder.
    c.sharedVideoPath = sparse("small.mp4", qint64(0.9 * kMB));
    useTranscoder(sparse("out.mp4", 40 * kMB));
    open(c);
    ASSERT_NE(pageAs<VideoPreviewScreen>(), nullptr);
    EXPECT_EQ(pageAs<VideoPreviewScreen>()->videoPath(), *c.sharedVideoPath);
    EXPECT_TRUE(dialogs.asked().empty());
    EXPECT_TRUE(transcoder->asked.empty());

    // 150 MB at "Low": the smaller output replaces it, and the preview knows both sizes.
    screen.reset();
    c.sharedVideoPath = sparse("big.mp4", 150 * kMB);
    open(c);
    // The second title is empty because the progress dialog has none. It follows the choice, so
    // the quality is known before the compression starts.
    EXPECT_EQ(asked(), QStringList({"Video Quality", ""})) << "then the progress dialog";
    EXPECT_EQ(dialogs.asked().front().actions, QStringList({"Low", "Medium", "High"}));
    ASSERT_EQ(transcoder->asked.size(), 1u);
    const platform::VideoTranscodeSettings& low = transcoder->asked.front();
    EXPECT_EQ(low.preset, platform::VideoTranscodeSettings::Preset::lowest);
    EXPECT_EQ(low.videoBitrate, 300000);
    EXPECT_EQ(low.audioBitrate, 64000);
    EXPECT_EQ(low.frameRate, 24);
    EXPECT_EQ(low.audioSampleRate, 22050);
    EXPECT_TRUE(low.monoAudio);
    // keepInput matters most here: the shared file belongs to someone else and is needed again
    // below, as the source of the thumbnail.
    EXPECT_TRUE(low.fastStart && low.h264 && low.keepInput && !low.twoPass && !low.saveToGallery);
    EXPECT_TRUE(transcoder->progressShown);
    EXPECT_EQ(dialogs.currentHandle(), 0) << "the progress dialog is closed";
    EXPECT_TRUE(logs.contains("🎬 SHARE COMPRESSION: 42%"));
    EXPECT_TRUE(logs.contains("📤 SHARE: Compressed 150.00 MB → 40.00 MB"));
    VideoPreviewScreen* video = pageAs<VideoPreviewScreen>();
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->videoPath(), dirs.file("out.mp4"));
    EXPECT_EQ(video->originalSizeMB(), 150.0);
    EXPECT_EQ(video->compressedSizeMB(), 40.0);
    // The preview shows the 40 MB copy but takes its still from the shared file.
    EXPECT_EQ(video->thumbnailSourcePath(), *c.sharedVideoPath);
    EXPECT_EQ(video->sizeText(), "Original: 150.00 MB  →  Sending: 40.00 MB");
}

TEST_F(SharedMediaHandoffTest, TheSharedVideoStaysWhenCompressionDoesNotHelp) {
    struct Case {
        const char* what;
        std::function<void()> setUp;
    };
    // Three ways to end without a gain: a copy of 48 MB for a video of 45 MB, no copy at all, and
    // the transcoder registered for this machine. The shared file stays under the 50 MB a send
    // carries, so it can still go out as it is.
    const std::vector<Case> cases{
        {"a larger output", [this] { useTranscoder(sparse("out.mp4", 48 * kMB)); }},
        {"no output", [this] { useTranscoder(QString()); }},
        {"this machine's transcoder", [this] { services.videoTranscoder = platform::registeredVideoTranscoder(); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        screen.reset();
        k.setUp();
        ChatScreenConfig c = config();
        c.sharedVideoPath = sparse("big.mp4", 45 * kMB);
        open(c);
        VideoPreviewScreen* video = pageAs<VideoPreviewScreen>();
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video->videoPath(), *c.sharedVideoPath);
        // No sizes and no separate thumbnail source: these are set just when a copy replaces the
        // shared file, otherwise the preview would announce a saving that did not happen.
        EXPECT_FALSE(video->originalSizeMB());
        EXPECT_FALSE(video->compressedSizeMB());
        EXPECT_FALSE(video->thumbnailSourcePath());
        EXPECT_EQ(dialogs.currentHandle(), 0);
    }
    EXPECT_TRUE(logs.contains("📤 SHARE: Using original video (compression did not reduce size)"));
}

// What the preview would send is what one send carries at most: a video that stays over
// the send's limit (nothing shrank it, or the smaller copy is still too large) is refused
// with the limit's words and opens no preview; exactly the limit opens it.
TEST_F(SharedMediaHandoffTest, AVideoThatStaysOverTheSendLimitIsRefusedBeforeItsPreview) {
    // Taken from the same table the code uses, so the edge cases follow a changed limit. The
    // refusal texts spell out 50 MB and would have to be changed by hand.
    const qint64 limit = chat::media_size_limits::limitFor("video")->bytes;
    struct Case {
        const char* what;
        qint64 shared;
        qint64 output;  // 0: the transcoder makes nothing
        const char* refusal;
    };
    // Those that pass come first: the dialogs asked add up over the cases.
    for (const Case& k : {Case{"exactly the limit", limit, 0, nullptr}, Case{"shrunk to the limit", 150 * kMB, limit, nullptr},
                          Case{"nothing shrank it", 150 * kMB, 0, "The shared video (150.0 MB) exceeds the maximum size of 50 MB."},
                          Case{"one byte over", limit + 1, 0, "The shared video (50.0 MB) exceeds the maximum size of 50 MB."},
                          Case{"still too large", 150 * kMB, 80 * kMB,
                               "The shared video (80.0 MB) exceeds the maximum size of 50 MB."}}) {
        SCOPED_TRACE(k.what);
        screen.reset();
        // With an output of 0 the transcoder gets an empty path and answers that it made nothing.
        useTranscoder(k.output ? sparse("out.mp4", k.output) : QString());
        ChatScreenConfig c = config();
        c.sharedVideoPath = sparse("big.mp4", k.shared);
        open(c);
        if (k.refusal) {
            EXPECT_EQ(page(), nullptr);
            // For an empty list the index is -1, for which value() gives an empty string: the
            // check then fails instead of reading outside the list. One byte over the limit is
            // written as 50.0 MB, since the text has one decimal.
            ASSERT_EQ(asked().value(asked().size() - 1), "Video Too Large");
            EXPECT_EQ(dialogs.asked().back().message, QString::fromUtf8(k.refusal));
        } else {
            EXPECT_NE(pageAs<VideoPreviewScreen>(), nullptr);
            EXPECT_FALSE(asked().contains("Video Too Large"));
        }
        EXPECT_TRUE(sends.empty());
    }
}

TEST_F(SharedMediaHandoffTest, TheQualitiesAskForTheirSettings) {
    using Preset = platform::VideoTranscodeSettings::Preset;
    struct Case {
        const char* choice;
        Preset preset;
        int video, audio, fps, rate;
        bool mono;
    };
    // Names that are not known fall back to the lowest quality, as "other" shows. Medium keeps the
    // 30 frames and 44100 Hz of high and saves through its bitrates; low also reduces frame rate,
    // sample rate and channels.
    for (const Case& k : {Case{"high", Preset::second, 2000000, 128000, 30, 44100, false},
                          Case{"medium", Preset::third, 800000, 64000, 30, 44100, false},
                          Case{"low", Preset::lowest, 300000, 64000, 24, 22050, true},
                          Case{"other", Preset::lowest, 300000, 64000, 24, 22050, true}}) {
        SCOPED_TRACE(k.choice);
        // A static function, so the table can be checked without opening a screen.
        const auto s = ChatScreenSharedMedia::settingsForQuality(QString::fromLatin1(k.choice));
        EXPECT_EQ(s.preset, k.preset);
        EXPECT_EQ(s.videoBitrate, k.video);
        EXPECT_EQ(s.audioBitrate, k.audio);
        EXPECT_EQ(s.frameRate, k.fps);
        EXPECT_EQ(s.audioSampleRate, k.rate);
        EXPECT_EQ(s.monoAudio, k.mono);
        EXPECT_TRUE(s.hardwareAcceleration && s.keepAudio && s.includeMetadata && s.copyMetadata && s.variableBitrate);
    }
}

TEST_F(SharedMediaHandoffTest, DismissingTheQualityOrATooLargeVideoOpensNothingAndSendsNothing) {
    useTranscoder(sparse("out.mp4", 10 * kMB));
    // The script now returns no answer to the quality question, as when the user dismisses it.
    // That differs from refusing compression: the whole share ends and the original is not offered
    // either.
    quality.reset();
    ChatScreenConfig c = config();
    c.sharedVideoPath = sparse("big.mp4", 150 * kMB);
    open(c);
    EXPECT_EQ(page(), nullptr);
    EXPECT_TRUE(transcoder->asked.empty());
    EXPECT_TRUE(logs.contains("📤 SHARE: User cancelled quality selection"));

    screen.reset();
    // 250 MB is above the 200 MB accepted for a shared video at all. That is a different limit
    // from the 50 MB of a send, which is checked against the file left after compression.
    c.sharedVideoPath = sparse("huge.mp4", 250 * kMB);
    open(c);
    EXPECT_EQ(page(), nullptr);
    ASSERT_EQ(asked().last(), "Video Too Large");
    EXPECT_EQ(dialogs.asked().back().message, "The shared video (250.0 MB) exceeds the maximum size of 200 MB.");
    EXPECT_TRUE(sends.empty());
}

// Nothing else would take the progress dialog away: it cannot be dismissed by the user.
TEST_F(SharedMediaHandoffTest, TheProgressDialogClosesWhenTheScreenGoesDuringTheCompression) {
    useTranscoder(sparse("out.mp4", 10 * kMB));
    // Set before opening, so the compression stops inside compress() with its progress dialog up.
    transcoder->gate = std::make_shared<core::Completer<void>>();
    ChatScreenConfig c = config();
    c.sharedVideoPath = sparse("big.mp4", 150 * kMB);
    open(c);
    ASSERT_TRUE(transcoder->progressShown);
    EXPECT_NE(dialogs.currentHandle(), 0);
    // The screen is destroyed while the compression is suspended. When the gate opens, the rest of
    // that work runs without its screen and must still close the dialog and must not open a
    // preview.
    screen.reset();
    transcoder->gate->complete();
    pump();
    EXPECT_EQ(dialogs.currentHandle(), 0);
    EXPECT_TRUE(navigator.routes().empty());
}

TEST_F(SharedMediaHandoffTest, ADocumentNeedsAllFourKeysAndItsPreviewSendsTheTrimmedCaption) {
    const QString path = sparse("report.pdf", 12345);
    const QVariantMap full{{"path", path}, {"fileName", "report.pdf"}, {"mimeType", "application/pdf"}, {"fileSize", 12345}};
    // Each key is left out once while the other three stay, so a document that lacks any one of
    // them opens nothing.
    for (const char* missing : {"path", "fileName", "mimeType", "fileSize"}) {
        SCOPED_TRACE(missing);
        screen.reset();
        ChatScreenConfig c = config();
        QVariantMap doc = full;
        doc.remove(QString::fromLatin1(missing));
        c.sharedDocument = doc;
        open(c);
        EXPECT_EQ(page(), nullptr);
    }
    EXPECT_FALSE(logs.contains("📤 SHARE: Navigating to DocumentPreviewScreen"));

    screen.reset();
    ChatScreenConfig c = config();
    c.sharedDocument = full;
    open(c);
    auto* doc = pageAs<DocumentPreviewScreen>();
    ASSERT_NE(doc, nullptr);
    // 12345 / 1024 = 12.06, written with one decimal as 12.1 KB.
    EXPECT_EQ(doc->sizeText(), "12.1 KB");
    doc->setCaption(QStringLiteral("  the March report \n"));
    sendFromPage();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].kind, "document");
    EXPECT_EQ(sends[0].conversationId, kChat1);
    EXPECT_EQ(sends[0].path, path);
    EXPECT_EQ(sends[0].fileName, "report.pdf");
    EXPECT_EQ(sends[0].mimeType, "application/pdf");
    EXPECT_EQ(sends[0].caption, "the March report");
}

TEST_F(SharedMediaHandoffTest, ASharedContactIsConfirmedFirstAndOnlyWithPhoneNumbers) {
    ChatScreenConfig c = config();
    // The card has no name, so "Contact" takes its place as title and in the JSON. Of the four
    // entries the number 42 and the empty map are not text and are dropped; the two others keep
    // their order.
    c.sharedContact = QVariantMap{{"phones", QVariantList{"+49 30 1234", 42, QVariantMap{}, "+49 170 5"}}};
    open(c);
    ASSERT_EQ(asked(), QStringList({"Contact"}));
    EXPECT_EQ(dialogs.asked().back().message, "+49 30 1234\n+49 170 5");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].kind, "contact");
    // The caption field holds the message text, here the JSON of the card. It must contain the
    // numbers that were shown in the dialog, not the unfiltered list.
    const QJsonObject card = QJsonDocument::fromJson(sends[0].caption->toUtf8()).object();
    EXPECT_EQ(card.value("name").toString(), "Contact");
    EXPECT_EQ(card.value("phones").toArray(), QJsonArray({"+49 30 1234", "+49 170 5"}));

    screen.reset();
    contactAnswer = QStringLiteral("Cancel");
    c.sharedContact = QVariantMap{{"name", "Ada"}, {"phones", QVariantList{"+1 555"}}};
    open(c);
    EXPECT_EQ(asked().last(), "Ada");
    EXPECT_TRUE(logs.contains("📤 SHARE: Contact send cancelled by user"));

    screen.reset();
    c.sharedContact = QVariantMap{{"name", "Ada"}, {"phones", QVariantList{7}}};
    open(c);
    // Two questions come from the first two cards. A third would mean that a card whose single
    // entry is a number was offered with nothing to send.
    EXPECT_EQ(dialogs.asked().size(), 2u) << "a card without phone numbers is not offered";
    EXPECT_TRUE(logs.contains("📤 SHARE: Contact has no phone numbers — skip send"));
    EXPECT_EQ(sends.size(), 1u);
}

TEST_F(SharedMediaHandoffTest, TheImageAndVideoPreviewsSendTheTrimmedCaptionAndViewOnce) {
    struct Case {
        QString caption;
        bool viewOnce;
        std::optional<QString> sent;
    };
    const QString once(chat::view_once_marker::kViewOnceMarker);
    // The caption is trimmed first and the marker put behind it. Blank text without view-once
    // becomes no caption at all, while an empty caption with view-once is the marker alone: "
    // Secret " becomes "Secret" followed by the marker.
    const std::vector<Case> cases{{"  Class trip  ", false, QStringLiteral("Class trip")},
                                  {" \n ", false, std::nullopt},
                                  {"", true, once},
                                  {" Secret ", true, QStringLiteral("Secret") + once}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.caption.toStdString() + (k.viewOnce ? " once" : ""));
        for (const bool video : {false, true}) {
            screen.reset();
            // Sends are cleared for each picture and video, so the count of one below belongs to
            // this opening.
            sends.clear();
            ChatScreenConfig c = config();
            if (video)
                c.sharedVideoPath = sparse("clip.mp4", kMB / 2);
            else
                c.sharedImagePath = picture("photo.png");
            open(c);
            ASSERT_NE(page(), nullptr);
            // An 8 x 8 picture makes no smaller JPEG at the HD tier: it goes as it is.
            if (auto* image = pageAs<ImagePreviewScreen>()) image->toggleHd();
            page()->setCaption(k.caption);
            if (k.viewOnce) page()->toggleViewOnce();
            sendFromPage();
            ASSERT_EQ(sends.size(), 1u);
            EXPECT_EQ(sends[0].kind, video ? "video" : "image");
            EXPECT_EQ(sends[0].path, video ? *c.sharedVideoPath : *c.sharedImagePath);
            EXPECT_EQ(sends[0].caption, k.sent);
            // Neither file was replaced by a compressed copy, so no separate source for the
            // thumbnail is given. The 0.5 MB clip is below the size at which a quality is asked
            // for.
            EXPECT_FALSE(sends[0].thumbnailSource);
        }
    }
}

// Sharing into a chat builds its screen anew: the reply being written there survives the
// rebuild, the shared picture answers it under the name it was shared with, and the banner
// goes. A reply of another chat, or one left when the chat is opened without a share, never
// carries over.
TEST_F(SharedMediaHandoffTest, ASharedPictureAnswersTheReplyBeingWrittenInItsChat) {
    auto theirs = test::ChatDbFixture::message(1, kChat1, kOwnerB);
    db().insert(theirs);
    // Read back from the database, so the reply refers to the message as stored. Dereferencing
    // relies on the insert just before it.
    const chat::Message quoted = *db().getMessageById(test::testId('m', 1));
    struct Case {
        const char* name;
        bool shared;
        QString otherChat;  // a reply started there instead, when set
        bool answers;
    };
    const Case cases[] = {
        {"shared into the chat of the reply", true, QString(), true},
        {"opened again without a share", false, QString(), false},
        {"shared into another chat", true, test::kChat2, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        screen.reset();
        sends.clear();
        // Lets the work of the screen just destroyed finish before the next case starts, so that
        // nothing of it reaches the sends list or the next screen.
        pump();
        ChatScreenConfig first = config();
        if (!k.otherChat.isEmpty()) {
            // The other chat needs its own row and message: the reply is started there, and the
            // share below goes to the usual chat.
            db().createChat(ChatDbFixture::direct(k.otherChat, kOwnerB));
            first.chatId = k.otherChat;
            auto there = test::ChatDbFixture::message(2, k.otherChat, kOwnerB);
            db().insert(there);
            open(first);
            screen->replyEdit().handleReply(*db().getMessageById(test::testId('m', 2)));
        } else {
            open(first);
            screen->replyEdit().handleReply(quoted);
        }
        pump(1);
        ASSERT_TRUE(screen->composer().replyBannerVisible());
        // The share pops the chat and opens it again from the share screen.
        screen.reset();
        // The reply has to pass from the old screen to the new one, so the old one is completely
        // finished before the next opening looks for it.
        pump();
        ChatScreenConfig again = config();
        if (k.shared) again.sharedImagePath = picture("shot.png");
        open(again);
        // Visible in the first case alone: same chat and a share.
        EXPECT_EQ(screen->composer().replyBannerVisible(), k.answers);
        if (!k.shared) {
            // Opens the chat a third time, now with a share. The plain opening in between must
            // have used up the reply; if it were merely hidden, it would come back here and attach
            // itself to the picture.
            screen.reset();
            pump();
            again.sharedImagePath = picture("shot.png");
            open(again);
            EXPECT_FALSE(screen->composer().replyBannerVisible()) << "a reply left behind is offered once";
        }
        ASSERT_NE(pageAs<ImagePreviewScreen>(), nullptr);
        // With HD on, this small picture needs no compressed copy. The name checked below comes
        // from the options in any case.
        pageAs<ImagePreviewScreen>()->toggleHd();
        sendFromPage();
        ASSERT_EQ(sends.size(), 1u);
        // The reply is expected as the id of the quoted message, or as no value at all, which is
        // different from an empty id.
        EXPECT_EQ(sends[0].replyTo, k.answers ? std::optional<QString>(quoted.id) : std::nullopt);
        EXPECT_EQ(sends[0].fileName, "shot.png");
        EXPECT_FALSE(screen->composer().replyBannerVisible()) << "the send uses the reply up";
    }
}

TEST_F(SharedMediaHandoffTest, BackSendsNothingAndASecondPressSendsOnce) {
    ChatScreenConfig c = config();
    c.sharedImagePath = picture("photo.png");
    open(c);
    ASSERT_NE(page(), nullptr);
    // Back closes the page without the hand-over that follows a send, even after further frames.
    page()->back();
    pump();
    EXPECT_EQ(page(), nullptr);
    EXPECT_TRUE(sends.empty());

    screen.reset();
    open(c);
    auto* image = pageAs<ImagePreviewScreen>();
    image->toggleHd();
    EXPECT_EQ(snacks.text(), "HD — higher quality, larger file");
    image->toggleHd();
    EXPECT_EQ(snacks.text(), "Standard quality");
    // The standard compression runs on a worker meanwhile.
    image->send();
    // The second press comes while the first is still compressing, when the page is still open and
    // could take it. Without a guard in send() the picture would go out twice.
    image->send();
    ASSERT_TRUE(test::waitUntil([this] {
        pump(1);
        return !sends.empty();
    }));
    // More rounds after the first send give a wrong second one time to arrive before the count is
    // checked.
    pump();
    EXPECT_EQ(sends.size(), 1u);
}

TEST_F(SharedMediaHandoffTest, StandardQualityShrinksTheLongerEdgeTo1600Pixels) {
    ChatScreenConfig c = config();
    // The longer edge goes from 2400 to 1600, a factor of two thirds, so 1200 becomes 800 and the
    // shape is kept. The noise in the picture makes sure that the JPEG is the smaller file.
    c.sharedImagePath = picture("wide.png", 2400, 1200);
    open(c);
    ASSERT_NE(pageAs<ImagePreviewScreen>(), nullptr);
    sendFromPage();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_TRUE(QFileInfo(sends[0].path).fileName().startsWith("send_std_"));
    EXPECT_TRUE(sends[0].path.endsWith("_wide.jpg"));
    // Compared with the size recorded at the time of the send, because the temporary copy may be
    // deleted by now.
    EXPECT_EQ(sends[0].imageSize, QSize(1600, 800));
    QFile::remove(sends[0].path);

    // A file this compression made already goes as it is.
    screen.reset();
    sends.clear();
    // Known by the start of its name, since at 2400 pixels its size alone would call for
    // compression. This keeps a picture from losing quality twice.
    c.sharedImagePath = picture("send_std_1_wide.png", 2400, 1200);
    open(c);
    sendFromPage();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].path, *c.sharedImagePath);
}

TEST_F(SharedMediaHandoffTest, AnUnreadableSharedVideoEndsTheHandOffWithoutADialog) {
    ChatScreenConfig c = config();
    c.sharedVideoPath = dirs.file("gone.mp4");
    open(c);
    EXPECT_EQ(page(), nullptr);
    EXPECT_TRUE(dialogs.asked().empty());
    EXPECT_TRUE(snacks.shown().isEmpty());
    // No size is logged because reading it already failed. Unlike an image, an unreadable video
    // shows the user no snack bar.
    EXPECT_FALSE(logs.contains("📤 SHARE: Video size = "));
}

TEST_F(SharedMediaHandoffTest, TheGalleryPagesRemovesAddsNothingAndSendsEachItemWithTheCaptionOnTheFirst) {
    ChatScreenConfig c = config();
    const QString a = picture("a.png"), b = sparse("b.mp4", 3 * kMB), d = picture("d.png");
    // c.png is never created. The batch still counts four items, so the gallery does not leave out
    // a file it cannot read; the test removes it before sending.
    c.sharedFiles = {QVariantMap{{"path", a}, {"isImage", true}}, QVariantMap{{"path", b}, {"isImage", false}},
                     QVariantMap{{"path", dirs.file("c.png")}, {"isImage", true}}, QVariantMap{{"path", d}, {"isImage", true}}};
    open(c);
    auto* gallery = pageAs<GalleryMediaPreviewScreen>();
    ASSERT_NE(gallery, nullptr);
    EXPECT_EQ(gallery->heading(), "Send 4 items");
    gallery->setCurrentIndex(2);
    EXPECT_EQ(gallery->currentIndex(), 2);
    // The last picture moves up into the free place, so index 2 stays valid and now means d.png.
    gallery->removeItem(2);
    EXPECT_EQ(gallery->count(), 3);
    EXPECT_EQ(gallery->currentIndex(), 2);
    gallery->addMore();
    pump();
    EXPECT_EQ(gallery->count(), 3) << "nothing can be added to a shared batch";
    // HD lets these tiny pictures go out under their own paths, which are compared below.
    gallery->toggleHd();
    gallery->setCaption(QStringLiteral(" From the trip "));
    gallery->toggleViewOnce();
    sendFromPage();
    const QString once(chat::view_once_marker::kViewOnceMarker);
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[0].kind, "image");
    EXPECT_EQ(sends[0].path, a);
    // The caption belongs to the first item, but the view-once marker goes on each, since each is
    // a message of its own. The later items therefore carry the marker alone.
    EXPECT_EQ(sends[0].caption, QStringLiteral("From the trip") + once);
    EXPECT_EQ(sends[1].kind, "video");
    EXPECT_EQ(sends[1].path, b);
    EXPECT_EQ(sends[1].caption, once);
    EXPECT_EQ(sends[2].path, d);
    EXPECT_EQ(sends[2].caption, once);

    // Removing the only item leaves nothing to send.
    screen.reset();
    sends.clear();
    c.sharedFiles = {QVariantMap{{"path", a}, {"isImage", true}}};
    open(c);
    // An emptied gallery closes by itself, with no press on back or send.
    pageAs<GalleryMediaPreviewScreen>()->removeItem(0);
    pump();
    EXPECT_EQ(page(), nullptr);
    EXPECT_TRUE(sends.empty());
}

// The composer's picks reach the screen's sends only through their previews: the gallery's
// pictures and videos through the multi-item preview (each picture compressed, each video
// over 1 MiB planned and, when the plan says so, transcoded behind "Compressing video 1 of
// 2..."), a document through its preview; Camera shows the fallback on this desktop.
TEST_F(SharedMediaHandoffTest, TheComposersGalleryPickGoesThroughTheMultiItemPreview) {
    const QString smaller = sparse("out.mp4", 2 * kMB);
    useTranscoder(smaller);
    open(config());
    // The composer's parts are reached through the screen's property, as QML does it, so the cast
    // is checked before use.
    auto* extras = qobject_cast<ComposerExtras*>(screen->property("composerExtras").value<QObject*>());
    ASSERT_NE(extras, nullptr);
    AttachmentMenuViewModel& menu = extras->attachments();
    const QString a = picture("a.png", 2400, 1200), b = picture("b.png"), c = picture("c.png");
    // The small clip is exactly 1 MiB. Only what is larger gets compressed, so it marks the edge
    // and must go out unchanged, while 6 and 3 MiB are over it.
    const QString small = sparse("small.mp4", kMB), big = sparse("big.mp4", 6 * kMB), other = sparse("other.mp4", 3 * kMB);
    int dialogsOpened = 0;
    QObject::connect(&menu, &AttachmentMenuViewModel::galleryDialogRequested, [&dialogsOpened]() { ++dialogsOpened; });
    menu.pickGalleryFiles();
    EXPECT_EQ(dialogsOpened, 1);
    EXPECT_EQ(page(), nullptr) << "nothing opens before the dialog answers";
    // Plays the answer of the file dialog, which the test has no window for. The order of the
    // files is the order of the messages later.
    menu.galleryPicked({QUrl::fromLocalFile(a), QUrl::fromLocalFile(small), QUrl::fromLocalFile(b)});
    pump();
    auto* gallery = pageAs<GalleryMediaPreviewScreen>();
    ASSERT_NE(gallery, nullptr);
    EXPECT_TRUE(sends.empty()) << "a pick sends nothing by itself";
    EXPECT_EQ(gallery->heading(), "Send 3 items");

    // "Add more" asks the same dialog and jumps to the first new item.
    gallery->addMore();
    EXPECT_EQ(dialogsOpened, 2);
    menu.galleryPicked({QUrl::fromLocalFile(big), QUrl::fromLocalFile(c), QUrl::fromLocalFile(other)});
    pump();
    EXPECT_EQ(gallery->count(), 6);
    // The three items there before have the indices 0 to 2, so the first new one, the 6 MiB video,
    // is at 3.
    EXPECT_EQ(gallery->currentIndex(), 3);
    EXPECT_TRUE(gallery->qualityShown());
    EXPECT_EQ(gallery->qualityText(), "Video quality: Medium");
    // The quality belongs to the item in view, here the first large video. Two steps lead from
    // Medium to High; the other video is left at Medium, and the two bitrates below tell them
    // apart.
    gallery->cycleVideoQuality();
    gallery->cycleVideoQuality();
    EXPECT_EQ(gallery->qualityText(), "Video quality: High");
    EXPECT_EQ(gallery->qualityTooltip(), "Compression for this video if over 1 MB. Tap to cycle quality.");
    gallery->toggleHd();
    EXPECT_EQ(snacks.text(), "HD — higher quality, larger files");
    gallery->setCaption(QStringLiteral("  Trip  "));
    gallery->send();
    gallery->send();
    ASSERT_TRUE(test::waitUntil([this] {
        pump(1);
        return page() == nullptr;
    }));
    pump();
    // Only the videos over 1 MiB were planned (once before the dialog, once by the transcode);
    // both were transcoded, one after another.
    EXPECT_EQ(transcoder->infoAsked, QStringList({big, other, big, other}));
    // The requests come in the order of the items, which also ties the settings at index 0 and 1
    // to their videos.
    EXPECT_EQ(transcoder->inputs, QStringList({big, other}));
    EXPECT_EQ(transcoder->asked[0].videoBitrate, 2000000) << "the chosen quality, high";
    EXPECT_EQ(transcoder->asked[1].videoBitrate, 800000) << "medium unless chosen";
    EXPECT_EQ(transcoder->dialogMessage, "Compressing video 1 of 2...");
    EXPECT_EQ(dialogs.currentHandle(), 0);
    ASSERT_EQ(sends.size(), 6u) << "pressed twice, sent once";
    EXPECT_EQ(sends[0].kind, "image");
    EXPECT_EQ(sends[0].caption, "Trip");
    EXPECT_TRUE(QFileInfo(sends[0].path).fileName().startsWith("send_hd_")) << "HD: the 3000 px tier";
    // 2400 is below the 3000 of the HD tier, so the picture is written anew as a smaller file but
    // keeps its dimensions.
    EXPECT_EQ(sends[0].imageSize, QSize(2400, 1200));
    EXPECT_EQ(sends[1].kind, "video");
    EXPECT_EQ(sends[1].path, small);
    EXPECT_EQ(sends[1].thumbnailSource, std::nullopt);
    EXPECT_EQ(sends[1].caption, std::nullopt);
    // Items and sends share their indices: first the three of the first pick, then the 6 MiB video
    // at 3, a picture at 4 and the 3 MiB video at 5. Both videos come out as the same prepared
    // file.
    EXPECT_EQ(sends[3].path, smaller);
    EXPECT_EQ(sends[3].thumbnailSource, big) << "a transcoded copy draws its thumbnail from the original";
    EXPECT_EQ(sends[5].path, smaller);
}

TEST_F(SharedMediaHandoffTest, WithoutATranscoderEveryVideoGoesUnchangedAndADocumentOpensItsPreview) {
    services.videoTranscoder = platform::registeredVideoTranscoder();
    open(config());
    auto* extras = qobject_cast<ComposerExtras*>(screen->property("composerExtras").value<QObject*>());
    AttachmentMenuViewModel& menu = extras->attachments();
    // 40 MB is well over the size that calls for compression but still within what one send
    // carries, so it can go unchanged.
    const QString clip = sparse("clip.mp4", 40 * kMB);
    menu.pickGalleryFiles();
    menu.galleryPicked({QUrl::fromLocalFile(clip)});
    pump();
    auto* gallery = pageAs<GalleryMediaPreviewScreen>();
    ASSERT_NE(gallery, nullptr);
    EXPECT_FALSE(gallery->hasImage()) << "no HD chip for videos only";
    EXPECT_EQ(gallery->heading(), "Send 1 item");
    sendFromPage();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].path, clip);
    EXPECT_EQ(sends[0].thumbnailSource, std::nullopt);
    // Without a working transcoder no video is planned, so the log has no line about it.
    EXPECT_FALSE(logs.contains("🎬 GROUPED: Video"));

    sends.clear();
    // The extension is in capitals to show that the type does not depend on its case.
    const QString report = sparse("Report.PDF", 2000);
    menu.pickDocument();
    menu.documentPicked(QUrl::fromLocalFile(report));
    pump();
    auto* document = pageAs<DocumentPreviewScreen>();
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->mimeType(), "application/pdf");
    document->setCaption(QStringLiteral(" minutes "));
    sendFromPage();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].kind, "document");
    EXPECT_EQ(sends[0].caption, "minutes");
}

// This desktop lists no camera and its system picker has none: Camera shows the fallback,
// whose two capture buttons fail at once and whose gallery button leads to the file dialog.
TEST_F(SharedMediaHandoffTest, CameraShowsTheFallbackWhoseGalleryLeadsToThePreview) {
    open(config());
    auto* extras = qobject_cast<ComposerExtras*>(screen->property("composerExtras").value<QObject*>());
    AttachmentMenuViewModel& menu = extras->attachments();
    menu.openCameraCapture();
    auto* camera = pageAs<CameraCaptureScreen>();
    ASSERT_NE(camera, nullptr);
    // Looked at before any pump, while the page is still finding out whether there is a camera.
    EXPECT_FALSE(camera->ready()) << "\"Opening camera...\" first";
    pump();
    EXPECT_TRUE(camera->ready());
    EXPECT_EQ(camera->mode(), "fallback");
    camera->takePhotoWithSystemPicker();
    pump();
    EXPECT_EQ(snacks.text(), "Failed to capture photo");
    EXPECT_FALSE(camera->fallbackBusy());
    camera->recordVideoWithSystemPicker();
    pump();
    EXPECT_EQ(snacks.text(), "Failed to capture video");
    // A failed capture must not close the page, so the user can still choose the other button or
    // the gallery.
    EXPECT_EQ(page(), camera) << "the fallback stays";
    int dialogsOpened = 0;
    QObject::connect(&menu, &AttachmentMenuViewModel::galleryDialogRequested, [&dialogsOpened]() { ++dialogsOpened; });
    // The page closes before the file dialog is asked for, so the picked files open their preview
    // in its place and not on top of it.
    camera->openGallery();
    pump();
    EXPECT_EQ(page(), nullptr) << "the camera page closed";
    EXPECT_EQ(dialogsOpened, 1);
    const QString photo = picture("p.png");
    menu.galleryPicked({QUrl::fromLocalFile(photo)});
    pump();
    ASSERT_NE(pageAs<GalleryMediaPreviewScreen>(), nullptr);
    EXPECT_TRUE(sends.empty());
}

// Where the system picker does answer: its photo is made upright and goes to the
// single-image preview, its video to the multi-item preview; a cancel hands nothing over.
class ScriptedPicker final : public platform::SystemImagePicker {
public:
    QCoro::Task<std::optional<QString>> pickPhotoFromCamera(int w, int h, int quality) override {
        // Records the size and quality asked for as one string, such as "1280x1280 q80", which
        // also shows how many photo requests were made.
        asked << QString("%1x%2 q%3").arg(w).arg(h).arg(quality);
        if (gate) co_await gate->wait();
        // Read after the gate, so a test can hold the picker open and decide the outcome later. No
        // value means that the user cancelled.
        co_return photo;
    }
    QCoro::Task<std::optional<QString>> pickVideoFromCamera() override { co_return video; }
    std::optional<QString> photo, video;
    QStringList asked;
    std::shared_ptr<core::Completer<void>> gate;
};

TEST_F(SharedMediaHandoffTest, AFallbackPickIsBusyWhileOpenAndHandsItsFileToThePreviews) {
    auto picker = std::make_shared<ScriptedPicker>();
    services.systemImagePicker = picker;
    // An empty camera list leads to the fallback, whatever is attached to the machine that runs
    // the test.
    services.listCameras = [] { return QStringList(); };
    open(config());
    auto* extras = qobject_cast<ComposerExtras*>(screen->property("composerExtras").value<QObject*>());
    // Used twice, because a capture that hands its file over replaces the camera page and the next
    // one needs a new page.
    auto openCamera = [&] {
        extras->attachments().openCameraCapture();
        pump();
        return pageAs<CameraCaptureScreen>();
    };
    CameraCaptureScreen* camera = openCamera();
    ASSERT_NE(camera, nullptr);
    picker->gate = std::make_shared<core::Completer<void>>();
    camera->takePhotoWithSystemPicker();
    // Busy from the press itself, with no round in between, so a fast second press already finds
    // it set.
    EXPECT_TRUE(camera->fallbackBusy());
    camera->recordVideoWithSystemPicker();
    EXPECT_EQ(picker->asked, QStringList{"1280x1280 q80"}) << "one picker at a time";
    picker->gate->complete();
    pump();
    // The picker answered with no file, since photo is not set yet. The buttons become usable
    // again and the same page stays open.
    EXPECT_FALSE(camera->fallbackBusy()) << "cancelled: nothing handed over";
    EXPECT_EQ(page(), camera);

    picker->gate.reset();
    picker->photo = picture("shot.png", 30, 40);
    camera->takePhotoWithSystemPicker();
    ASSERT_TRUE(test::waitUntil([this] {
        pump(1);
        return pageAs<ImagePreviewScreen>() != nullptr;
    }));
    // The preview gets an upright copy and not the picker's own file. The copy keeps the base
    // name, shot, followed by "_baked_".
    EXPECT_TRUE(QFileInfo(pageAs<ImagePreviewScreen>()->imagePath()).fileName().startsWith("shot_baked_"));
    page()->back();
    pump();

    const QString recorded = sparse("rec.mp4", 2 * kMB);
    picker->video = recorded;
    camera = openCamera();
    camera->recordVideoWithSystemPicker();
    pump();
    auto* gallery = pageAs<GalleryMediaPreviewScreen>();
    ASSERT_NE(gallery, nullptr);
    // The false says that the item is not an image, so it is sent as a video.
    EXPECT_EQ(gallery->items(), (std::vector<GalleryMediaItem>{{recorded, false}}));
}

// The video preview's send works once: a second press before the page has gone sends
// nothing more. It shows the video's size and a still made once per source.
TEST_F(SharedMediaHandoffTest, TheVideoPreviewSendsOnceAndDescribesItsSize) {
    ChatScreenConfig c = config();
    // 3145728 / 4 = 786432 bytes, which is 0.75 MB and below the size at which a quality is asked
    // for.
    c.sharedVideoPath = test::sparseFile(dirs.file("short.mp4"), 3145728 / 4);
    // Counted on the decode's worker thread, for this source only: a still an earlier case
    // left in flight may reach this native too.
    std::atomic<int> stills = 0;
    // Replaces the still maker for the whole process, so it has to be put back before this test
    // ends. The function writes a real JPEG, as the page waits for a file it can use.
    chat::VideoThumbnailHelper::setNativeForTests(
        [&stills, ours = *c.sharedVideoPath](QString source, QString destination, int, int, int) {
            if (source == ours) ++stills;
            QImage still(32, 18, QImage::Format_RGB32);
            still.fill(Qt::darkGray);
            return still.save(destination, "JPEG");
        });
    open(c);
    auto* video = pageAs<VideoPreviewScreen>();
    ASSERT_NE(video, nullptr);
    // The still is made on a worker under a time limit on the test's clock: wait for it
    // without moving that clock, so a slow machine cannot run the limit out.
    ASSERT_TRUE(test::waitUntil([&] {
        QCoreApplication::processEvents();
        return !video->loading();
    }));
    EXPECT_EQ(video->sizeText(), "Size: 0.75 MB");
    EXPECT_TRUE(video->thumbnailPath().has_value());
    EXPECT_EQ(stills, 1);
    video->send();
    // Both presses come before a frame is drawn, while the page is still open. The hand-over
    // follows after that frame, so the second press has to be turned away by the page itself.
    video->send();
    ASSERT_TRUE(test::waitUntil([this] {
        pump(1);
        return page() == nullptr;
    }));
    pump();
    EXPECT_EQ(sends.size(), 1u);
    EXPECT_TRUE(logs.contains("PREVIEW_DEBUG: Post-frame callback - calling onSend"));

    // The same source finds its still again.
    screen.reset();
    open(c);
    ASSERT_TRUE(test::waitUntil([this] {
        pump(1);
        return pageAs<VideoPreviewScreen>() && !pageAs<VideoPreviewScreen>()->loading();
    }));
    // Still one: the second preview used the file made for the first and did not call the native
    // again.
    EXPECT_EQ(stills, 1);
    chat::VideoThumbnailHelper::setNativeForTests(nullptr);

    struct Sizes {
        std::optional<double> original, compressed;
        const char* text;
    };
    // The two sizes are shown when the saving is worth naming. 5.0 against 4.995 differs by 0.005
    // MB and is shown as a single size; without any size a plain sentence takes its place. 12.345
    // is written as 12.35.
    const Sizes sizes[] = {{12.345, 3.2, "Original: 12.35 MB  →  Sending: 3.20 MB"},
                           {5.0, 4.995, "Size: 5.00 MB"},
                           {std::nullopt, std::nullopt, "Video ready to send"}};
    for (const Sizes& s : sizes) {
        // Built directly, without a screen or a file, since the text depends just on the two sizes
        // passed in.
        VideoPreviewScreen preview(QString(), {}, s.original, s.compressed, std::nullopt, frames);
        EXPECT_EQ(preview.sizeText(), s.text);
        EXPECT_FALSE(preview.loading()) << "an empty path has nothing to load";
    }
}

}  // namespace shared_media_handoff_test
