#include "velm_rodavuz/utils/chat_media_save_helper.h"

#include "velm_rodavuz/utils/media_batch_save.h"

#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/saved_media_location.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include "core/date_time.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

using namespace velm;
using namespace velm::app;

namespace {
QString writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct SaveFixture : ::testing::Test {
    test::TempDir dirs;
    test::FakeClock clock;
    Navigator nav;
    DialogService dialogs{nav};
    SnackBarHost snacks;
    ChatMediaSaveHelper::Ui ui{&dialogs, &snacks};
    QString folder() const { return dirs.folders()->downloads() + "/velm"; }
    // A save to its end: the copy runs on a worker, the answer comes on a later turn.
    template <typename Make>
    bool save(Make make) {
        return test::runTask(make(), &clock);
    }
    void SetUp() override { core::Clock::install(&clock); }
    void TearDown() override { core::Clock::install(nullptr); }
};
}  // namespace

// Saving one message twice keeps both copies, named from the message's time; a PNG keeps
// its bytes under ".jpg".
TEST_F(SaveFixture, ImagesAndVideosNeverReplaceAnEarlierCopy) {
    const QString png = writeFile(dirs.file("media/a.png"), "\x89PNG\r\n\x1A\npixels");
    const core::DateTime sent = core::DateTime::local(2024, 3, 7, 9, 5, 2);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(save([&] { return ChatMediaSaveHelper::saveImage(ui, png, sent); }));
    for (const char* name : {"velm_image_2024-03-07_09-05-02.jpg", "velm_image_2024-03-07_09-05-02_1.jpg",
                             "velm_image_2024-03-07_09-05-02_2.jpg"})
        EXPECT_EQ(readAll(folder() + "/" + name), readAll(png)) << name;
    EXPECT_EQ(snacks.text(), "Image saved to Downloads/velm");
    EXPECT_EQ(snacks.actionLabel(), "Show in folder");
    EXPECT_EQ(dialogs.currentHandle(), 0) << "the progress dialog is closed";

    const QString clip = writeFile(dirs.file("media/clip.mp4"), "video bytes");
    ASSERT_TRUE(save([&] { return ChatMediaSaveHelper::saveVideo(ui, clip, sent); }));
    ASSERT_TRUE(save([&] { return ChatMediaSaveHelper::saveVideo(ui, clip, sent); }));
    EXPECT_TRUE(QFileInfo::exists(folder() + "/clip.mp4"));
    EXPECT_TRUE(QFileInfo::exists(folder() + "/clip_1.mp4"));
    EXPECT_EQ(snacks.text(), "Video saved to Downloads/velm");
}

TEST_F(SaveFixture, DocumentsAreNamedFromTheirSentNameInsideTheFolder) {
    const QString source = writeFile(dirs.file("media/doc.bin"), "%PDF");
    struct Case {
        const char* given;
        const char* saved;
    };
    for (const Case& c : {Case{"report.pdf", "report.pdf"}, Case{"report.pdf", "report_1.pdf"},
                          Case{"report.pdf", "report_1_2.pdf"}, Case{"   ", "document"}, Case{"..", "document_1"},
                          Case{"notes", "notes"}, Case{"notes", "notes_1"}, Case{"../../etc/evil.sh", "evil.sh"},
                          Case{"C:\\Users\\x\\cv.doc", "cv.doc"}}) {
        ASSERT_TRUE(save([&] { return ChatMediaSaveHelper::saveDocument(ui, source, c.given); })) << c.given;
        EXPECT_TRUE(QFileInfo(folder() + "/" + c.saved).isFile()) << c.given << " -> " << c.saved;
    }
    EXPECT_EQ(snacks.text(), "Document saved to Downloads/velm/cv.doc");
    EXPECT_FALSE(QFileInfo::exists(dirs.file("etc/evil.sh")));
}

