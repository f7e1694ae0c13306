#include "velm_rodavuz/screens/chat/bubbles/document_bubble_rules.h"
#include "velm_rodavuz/screens/chat/bubbles/document_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/bubbles/media_resend.h"
#include "velm_rodavuz/screens/chat/bubbles/voice_bubble_rules.h"
#include "velm_rodavuz/screens/chat/bubbles/voice_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/voice_autoplay_order.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/media_session_setup.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/widgets/playback_bars.h"

#include "core/date_time.h"
#include "tests/support/fake_clock.h"
#include "tests/support/event_wait.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/signed_in_scope.h"
#include "velm_chat/providers/audio_playback_provider.h"
#include "velm_chat/services/media/media_session_bridge.h"
#include "velm_chat/services/media/microphone_busy.h"
#include "velm_chat/services/media/voice_message_manager.h"
#include "velm_chat/services/transfer/media_path_resolver.h"

#include <QDir>
#include <QFile>
#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;
namespace vr = velm::app::voice_bubble_rules;
namespace dr = velm::app::document_bubble_rules;

namespace {
const QString kVoiceId = "0a1b2c3d-0000-4000-9000-0000000000b1";

chat::Message row(const QString& type, const QString& id = kVoiceId) {
    chat::Message m;
    m.id = id;
    m.conversationId = "00000000-0000-4000-9000-0000000000ff";
    m.senderId = "me";
    m.type = type;
    m.status = "sent";
    m.reactions = "{}";
    m.createdAt = core::DateTime::local(2025, 3, 7, 9, 5, 4);
    return m;
}

QList<double> rounded(const QList<double>& v, int places = 3) {
    QList<double> out;
    const double f = std::pow(10, places);
    for (double x : v) out << std::round(x * f) / f;
    return out;
}

// The sends a bubble's taps reach, counted.
class CountingHooks final : public MediaTransferHooks {
public:
    CountingHooks() { MediaTransferHooks::install(this); }
    ~CountingHooks() override { MediaTransferHooks::install(nullptr); }
    void clearCancelledFlag(QString id) override { calls << "clear:" + id; }
    QCoro::Task<bool> retryInsertOnly(QString id) override {
        calls << "insertOnly:" + id;
        co_await core::sleep(100);
        co_return false;
    }
    void resetUploadStatus(QString id) override { calls << "reset:" + id; }
    QCoro::Task<bool> sendMedia(MediaSendRequest r) override {
        const QString kind = r.kind == MediaSendRequest::Kind::voice ? "voice" : r.kind == MediaSendRequest::Kind::document ? "document" : "other";
        calls << "send:" + kind + ":" + r.messageId + ":" + r.fileName;
        co_await core::sleep(100);
        co_return true;
    }
    QStringList calls;
};

// A voice row's samples are read once per message while its stored text stays; past 50
// messages the 10 read first are read again.
TEST(VoiceWaveformCache, ReadsEachMessageOnceAndForgetsTheOldestTenPastFifty) {
    const auto id = [](int n) { return QStringLiteral("waveform-cache-") + QString::number(n); };
    const QString text = QStringLiteral("0.2,0.4");
    const int start = vr::waveformParseCount();
    EXPECT_EQ(vr::cachedWaveform(id(0), text), (QList<double>{0.2, 0.4}));
    EXPECT_EQ(vr::cachedWaveform(id(0), text), (QList<double>{0.2, 0.4}));
    EXPECT_EQ(vr::waveformParseCount(), start + 1);
    EXPECT_EQ(vr::cachedWaveform(id(0), QStringLiteral("[0.9]")), (QList<double>{0.9})) << "a changed text is read";
    EXPECT_EQ(vr::waveformParseCount(), start + 2);

    for (int i = 1; i <= 60; ++i) vr::cachedWaveform(id(i), text);
    const int filled = vr::waveformParseCount();
    vr::cachedWaveform(id(60), text);
    EXPECT_EQ(vr::waveformParseCount(), filled) << "a recent message is kept";
    vr::cachedWaveform(id(1), text);
    EXPECT_EQ(vr::waveformParseCount(), filled + 1) << "an old one was evicted";
}

}  // namespace

