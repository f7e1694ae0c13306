#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "velm_rodavuz/screens/chat/composer/attachment_menu_view_model.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QFile>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

namespace lim = attachment_limits;
constexpr qint64 MB = lim::kMegabyte;

// Files of a given size without writing their bytes.
QString sparse(const test::TempDir& dir, const QString& name, qint64 size) {
    const QString path = dir.file(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    EXPECT_TRUE(f.resize(size));
    return path;
}

// Records what each pick opens: the gallery preview's pictures and videos, the document
// preview, the camera.
struct Menu {
    test::TempDir dir;
    Navigator navigator;
    DialogService dialogs{navigator};
    SnackBarHost snacks;
    QStringList images, videos, documents;
    int previews = 0;
    int cameras = 0;
    AttachmentMenuViewModel menu{
        AttachmentActions{[this](std::vector<GalleryMediaItem> items) {
                              ++previews;
                              for (const GalleryMediaItem& item : items) (item.isImage ? images : videos) << item.path;
                          },
                          [this](QString p, QString name, QString mime, qint64 size) {
                              documents << p + "|" + name + "|" + mime + "|" + QString::number(size);
                          },
                          [this]() { ++cameras; }},
        snacks, &dialogs};
    Menu() {
        dialogs.setScript([](const DialogRequest&) { return std::optional<QString>("OK"); });
    }
};

TEST(AttachmentMenu, GalleryRefusesEachOversizedFileWithItsOwnSnackBar) {
    Menu m;
    const QString small = sparse(m.dir, "a.jpg", 29 * MB);
    const QString big = sparse(m.dir, "b.png", 31 * MB);
    const QString longVideo = sparse(m.dir, "c.mp4", 51 * MB);
    const QString exact = sparse(m.dir, "d.webp", 30 * MB);  // the limit itself passes
    const QString clip = sparse(m.dir, "CLIP.MOV", 49 * MB);
    const QString noDot = sparse(m.dir, "README", 10);
    const int sent = m.menu.galleryPicked({QUrl::fromLocalFile(small), QUrl::fromLocalFile(big), QUrl::fromLocalFile(longVideo),
                                           QUrl::fromLocalFile(exact), QUrl::fromLocalFile(clip), QUrl::fromLocalFile(noDot)});
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(m.previews, 1) << "one preview holds them all";
    EXPECT_EQ(m.images, QStringList({small, exact}));
    EXPECT_EQ(m.videos, QStringList{clip});
    EXPECT_EQ(m.snacks.shown(), QStringList({big + " exceeds 30 MB limit", longVideo + " exceeds 50 MB limit"}));
}

TEST(AttachmentMenu, DocumentsTakeTheirTypeAndRefuseOver45Megabytes) {
    Menu m;
    const QString report = sparse(m.dir, "Report.PDF", 1000);
    const QString data = sparse(m.dir, "data.bin", 10);
    const QString huge = sparse(m.dir, "huge.zip", 46 * MB);
    EXPECT_TRUE(m.menu.documentPicked(QUrl::fromLocalFile(report)));
    EXPECT_TRUE(m.menu.documentPicked(QUrl::fromLocalFile(data)));
    EXPECT_FALSE(m.menu.documentPicked(QUrl::fromLocalFile(huge)));
    EXPECT_EQ(m.documents, QStringList({report + "|Report.PDF|application/pdf|1000",
                                        data + "|data.bin|application/octet-stream|10"}));
    ASSERT_EQ(m.dialogs.asked().size(), 1u);
    EXPECT_EQ(m.dialogs.asked()[0].title, "Document Too Large");
    EXPECT_EQ(m.dialogs.asked()[0].message,
              "The selected document (46.0 MB) exceeds the maximum size of 45 MB.\n\nPlease select a smaller file.");
    EXPECT_EQ(m.dialogs.asked()[0].actions, QStringList{"OK"});
    // The user's own file stays.
    EXPECT_TRUE(QFile::exists(huge));
}

TEST(AttachmentMenu, TypeTablesAndTheDesktopsMissingFacilities) {
    struct Case { const char* name; bool image; bool video; const char* mime; };
    const Case cases[] = {
        {"x.HEIC", true, false, "application/octet-stream"}, {"x.jpeg", true, false, "image/jpeg"},
        {"x.m4v", false, true, "application/octet-stream"},  {"x.mp4", false, true, "video/mp4"},
        {"x.docx", false, false, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"x.m4a", false, false, "audio/mp4"},                {"pdf", false, false, "application/pdf"},
        {"archive.tar.rar", false, false, "application/x-rar-compressed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lim::isImageName(c.name), c.image) << c.name;
        EXPECT_EQ(lim::isVideoName(c.name), c.video) << c.name;
        EXPECT_EQ(lim::documentMimeType(c.name), c.mime) << c.name;
    }
    Menu m;
    EXPECT_EQ(m.menu.recentMediaText(), "No recent media");
    m.menu.pickContact();
    EXPECT_EQ(m.snacks.shown(), QStringList{"Could not open contacts. Please try again."});
    // A camera video: missing, too large, fine.
    EXPECT_FALSE(m.menu.processCameraVideo(m.dir.file("gone.mp4")));
    EXPECT_EQ(m.snacks.shown().last(), "Video file not found");
    EXPECT_FALSE(m.menu.processCameraVideo(sparse(m.dir, "long.mp4", 51 * MB)));
    ASSERT_EQ(m.dialogs.asked().size(), 1u);
    EXPECT_EQ(m.dialogs.asked()[0].title, "Video Too Large");
    EXPECT_EQ(m.dialogs.asked()[0].message, "The video (51.0 MB) exceeds the maximum of 50 MB.");
    EXPECT_TRUE(m.menu.processCameraVideo(sparse(m.dir, "ok.mp4", 49 * MB)));
    EXPECT_EQ(m.videos.size(), 1);
    EXPECT_EQ(m.previews, 1) << "the camera's video goes to the gallery preview";
    m.menu.openCameraCapture();
    EXPECT_EQ(m.cameras, 1);
}

// The picker lets through exactly what the send uploads: a file of exactly the stated
// megabytes passes, one byte more is refused.
TEST(AttachmentMenu, PickerAndSendAgreeOnEachKindsLimit) {
    namespace limits = chat::media_size_limits;
    const struct { const char* type; const char* name; } kinds[] = {
        {"image", "p.jpg"}, {"video", "v.mp4"}, {"document", "d.pdf"}};
    for (const auto& k : kinds) {
        const limits::Limit limit = *limits::limitFor(k.type);
        EXPECT_EQ(limit.bytes, limit.megabytes * MB);
        for (const qint64 size : {limit.bytes - 1, limit.bytes, limit.bytes + 1}) {
            SCOPED_TRACE(std::string(k.type) + " " + std::to_string(size));
            Menu m;
            const QUrl file = QUrl::fromLocalFile(sparse(m.dir, k.name, size));
            const bool picked = std::string(k.type) == "document" ? m.menu.documentPicked(file)
                                                                  : m.menu.galleryPicked({file}) == 1;
            const bool uploads = !limits::refusalFor(k.type, size).has_value();
            EXPECT_EQ(picked, uploads);
            EXPECT_EQ(picked, size <= limit.bytes);
            if (std::string(k.type) == "video") {
                EXPECT_EQ(m.menu.processCameraVideo(m.dir.file(k.name)), uploads);
            }
        }
    }
}

// A pick that is still running 500 ms after it started shows "Preparing..." until it ends;
// one that ends sooner shows nothing; a failed one says "Failed to select files".
TEST(AttachmentMenu, APickStillRunningAfter500MsShowsPreparingUntilItEnds) {
    test::FakeClock clock;
    core::Clock::install(&clock);
    struct Case {
        const char* name;
        bool document;
        qint64 answerAfterMs;
        // 0: a file, 1: cancelled, 2: no local file.
        int answer;
    };
    const Case cases[] = {
        {"gallery, slow", false, 700, 0},  {"gallery, quick", false, 300, 0}, {"gallery, cancelled late", false, 900, 1},
        {"gallery, failed", false, 600, 2}, {"document, slow", true, 800, 0},  {"document, cancelled", true, 100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Menu m;
        int asked = 0;
        QObject::connect(&m.menu, c.document ? &AttachmentMenuViewModel::documentDialogRequested
                                             : &AttachmentMenuViewModel::galleryDialogRequested,
                         [&asked]() { ++asked; });
        if (c.document)
            m.menu.pickDocument();
        else
            m.menu.pickGalleryFiles();
        EXPECT_EQ(asked, 1) << "the file dialog opens";
        clock.advance(std::min<qint64>(c.answerAfterMs, 499));
        EXPECT_EQ(m.dialogs.currentHandle(), 0);
        clock.advance(c.answerAfterMs - std::min<qint64>(c.answerAfterMs, 499));
        const bool shown = c.answerAfterMs >= 500;
        EXPECT_EQ(m.dialogs.currentHandle() != 0, shown);
        if (shown) {
            EXPECT_EQ(m.dialogs.kind(), "progress");
            EXPECT_EQ(m.dialogs.message(), c.document ? "Preparing file..." : "Preparing...");
            EXPECT_FALSE(m.dialogs.dismissible());
            EXPECT_EQ(m.dialogs.content(), &m.menu) << "the file dialog it waits on stays above it";
        }
        const QUrl file = QUrl::fromLocalFile(sparse(m.dir, c.document ? "notes.pdf" : "a.jpg", 100));
        if (c.answer == 1)
            c.document ? m.menu.documentCancelled() : m.menu.galleryCancelled();
        else if (c.document)
            m.menu.documentPicked(file);
        else
            m.menu.galleryPicked({c.answer == 2 ? QUrl("https://example.org/a.jpg") : file});
        clock.advance(1000);
        EXPECT_EQ(m.dialogs.currentHandle(), 0) << "closed, and never shown after the pick";
        EXPECT_EQ(m.previews + m.documents.size(), c.answer == 0 ? 1 : 0);
        EXPECT_EQ(m.snacks.shown(), c.answer == 2 ? QStringList{"Failed to select files"} : QStringList{});
    }
    core::Clock::install(nullptr);
}

// "Add more" of the gallery preview asks the same file dialog and answers its files.
TEST(AttachmentMenu, AddMoreAnswersTheDialogsFilesAndAFailureThrows) {
    Menu m;
    std::optional<std::vector<GalleryMediaItem>> got;
    std::optional<QString> error;
    auto asking = [&]() -> QCoro::Task<> {
        try {
            got = co_await m.menu.pickGalleryItemsWithFilePicker();
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
    };
    auto first = asking();
    const QString clip = sparse(m.dir, "clip.mov", 100);
    m.menu.galleryPicked({QUrl::fromLocalFile(clip)});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<GalleryMediaItem>{{clip, false}}));
    EXPECT_EQ(m.previews, 0) << "the answer goes back to the preview that asked";
    got.reset();
    auto second = asking();
    m.menu.galleryPicked({QUrl("https://example.org/a.jpg")});
    EXPECT_FALSE(got);
    EXPECT_TRUE(error && error->contains("not a local file"));
}

}  // namespace
}  // namespace velm::app