TEST_F(SaveFixture, AMissingSourceFailsWithItsKindsNotice) {
    const QString gone = dirs.file("media/gone");
    EXPECT_FALSE(save([&] { return ChatMediaSaveHelper::saveImage(ui, gone, core::DateTime::now()); }));
    EXPECT_EQ(snacks.text(), "Failed to save image");
    EXPECT_FALSE(save([&] { return ChatMediaSaveHelper::saveVideo(ui, gone, core::DateTime::now()); }));
    EXPECT_EQ(snacks.text(), "Failed to save video: Video file not found");
    EXPECT_FALSE(save([&] { return ChatMediaSaveHelper::saveDocument(ui, gone, "a.pdf"); }));
    EXPECT_EQ(snacks.text(), "Failed to save document: Source file not found");
    EXPECT_EQ(snacks.tone(), SnackTone::Error);
    EXPECT_EQ(dialogs.currentHandle(), 0);

    // Quiet saves (the bulk save's) report only by their answer.
    snacks.hide();
    const QStringList before = snacks.shown();
    EXPECT_FALSE(save([&] { return ChatMediaSaveHelper::saveImage(ui, gone, core::DateTime::now(),
                      ChatMediaSaveHelper::Options{false, false}); }));
    EXPECT_EQ(snacks.shown(), before);
}

// "Show in folder" hands the desktop the folder, never a saved file: a received document
// may be a program, and opening it would run it.
TEST_F(SaveFixture, ShowInFolderOpensTheFolderAndNeverTheFile) {
    const QString source = writeFile(dirs.file("media/setup.bin"), "MZ");
    ASSERT_TRUE(save([&] { return ChatMediaSaveHelper::saveDocument(ui, source, "setup.exe"); }));
    const QString saved = folder() + "/setup.exe";
    ASSERT_TRUE(QFileInfo(saved).isFile());

    for (bool folderOpens : {true, false}) {
        std::vector<QUrl> asked;
        SavedMediaLocation::openDesktopVelmFolder(saved, [&](const QUrl& url) {
            asked.push_back(url);
            return folderOpens;
        });
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front(), QUrl::fromLocalFile(folder()));
        for (const QUrl& url : asked) {
            EXPECT_NE(url, QUrl::fromLocalFile(saved)) << "folder opens: " << folderOpens;
            EXPECT_TRUE(QFileInfo(url.toLocalFile()).isDir()) << url.toString().toStdString();
        }
    }
}

// A copy is written under a ".part" name and takes its own name only once complete: a
// program stopped in the middle leaves no partial file under a saved file's name, and a
// stopped copy (the user's cancel) leaves nothing at all.
TEST_F(SaveFixture, ACopyTakesItsNameOnlyWhenCompleteAndACancelLeavesNothing) {
    const QString source = writeFile(dirs.file("in/clip.mp4"), QByteArray(3 * (1 << 20) + 17, 'v'));
    const QString done = folder() + "/clip.mp4";
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled after the first part" : "complete");
        QDir(folder()).removeRecursively();
        std::vector<qint64> told;
        bool finalNameSeen = false, partSeen = false;
        const SavedMediaLocation::CopyProgress progress = [&](qint64 copied, qint64 total) {
            EXPECT_EQ(total, QFileInfo(source).size());
            told.push_back(copied);
            finalNameSeen = finalNameSeen || QFileInfo::exists(done);
            partSeen = partSeen || QFileInfo::exists(done + ".part");
            return !cancel;
        };
        const ChatMediaSaveHelper::SaveItem item{ChatMediaSaveHelper::SaveItem::Kind::video, source, {}, {}};
        if (cancel) {
            EXPECT_THROW(ChatMediaSaveHelper::copyItem(item, progress), SavedMediaLocation::SaveCancelled);
            EXPECT_EQ(told.size(), 1u);
            EXPECT_TRUE(QDir(folder()).entryList(QDir::Files).isEmpty()) << "the partial file is removed";
        } else {
            EXPECT_EQ(ChatMediaSaveHelper::copyItem(item, progress), done);
            EXPECT_EQ(told.back(), QFileInfo(source).size());
            EXPECT_EQ(readAll(done), readAll(source));
            EXPECT_EQ(QDir(folder()).entryList(QDir::Files), QStringList{"clip.mp4"});
        }
        EXPECT_TRUE(partSeen);
        EXPECT_FALSE(finalNameSeen) << "no file under the saved name before the copy is complete";
    }
}