TEST(VoiceWaveform, GeometryJustifiesTheBarsAndCountsPlayedOnes) {
    struct Case { int n; double w; double bar; double gap; double first; double last; };
    for (const Case& c : {Case{40, 160, 2.689, 1.345, 1.345, 158.655}, Case{200, 250, 1.5, -0.251, 0.75, 249.25},
                          Case{20, 400, 3.0, 17.895, 1.5, 398.5}}) {
        const auto g = vr::waveformGeometry(c.n, c.w, 32);
        ASSERT_TRUE(g);
        EXPECT_NEAR(g->barWidth, c.bar, 0.001) << c.n;
        EXPECT_NEAR(g->gap, c.gap, 0.001) << c.n;
        EXPECT_NEAR(g->centre(0), c.first, 0.001) << c.n;
        EXPECT_NEAR(g->centre(c.n - 1), c.last, 0.001) << c.n;
    }
    EXPECT_NEAR(vr::waveformGeometry(1, 300, 32)->centre(0), 1.5, 1e-9);
    EXPECT_FALSE(vr::waveformGeometry(0, 160, 32));
    EXPECT_FALSE(vr::waveformGeometry(10, 0, 32));
    EXPECT_EQ(vr::activeBarCount(40, 0), 0);
    EXPECT_EQ(vr::activeBarCount(40, 0.01), 1);
    EXPECT_EQ(vr::activeBarCount(40, 0.5), 20);
    EXPECT_EQ(vr::activeBarCount(40, 0.51), 21);
    EXPECT_EQ(vr::activeBarCount(40, 1), 40);
    EXPECT_EQ(vr::positionToSeek(40, 160), 0.25);
    EXPECT_EQ(vr::positionToSeek(-10, 160), 0);
    EXPECT_EQ(vr::positionToSeek(400, 160), 1);
}

TEST(VoiceBubbleRules, BarsResampleNormaliseAndFallBackToTheDefaultShape) {
    EXPECT_EQ(vr::barCountFor(149), 60);
    EXPECT_EQ(vr::barCountFor(30), 20);
    EXPECT_EQ(vr::barCountFor(100), 40);

    QList<double> alternating;
    for (int i = 0; i < 50; ++i) alternating << (i % 2 ? 0.7 : 0.3);
    EXPECT_EQ(rounded(vr::prepareBars(alternating, 40)).mid(0, 8),
              (QList<double>{0.514, 1.0, 0.514, 0.757, 1.0, 0.514, 1.0, 0.757}));

    const QList<double> shape = vr::prepareBars({}, 20);
    EXPECT_NEAR(shape[11], 1.0, 1e-9);
    EXPECT_NEAR(shape[0], 0.3 / 0.96 * 0.85 + 0.15, 1e-9);
    EXPECT_NEAR(shape[4], 0.4 / 0.96 * 0.85 + 0.15, 1e-9);  // t = 0.2 keeps the base 0.3
    EXPECT_EQ(vr::prepareBars({0, 0, 0}, 20), QList<double>(20, 0.5));
    EXPECT_EQ(vr::prepareBars({0.2, 0.4}, 4).size(), 4);

    EXPECT_EQ(vr::parseWaveform(QString("[0.1,0.5,1]")), (QList<double>{0.1, 0.5, 1}));
    // Missing or unreadable: the 50 samples alternating 0.3 and 0.7, never a drawn guess.
    EXPECT_EQ(vr::parseWaveform(QString("{\"a\":1}")), alternating);
    EXPECT_EQ(vr::parseWaveform(QString("[0.1,\"x\"]")), alternating);
    EXPECT_EQ(vr::parseWaveform(std::nullopt), alternating);
    EXPECT_EQ(vr::parseWaveform(QString()), alternating);
    // The comma form: with or without spaces it reads as the JSON list does; an empty piece spoils it.
    for (const char* text : {"0.1,0.5,1", "0.1, 0.5, 1"})
        EXPECT_EQ(vr::parseWaveform(QString(text)), (QList<double>{0.1, 0.5, 1})) << text;
    for (const char* text : {"0.1,,0.5", "0.1,x", "nan,1"})
        EXPECT_EQ(vr::parseWaveform(QString(text)), alternating) << text;

    EXPECT_EQ(vr::formatMsAsMinSec(65400), "1:05");
    EXPECT_EQ(vr::formatMsAsMinSec(0), "0:00");
    EXPECT_EQ(vr::formatMsAsMinSec(36000000), "600:00");
    EXPECT_EQ(vr::formatMsAsMinSec(-5), "0:00");
}

TEST(VoiceBubbleRules, ButtonsAndSendingStatesFollowTheRow) {
    using B = vr::VoiceButton;
    EXPECT_TRUE(vr::isSendingState(true, "temp_1", "sent", std::nullopt));
    EXPECT_FALSE(vr::isSendingState(true, "temp_1", "sent", QString("failed")));
    EXPECT_TRUE(vr::isSendingState(true, "m", "sent", QString("uploading")));
    EXPECT_TRUE(vr::isSendingState(false, "m", "sending", std::nullopt));
    EXPECT_FALSE(vr::isSendingState(true, "m", "read", QString("completed")));
    struct Case { bool me; std::optional<QString> up; std::optional<QString> down; QString path; B button; };
    for (const Case& c : {Case{true, QString("cancelled"), {}, "/a.m4a", B::resend}, Case{true, QString("completed"), {}, "/a.m4a", B::playPause},
                          Case{true, QString("paused"), {}, "/a.m4a", B::play}, Case{true, {}, QString("failed"), "/a.m4a", B::playPause},
                          Case{false, {}, {}, "https://x/v.m4a", B::download}, Case{false, {}, {}, "/a.m4a", B::playPause},
                          Case{false, {}, QString("downloading"), "/a", B::downloadRing}, Case{false, {}, QString("pending"), "/a", B::download},
                          Case{false, {}, QString("cancelled"), "/a", B::retryDownload}, Case{false, {}, QString("paused"), "/a", B::play}})
        EXPECT_EQ(vr::voiceButton(c.me, c.up, c.down, c.path), c.button) << c.up.value_or("-").toStdString() << c.down.value_or("-").toStdString();
    // A heard-to-the-end note shows no played bars unless it was scrubbed while idle.
    EXPECT_EQ(vr::displayProgress(false, 0, 65400, 65400, true, false), 0);
    EXPECT_EQ(vr::displayProgress(false, 0, 32700, 65400, false, false), 0.5);
    EXPECT_EQ(vr::displayProgress(false, 0, 15000, 60000, true, true), 0.25);
    EXPECT_EQ(vr::displayProgress(true, 0.3, 32700, 65400, true, false), 0.3);
    EXPECT_EQ(vr::displayProgress(false, 0, 500, std::nullopt, false, false), 0);
}