// A program stopped during a copy leaves its ".part" file listed in the ledger: the next save
// removes it, so it neither stays in the downloads folder nor moves that save to another
// name; a ".part" file the ledger does not list (another program's) stays.
TEST_F(SaveFixture, APartLeftByAStoppedProgramGoesAtTheNextSaveAndAnotherProgramsStays) {
    const QString source = writeFile(dirs.file("in/clip.mp4"), QByteArray(3 * (1 << 20) + 17, 'v'));
    const QString done = folder() + "/clip.mp4";
    const QString stale = writeFile(done + ".part", "half a copy");
    const QString foreign = writeFile(folder() + "/film.mp4.part", "a browser's download");
    writeFile(SavedMediaLocation::unfinishedCopiesLedger(), (stale + "\n").toUtf8());
    bool listedWhileCopying = false;
    const SavedMediaLocation::CopyProgress progress = [&](qint64, qint64) {
        listedWhileCopying = listedWhileCopying || readAll(SavedMediaLocation::unfinishedCopiesLedger()).contains(
                                                       (done + ".part").toUtf8());
        return true;
    };
    const ChatMediaSaveHelper::SaveItem item{ChatMediaSaveHelper::SaveItem::Kind::video, source, {}, {}};
    EXPECT_EQ(ChatMediaSaveHelper::copyItem(item, progress), done) << "the stale part moved the save to another name";
    EXPECT_TRUE(listedWhileCopying);
    EXPECT_EQ(readAll(done), readAll(source));
    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_EQ(readAll(foreign), "a browser's download");
    EXPECT_FALSE(readAll(SavedMediaLocation::unfinishedCopiesLedger()).contains(".part")) << "a finished copy stays listed";
}

// One item's save runs on a worker: its "Saving…" dialog is up and counts the percentage while
// the copy goes on, and its "Cancel" stops the copy, which then answers no file.
TEST_F(SaveFixture, ASingleSaveRunsBehindItsCancellableDialog) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "complete");
        std::atomic<bool> cancelSeen{false};
        std::atomic<int> step{0};
        // Parts are told until the test lets it end or the step answers false.
        std::atomic<bool> finish{false};
        const ChatMediaSaveHelper::Copy copy = [&](const SavedMediaLocation::CopyProgress& told) {
            for (int part = 0; !finish; ++part) {
                step = part;
                if (!told(part % 100, 100)) {
                    cancelSeen = true;
                    throw SavedMediaLocation::SaveCancelled();
                }
                std::this_thread::yield();
            }
            return QStringLiteral("saved.bin");
        };
        std::optional<QString> saved;
        bool threw = false;
        auto saving = [&]() -> QCoro::Task<> {
            try {
                auto copying = ChatMediaSaveHelper::copyWithProgress(ui, true, copy);
                saved = co_await std::move(copying);
            } catch (const SavedMediaLocation::SaveCancelled&) {
                threw = true;
            }
        };
        QCoro::Task<> running = saving();
        const int handle = dialogs.currentHandle();
        ASSERT_NE(handle, 0) << "the dialog is up while the copy runs";
        EXPECT_EQ(dialogs.actions(), QStringList{"Cancel"});
        ASSERT_TRUE(test::waitUntil([&] {
            clock.advance(media_batch_save::kProgressMs);
            return dialogs.detail().endsWith(QStringLiteral(" %"));
        })) << "the percentage is counted on the UI thread";
        if (cancel) dialogs.answer(handle, QStringLiteral("Cancel"));
        else finish = true;
        ASSERT_TRUE(test::waitUntil([&] { return saved.has_value() || threw; }));
        EXPECT_EQ(threw, cancel);
        EXPECT_EQ(cancelSeen.load(), cancel);
        if (!cancel) {
            EXPECT_EQ(saved, QStringLiteral("saved.bin"));
        }
        EXPECT_EQ(dialogs.currentHandle(), 0) << "the dialog is closed";
        finish = true;
    }
}