TEST(DocumentBubbleRules, NamesTypesSizesAndStatusTexts) {
    EXPECT_EQ(dr::displayFilename(std::nullopt, ""), "Document");
    EXPECT_EQ(dr::displayFilename(QString(""), "/x/cached_documents/doc_1_a.pdf"), "doc_1_a.pdf");
    EXPECT_EQ(dr::fileTypeIcon("Document", std::nullopt), "insert_drive_file");
    EXPECT_EQ(dr::fileTypeText("Document", std::nullopt), "Document");
    EXPECT_EQ(dr::fileTypeIcon("x.jpeg", std::nullopt), "image");
    EXPECT_FALSE(dr::fileTypeColor("x.jpeg", std::nullopt));
    EXPECT_EQ(dr::fileTypeText("x.jpeg", std::nullopt), "Document");
    EXPECT_EQ(dr::fileTypeIcon("photo.jpg.zip", std::nullopt), "archive");
    EXPECT_EQ(dr::fileTypeColor("photo.jpg.zip", std::nullopt), QColor(0x9C, 0x27, 0xB0));
    EXPECT_EQ(dr::fileTypeText("photo.jpg.zip", std::nullopt), "Image");
    EXPECT_TRUE(dr::isPlayableAudio(std::nullopt, "talk.M4A"));
    EXPECT_TRUE(dr::isPlayableAudio(QString("Audio/ogg"), "x.bin"));
    EXPECT_FALSE(dr::isPlayableAudio(QString("application/pdf"), "x.pdf"));

    struct Size { qint64 n; const char* text; };
    for (const Size& s : {Size{1023, "1023 B"}, Size{1024, "1.0 KB"}, Size{10239, "10.0 KB"}, Size{10240, "10 KB"},
                          Size{1048575, "1024 KB"}, Size{1048576, "1.0 MB"}, Size{10485760, "10 MB"}, Size{1073741824, "1.0 GB"}})
        EXPECT_EQ(dr::formatDocumentBytes(s.n), s.text);

    EXPECT_EQ(dr::downloadStatusText(QString("downloading"), std::nullopt, "x"), "Downloading 0%...");
    EXPECT_EQ(dr::downloadStatusText(QString("failed"), 0.5, "Download failed"), "Download failed");
    EXPECT_EQ(dr::uploadStatusText(QString("uploading"), "sending", 0.426), "Uploading 43%...");
    EXPECT_EQ(dr::uploadStatusText(std::nullopt, "sending", 0.5), "Sending 50%...");
    EXPECT_TRUE(dr::isSendingState("temp_9", "sent", std::nullopt));
    EXPECT_FALSE(dr::isSendingState("m", "sending", QString("cancelled")));
    EXPECT_EQ(dr::tileOverlay(true, false, QString("cancelled"), std::nullopt), dr::TileOverlay::resend);
    EXPECT_EQ(dr::tileOverlay(false, false, std::nullopt, QString("pending")), dr::TileOverlay::downloadButton);
}

// The sender names the file; the saved copy's name is only its safe last step.
TEST(DocumentBubbleRules, TheSaveNameIsASafeBaseName) {
    struct Case { QString sent; QString saved; };
    for (const Case& c : {Case{"report.pdf", "report.pdf"}, Case{"../../.bashrc", "bashrc"}, Case{"/etc/passwd", "passwd"},
                          Case{"C:\\Users\\x\\evil.exe", "evil.exe"}, Case{"..", "Document"}, Case{".", "Document"},
                          Case{"...", "Document"}, Case{"a\x01\x1f" "b.txt", "ab.txt"}, Case{"", "Document"},
                          Case{"dir/", "Document"}, Case{"...hidden.txt", "Document"}, Case{"..hidden", "Document"}})
        EXPECT_EQ(dr::safeSaveName(c.sent), c.saved) << c.sent.toStdString();
}

class DocumentBubbleTest : public ::testing::Test {
protected:
    DocumentBubbleTest() {
        core::Clock::install(&clock);
        test::runTask(chat::MediaPathResolver::initialize());
    }
    ~DocumentBubbleTest() override { core::Clock::install(nullptr); }
    // The media folder of the account signed in.
    QString support() const { return dirs.folders()->applicationSupport() + "/accounts/" + test::kOwnerA; }
    QString downloads() const { return dirs.folders()->downloads() + "/velm"; }
    MediaItemInputs document(const QString& sentName, const QString& file = "cached_documents/doc_1.bin") {
        QDir().mkpath(support() + "/cached_documents");
        QFile f(support() + "/" + file);
        f.open(QIODevice::WriteOnly);
        f.write("%PDF-1.4");
        MediaItemInputs in;
        in.message = row("document");
        in.message.originalFilename = sentName;
        in.message.mediaPath = file;
        in.message.mediaMimeType = QString("application/pdf");
        in.snackBars = &snackBars;
        return in;
    }
    // A save to its end: the copy runs on a worker.
    static QString save(DocumentBubbleViewModel& vm) { return test::runTask(DocumentBubbleViewModel::saveCopy(&vm)); }
    test::TempDir dirs;
    test::SignedInScope signedIn;
    test::FakeClock clock;
    SnackBarHost snackBars;
};

TEST_F(DocumentBubbleTest, SavingKeepsTheCopyInsideDownloadsAndNeverReplacesAFile) {
    for (const QString& hostile : {QString("../../../outside.pdf"), QString("/tmp/abs.pdf"), QString(".profile"),
                                   QString("..")}) {
        DocumentBubbleViewModel vm(document(hostile));
        const QString saved = save(vm);
        ASSERT_FALSE(saved.isEmpty()) << hostile.toStdString();
        EXPECT_EQ(QFileInfo(saved).absolutePath(), QFileInfo(downloads()).absoluteFilePath()) << hostile.toStdString();
        EXPECT_FALSE(QFileInfo(saved).fileName().startsWith('.')) << saved.toStdString();
    }
    EXPECT_FALSE(QFile::exists(dirs.folders()->downloads() + "/outside.pdf"));
    EXPECT_TRUE(QFile::exists(downloads() + "/Document"));

    DocumentBubbleViewModel vm(document("report.pdf"));
    QStringList names;
    for (int i = 0; i < 3; ++i) names << QFileInfo(save(vm)).fileName();
    EXPECT_EQ(names, (QStringList{"report.pdf", "report_2.pdf", "report_3.pdf"}));
    EXPECT_EQ(snackBars.shown().last(), "Document saved to Downloads/velm/report_3.pdf");
    EXPECT_EQ(snackBars.tone(), SnackTone::Success);
    EXPECT_EQ(QFileInfo(downloads() + "/report.pdf").lastModified(), row("document").createdAt.toQDateTime());

    MediaItemInputs remote = document("a.pdf");
    remote.message.mediaPath = "https://host/storage/a.pdf";
    DocumentBubbleViewModel uncached(remote);
    EXPECT_TRUE(save(uncached).isEmpty());
    EXPECT_EQ(snackBars.shown().last(), "Failed to save document: Exception: Could not access document cache");
    remote.message.mediaPath.reset();
    DocumentBubbleViewModel pathless(remote);
    EXPECT_TRUE(save(pathless).isEmpty());
    EXPECT_EQ(snackBars.shown().last(), "Failed to save document: Exception: No document path available");
    EXPECT_EQ(snackBars.tone(), SnackTone::Error);
}

// The "Document saved" bar with its "Show in folder" closes 4 s after the save that showed
// it; the timer of an earlier save does not cut a later one short.
TEST_F(DocumentBubbleTest, TheSavedBarClosesFourSecondsAfterItsOwnSave) {
    DocumentBubbleViewModel vm(document("report.pdf"));
    ASSERT_FALSE(save(vm).isEmpty());
    EXPECT_EQ(snackBars.actionLabel(), "Show in folder");
    clock.advance(3000);
    ASSERT_FALSE(save(vm).isEmpty());
    clock.advance(2000);
    EXPECT_TRUE(snackBars.visible()) << "the first save's timer closed the second save's bar";
    clock.advance(1999);
    EXPECT_TRUE(snackBars.visible());
    clock.advance(1);
    EXPECT_FALSE(snackBars.visible()) << "the bar outstayed its 4 s";
}

TEST_F(DocumentBubbleTest, OpensOnlyOnRequestAndOnlyTheLocalFile) {
    QList<QUrl> opened;
    MediaItemInputs in = document("report.pdf");
    in.openFile = [&opened](const QUrl& url) {
        opened << url;
        return true;
    };
    DocumentBubbleViewModel vm(in);
    EXPECT_TRUE(opened.isEmpty());
    vm.open();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].toLocalFile(), support() + "/cached_documents/doc_1.bin");
    in.openFile = [](const QUrl&) { return false; };
    DocumentBubbleViewModel(in).open();
    EXPECT_TRUE(snackBars.shown().last().startsWith("This document type cannot be opened directly"));
}

// A document the desktop cannot open asks "Open Document"; "Save" copies it behind the
// progress dialog, "Cancel" or a dismissal saves nothing.
TEST_F(DocumentBubbleTest, ADocumentTheDesktopCannotOpenIsOfferedForSaving) {
    Navigator nav;
    DialogService dialogs{nav};
    struct Case {
        std::optional<QString> answer;
        bool saved;
    };
    for (const Case& c : {Case{QString("Cancel"), false}, Case{std::nullopt, false}, Case{QString("Save"), true}}) {
        dialogs.setScript([&c](const DialogRequest&) { return c.answer; });
        MediaItemInputs in = document("report.pdf");
        in.openFile = [](const QUrl&) { return false; };
        in.dialogs = &dialogs;
        DocumentBubbleViewModel vm(in);
        const size_t before = dialogs.asked().size();
        vm.open();
        QCoreApplication::processEvents();
        ASSERT_GT(dialogs.asked().size(), before);
        const DialogRequest& asked = dialogs.asked()[before];
        EXPECT_EQ(asked.title, "Open Document");
        EXPECT_EQ(asked.message,
                  "This document type cannot be opened directly. Would you like to save it to your Downloads folder?");
        EXPECT_EQ(asked.actions, (QStringList{"Cancel", "Save"}));
        // The copy runs on a worker behind its progress dialog.
        EXPECT_TRUE(test::waitUntil([&] { return dialogs.currentHandle() == 0; }));
        EXPECT_EQ(QFile::exists(downloads() + "/report.pdf"), c.saved) << c.answer.value_or("dismissed").toStdString();
        if (c.saved) {
            ASSERT_EQ(dialogs.asked().size(), before + 2);
            EXPECT_EQ(dialogs.asked().back().kind, "progress");
        }
        EXPECT_EQ(dialogs.currentHandle(), 0) << "no dialog is left open";
    }
}

// Share hands the file itself to the clipboard; Forward is offered only with the host's sheet.
TEST_F(DocumentBubbleTest, ShareAndForwardActOnTheLocalFile) {
    MediaItemInputs in = document("mine.pdf");
    const QString local = support() + "/cached_documents/doc_1.bin";
    EXPECT_FALSE(DocumentBubbleViewModel(in).canForward());
    int forwarded = 0;
    in.forwardMessage = [&forwarded]() { ++forwarded; };
    DocumentBubbleViewModel vm(in);
    EXPECT_TRUE(vm.canForward());
    vm.forward();
    EXPECT_EQ(forwarded, 1);
    ASSERT_NE(QGuiApplication::clipboard(), nullptr);
    EXPECT_TRUE(vm.share());
    const QMimeData* shared = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->urls(), QList<QUrl>{QUrl::fromLocalFile(local)});
    QFile::remove(local);
    EXPECT_FALSE(vm.share());
    EXPECT_EQ(snackBars.shown().last(), "File not found");
    EXPECT_EQ(snackBars.tone(), SnackTone::Error);
}

TEST_F(DocumentBubbleTest, VoiceAndDocumentResendsHoldOneGuardPerMessage) {
    CountingHooks hooks;
    MediaItemInputs doc = document("report.pdf");
    doc.message.status = "failed";
    doc.message.uploadStatus = QString("failed");
    doc.isMe = true;
    DocumentBubbleViewModel docBubble(doc);
    docBubble.retryUpload();
    docBubble.retryUpload();
    docBubble.resend();
    clock.advance(500);
    EXPECT_EQ(hooks.calls, (QStringList{"clear:" + kVoiceId, "insertOnly:" + kVoiceId, "reset:" + kVoiceId,
                                        "send:document:" + kVoiceId + ":report.pdf"}))
        << hooks.calls.join(", ").toStdString();

    hooks.calls.clear();
    MediaItemInputs voice = document("", "voice_messages/v.m4a");
    voice.message.type = "voice";
    voice.message.status = "failed";
    voice.message.uploadStatus = QString("cancelled");
    voice.message.mediaDuration = 4000;
    voice.isMe = true;
    VoiceBubbleViewModel voiceBubble(voice);
    EXPECT_EQ(voiceBubble.button(), "resend");
    voiceBubble.retryUpload();
    voiceBubble.resend();
    voiceBubble.retryUpload();
    clock.advance(500);
    EXPECT_EQ(hooks.calls, (QStringList{"clear:" + kVoiceId, "insertOnly:" + kVoiceId, "reset:" + kVoiceId,
                                        "send:voice:" + kVoiceId + ":"}))
        << hooks.calls.join(", ").toStdString();
}

// The bubble of the next note starts it when the player announces it, unless a recording
// holds the microphone: the note would play into the recording.
TEST_F(DocumentBubbleTest, AutoPlayStartsTheNextNoteOnlyWhileTheMicrophoneIsFree) {
    MediaItemInputs in = document("", "voice_messages/v.m4a");
    in.message.type = "voice";
    VoiceBubbleViewModel bubble(in);
    chat::AudioPlayback& playback = chat::AudioPlayback::instance();
    const auto announce = [this] {
        chat::VoiceMessageState next{"finished", chat::VoiceMessageStateType::autoPlayNext, {}, {}, {}, kVoiceId};
        Q_EMIT chat::VoiceMessageManager::instance().stateChanged(next);
        clock.advance(20);
    };

    chat::voiceRecordingActiveNotifier().setRecording(true);
    announce();
    EXPECT_EQ(playback.state().status, chat::AudioPlaybackStatus::autoPlayNext);
    clock.advance(200);
    EXPECT_NE(playback.state().messageId, kVoiceId) << "nothing plays while recording";
    EXPECT_EQ(playback.state().status, chat::AudioPlaybackStatus::idle);

    chat::voiceRecordingActiveNotifier().setRecording(false);
    announce();
    clock.advance(20);
    EXPECT_EQ(playback.state().messageId, kVoiceId) << "the next note was asked to play";

    Q_EMIT chat::VoiceMessageManager::instance().stateChanged({kVoiceId, chat::VoiceMessageStateType::stopped, {}, {}, {}, {}});
    clock.advance(200);
}

// A call pauses a playing note through the media session and resumes it afterwards: the
// voice bar and the note's state follow both, so the bar does not offer "play" while the
// note plays on.
TEST_F(DocumentBubbleTest, ANotePausedAndResumedThroughTheMediaSessionShowsSoOnTheBar) {
    chat::AudioPlayback& playback = chat::AudioPlayback::instance();
    PlaybackBars& bars = PlaybackBars::instance();
    Q_EMIT chat::VoiceMessageManager::instance().stateChanged(
        {kVoiceId, chat::VoiceMessageStateType::playing, 8000, 25000, {}, {}});
    clock.advance(20);
    ASSERT_TRUE(bars.voicePlaying());

    chat::MediaPlaybackSource& source = voiceMediaSource();
    test::runTask(source.pause());
    clock.advance(20);
    EXPECT_EQ(playback.state().status, chat::AudioPlaybackStatus::paused);
    EXPECT_FALSE(bars.voicePlaying());

    test::runTask(source.resume());
    Q_EMIT chat::VoiceMessageManager::instance().stateChanged(
        {kVoiceId, chat::VoiceMessageStateType::playing, 9000, 25000, {}, {}});
    clock.advance(20);
    EXPECT_EQ(playback.state().status, chat::AudioPlaybackStatus::playing);
    EXPECT_TRUE(bars.voicePlaying());
    EXPECT_EQ(playback.state().positionMs, 9000);

    Q_EMIT chat::VoiceMessageManager::instance().stateChanged({kVoiceId, chat::VoiceMessageStateType::stopped, {}, {}, {}, {}});
    clock.advance(200);
}

// The player's error for this note is told once per error, on the error colour.
TEST_F(DocumentBubbleTest, APlaybackErrorOfTheNoteIsToldOnceInTheErrorColour) {
    MediaItemInputs in = document("", "voice_messages/v.m4a");
    in.message.type = "voice";
    VoiceBubbleViewModel bubble(in);
    const auto fail = [this](const char* why) {
        Q_EMIT chat::VoiceMessageManager::instance().stateChanged(
            {kVoiceId, chat::VoiceMessageStateType::error, {}, {}, QString::fromLatin1(why), {}});
        clock.advance(20);
    };
    fail("Decryption error: bad tag");
    fail("Decryption error: bad tag");
    ASSERT_EQ(snackBars.shown().count("Failed to play voice message"), 1) << "one error state is told once";
    EXPECT_EQ(snackBars.tone(), SnackTone::Error);
    Q_EMIT chat::VoiceMessageManager::instance().stateChanged({kVoiceId, chat::VoiceMessageStateType::stopped, {}, {}, {}, {}});
    clock.advance(200);
}

TEST(VoiceAutoPlayOrder, TheNextNewerLoadedVoiceNoteThatIsReadyPlaysNext) {
    auto msg = [](int seq, const QString& type, const QString& path = "/v/a.m4a", std::optional<QString> download = {}) {
        chat::Message m = row(type, QString("m%1").arg(seq));
        m.sequenceNumber = seq;
        if (!path.isEmpty()) m.mediaPath = path;
        m.downloadStatus = download;
        return m;
    };
    const std::vector<chat::Message> two{msg(2, "voice"), msg(1, "voice")};
    EXPECT_EQ(nextVoiceMessage(two, false, "m1"), "m2");
    EXPECT_EQ(nextVoiceMessage(two, false, "m2"), std::nullopt);
    EXPECT_EQ(nextVoiceMessage(two, true, "m1"), std::nullopt);
    EXPECT_EQ(nextVoiceMessage(two, false, "m9"), std::nullopt);
    EXPECT_EQ(nextVoiceMessage({msg(1, "voice"), msg(2, "text", ""), msg(3, "voice")}, false, "m1"), std::nullopt);
    for (const chat::Message& blocked : {msg(2, "voice", "https://h/v.m4a"), msg(2, "voice", "/v/a.enc"),
                                         msg(2, "voice", "/v/a.m4a", QString("pending")), msg(2, "voice", "/v/a.m4a", QString("downloading")),
                                         msg(2, "voice", ""), msg(2, "audio")})
        EXPECT_EQ(nextVoiceMessage({msg(1, "voice"), blocked}, false, "m1"), std::nullopt) << blocked.mediaPath.value_or("-").toStdString();
}

TEST(PlaybackBarsLabels, SpeedsAndTimes) {
    EXPECT_EQ(PlaybackBars::speedLabel(1.0), QString("1.0") + QChar(0x00D7));
    EXPECT_EQ(PlaybackBars::speedLabel(0.5), QString("0.5") + QChar(0x00D7));
    EXPECT_EQ(PlaybackBars::speedLabel(1.25), QString("1.25") + QChar(0x00D7));
    EXPECT_EQ(PlaybackBars::instance().formatTime(185 * 60 * 1000), "185:00");
    EXPECT_EQ(PlaybackBars::instance().formatTime(75000), "1:15");
}
