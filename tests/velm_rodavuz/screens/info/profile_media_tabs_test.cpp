// The media tabs of the details pages over scripted lists and real files: what each tab
// offers, the selection with its bulk save and delete, the item menus and where they open.
#include "velm_rodavuz/screens/contact_info/profile_media_tabs.h"

#include "core/completer.h"
#include "velm_chat/utils/view_once_marker.h"
#include "velm_rodavuz/screens/chat/media_gallery.h"
#include "velm_rodavuz/screens/contact_info/profile_media_tab_model.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

using namespace velm;
using namespace velm::app;

namespace {

const QString kMe = QStringLiteral("me");
const QString kBen = QStringLiteral("ben");
const QString kViewOnce = QString(QChar(chat::view_once_marker::kViewOnceMarker));

// A read that answers at once, or once the test answers for it.
QCoro::Task<profile_media::Lists> answered(profile_media::Lists lists) { co_return lists; }
QCoro::Task<profile_media::Lists> answeredLater(std::shared_ptr<core::Completer<profile_media::Lists>> answer) {
    co_return co_await answer->wait();
}

QCoro::Task<> deleted(QStringList* log, QString id, std::optional<QString> failOn) {
    if (failOn && id == *failOn) throw std::runtime_error("disk full");
    log->append(id);
    co_return;
}

class ProfileMediaTabsTest : public ::testing::Test {
protected:
    ProfileMediaTabsTest() {
        core::Clock::install(&clock);
        dialogs.setScript([this](const DialogRequest& r) -> std::optional<QString> {
            asked << r.message;
            return answer;
        });
    }
    ~ProfileMediaTabsTest() override {
        tabs.reset();
        core::Clock::install(nullptr);
    }

    // A media row; with a file when onDisk.
    chat::Message media(const QString& id, const QString& type, bool onDisk = true, const QString& sender = QString()) {
        chat::Message m;
        m.id = id;
        m.type = type;
        m.senderId = sender.isEmpty() ? kBen : sender;
        m.createdAt = core::DateTime::local(2024, 3, 7, 9, 5, 2);
        m.mediaPath = dirs.file("media/" + id + (type == "document" ? ".pdf" : type == "video" ? ".mp4" : ".jpg"));
        m.downloadStatus = QStringLiteral("completed");
        if (type == "document") m.originalFilename = id + ".pdf";
        if (onDisk) {
            QDir().mkpath(dirs.file("media"));
            QFile f(*m.mediaPath);
            f.open(QIODevice::WriteOnly);
            f.write(id.toUtf8());
        }
        return m;
    }

    void open() {
        ProfileMediaServices s;
        s.loadMedia = [this](QString, std::optional<QString>) {
            ++loads;
            if (!deferred) return answered(lists);
            pending.push_back(std::make_shared<core::Completer<profile_media::Lists>>());
            return answeredLater(pending.back());
        };
        s.currentUserId = []() { return std::optional<QString>(kMe); };
        s.resolve = [](const QString& stored) { return stored; };
        s.fileExists = [this](const QString& path) {
            ++fileChecks;
            return QFileInfo(path).isFile();
        };
        s.hardDelete = [this](QString id) { return deleted(&deletedIds, id, failDeleteOn); };
        s.notifyMessagesChanged = [this]() { ++notified; };
        s.shareFile = [this](const QString& path) {
            shared << path;
            return true;
        };
        s.shareText = [this](const QString& text) {
            shared << text;
            return true;
        };
        ProfileMediaTabs::Host host;
        host.dialogs = [this]() { return &dialogs; };
        host.snackBars = [this]() { return &snacks; };
        host.goToMessage = [this](const QString& id) { wentTo = id; };
        host.forward = [this](const chat::Message& m, const std::optional<QString>&) { forwarded << m.id; };
        tabs = std::make_unique<ProfileMediaTabs>(host, QStringLiteral("chat"), s);
        tabs->loadAllMedia();
    }
    QStringList menuLabels() const {
        QStringList out;
        for (const QVariant& e : tabs->menu().value("entries").toList()) out << e.toMap().value("label").toString();
        return out;
    }
    QStringList ids(const QVariantList& rows) const {
        QStringList out;
        for (const QVariant& r : rows) out << r.toMap().value("id").toString();
        return out;
    }
    int chooseEntry(const QString& label) {
        const QStringList labels = menuLabels();
        const int at = int(labels.indexOf(label));
        tabs->chooseMenuEntry(at);
        return at;
    }

    test::TempDir dirs;
    test::FakeClock clock;
    Navigator navigator;
    DialogService dialogs{navigator};
    SnackBarHost snacks;
    std::optional<QString> answer = QStringLiteral("Delete");
    QStringList asked;
    profile_media::Lists lists;
    // Reads answered by the test, in the order they began.
    bool deferred = false;
    std::vector<std::shared_ptr<core::Completer<profile_media::Lists>>> pending;
    int loads = 0, notified = 0, fileChecks = 0;
    QStringList deletedIds, shared, forwarded;
    std::optional<QString> failDeleteOn;
    std::optional<QString> wentTo;
    std::unique_ptr<ProfileMediaTabs> tabs;
};

}  // namespace

// A received view-once picture is never listed, selected, saved or paged to; one's own is.
TEST_F(ProfileMediaTabsTest, ReceivedViewOnceMediaIsNeitherListedNorSelectedNorInTheGallery) {
    chat::Message once = media("once", "image");
    once.content = QStringLiteral("look") + kViewOnce;
    chat::Message mine = media("mine", "image", true, kMe);
    mine.content = kViewOnce;
    chat::Message onceVideo = media("onceVideo", "video");
    onceVideo.content = kViewOnce;
    lists.images = {once, media("plain", "image"), mine};
    lists.videos = {onceVideo};
    open();
    EXPECT_EQ(ids(tabs->images()), (QStringList{"plain", "mine"}));
    EXPECT_TRUE(tabs->videos().isEmpty());
    tabs->selectAll();
    EXPECT_EQ(tabs->selection(), (QStringList{"plain", "mine"}));
    tabs->clearSelection();
    tabs->tapItem(0, 0);
    QStringList paged;
    for (const MediaItem& i : tabs->gallery().items()) paged << i.messageId;
    EXPECT_EQ(paged, (QStringList{"plain", "mine"}));
    EXPECT_EQ(tabs->gallery().index(), 0);
}

// The lists come from a read that answers later: a load's late answer never replaces a
// later load's lists, a failed read keeps what was shown, and an answer after the page
// closed touches nothing.
TEST_F(ProfileMediaTabsTest, OnlyTheLatestReadIsShownAndAFailedOneKeepsTheLists) {
    lists.images = {media("shown", "image")};
    open();
    ASSERT_EQ(ids(tabs->images()), (QStringList{"shown"}));
    deferred = true;
    auto answering = [this](size_t read, const QString& id) {
        profile_media::Lists answer;
        answer.images = {media(id, "image")};
        pending.at(read)->complete(answer);
    };
    EXPECT_FALSE(tabs->reading());
    tabs->loadAllMedia();
    tabs->loadAllMedia();
    EXPECT_EQ(ids(tabs->images()), (QStringList{"shown"})) << "nothing changes before an answer";
    EXPECT_TRUE(tabs->reading()) << "an empty tab waits for the answer instead of saying it has nothing";
    answering(1, "latest");
    EXPECT_EQ(ids(tabs->images()), (QStringList{"latest"}));
    EXPECT_FALSE(tabs->reading());
    answering(0, "stale");
    EXPECT_EQ(ids(tabs->images()), (QStringList{"latest"})) << "the earlier load's late answer is dropped";
    EXPECT_FALSE(tabs->reading());

    tabs->loadAllMedia();
    pending.at(2)->fail(std::make_exception_ptr(std::runtime_error("disk I/O error")));
    EXPECT_EQ(ids(tabs->images()), (QStringList{"latest"}));
    EXPECT_FALSE(tabs->reading()) << "a failed read ends the wait";

    tabs->loadAllMedia();
    tabs.reset();
    answering(3, "after");
}

// A tab's model hands out a page at a time and checks a cell's file only when the cell is
// asked for, once; a selection tells the rows without a reset, a reload starts again.
TEST_F(ProfileMediaTabsTest, ATabsModelIsPagedAndChecksAFileOnlyForACellAskedFor) {
    for (int n = 0; n < 200; ++n) lists.images.push_back(media(QStringLiteral("p%1").arg(n), "image", n < 2));
    open();
    auto* model = qobject_cast<QAbstractItemModel*>(tabs->imageModel());
    ASSERT_TRUE(model);
    EXPECT_EQ(fileChecks, 0) << "nothing drawn, nothing checked";
    EXPECT_EQ(model->rowCount(), ProfileMediaTabModel::kPageSize);
    EXPECT_EQ(model->property("total").toInt(), 200);
    auto entry = [&](int row) { return model->data(model->index(row, 0), ProfileMediaTabModel::EntryRole).toMap(); };
    EXPECT_EQ(entry(1).value("id").toString(), "p1");
    EXPECT_TRUE(entry(1).value("exists").toBool());
    EXPECT_FALSE(entry(2).value("exists").toBool());
    EXPECT_EQ(fileChecks, 2) << "each cell asked for once";

    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy rowsChanged(model, &QAbstractItemModel::dataChanged);
    tabs->enterSelectMode(QStringLiteral("p1"));
    EXPECT_TRUE(entry(1).value("selected").toBool());
    EXPECT_FALSE(entry(0).value("selected").toBool());
    EXPECT_EQ(resets.count(), 0);
    EXPECT_GE(rowsChanged.count(), 1);
    while (model->canFetchMore({})) model->fetchMore({});
    EXPECT_EQ(model->rowCount(), 200);
    lists.images.resize(10);
    tabs->loadAllMedia();
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(model->rowCount(), 10);
}

// The grid lies in the page's scroll: it makes the cells in sight and a few around them,
// never all of them, and pages in the rest as the scroll nears its end.
TEST_F(ProfileMediaTabsTest, TheGridMakesOnlyTheCellsInSightAndPagesInMoreAsItScrolls) {
    for (int n = 0; n < 500; ++n) lists.images.push_back(media(QStringLiteral("p%1").arg(n), "image", false));
    open();
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(import QtQuick
Flickable {
    id: scroll
    required property QtObject tabs
    width: 450
    height: 800
    contentHeight: tabsView.implicitHeight
    ProfileMediaTabsView { id: tabsView; width: scroll.width; tabs: scroll.tabs; scroller: scroll }
})",
                      QUrl(QStringLiteral("qrc:/velm/qml/components/ProfileMediaTestPage.qml")));
    std::unique_ptr<QObject> page(component.createWithInitialProperties({{"tabs", QVariant::fromValue<QObject*>(tabs.get())}}));
    ASSERT_TRUE(page) << component.errorString().toStdString();
    QQuickWindow window;
    auto* scroll = qobject_cast<QQuickItem*>(page.get());
    scroll->setParentItem(window.contentItem());
    window.resize(450, 800);
    window.show();
    auto settle = [&window]() {
        for (int frame = 0; frame < 3; ++frame) {
            window.grabWindow();
            QCoreApplication::processEvents();
        }
    };
    settle();
    auto* grid = page->findChild<QQuickItem*>(QStringLiteral("profileMediaGrid"));
    ASSERT_TRUE(grid);
    auto cells = [grid]() {
        auto* content = grid->property("contentItem").value<QQuickItem*>();
        return content ? int(content->childItems().size()) : 0;
    };
    EXPECT_GT(cells(), 0);
    EXPECT_LT(cells(), 60) << "only the cells in sight are made";
    for (int step = 0; step < 10 && grid->property("count").toInt() < 500; ++step) {
        scroll->setProperty("contentY", std::max(0.0, scroll->property("contentHeight").toDouble() - 800));
        settle();
    }
    EXPECT_EQ(grid->property("count").toInt(), 500) << "scrolled to its end, the grid pages in every picture";
    EXPECT_LT(cells(), 60);
    EXPECT_GT(scroll->property("contentHeight").toDouble(), 500 / 3 * 140.0);
    page.reset();
}

TEST_F(ProfileMediaTabsTest, SelectionStartsWithOneItemTogglesAndEndsOnATabChange) {
    lists.images = {media("a", "image"), media("b", "image"), media("c", "image")};
    chat::Message downloading = media("d", "document");
    downloading.downloadStatus = QStringLiteral("downloading");
    lists.documents = {media("doc", "document"), media("gone", "document", false), downloading};
    open();
    tabs->selectAll();
    EXPECT_EQ(tabs->selectedCount(), 3);
    // "Select" from a menu replaces the selection with its item.
    tabs->enterSelectMode("b");
    EXPECT_EQ(tabs->selection(), QStringList{"b"});
    EXPECT_TRUE(tabs->selectionBarShown());
    tabs->tapItem(0, 0);
    EXPECT_EQ(tabs->selection(), (QStringList{"b", "a"}));
    EXPECT_EQ(tabs->gallery().state(), "closed") << "a tap while selecting opens nothing";
    tabs->tapItem(0, 0);
    tabs->tapItem(0, 1);
    EXPECT_FALSE(tabs->selectionMode()) << "the last selected item tapped away";
    tabs->enterSelectMode("a");
    tabs->setTab(1);
    EXPECT_FALSE(tabs->selectionMode());
    EXPECT_EQ(tabs->availableCount(), 0) << "no video: Select all is disabled";

    // Documents: only one on disk and downloaded can be selected.
    tabs->setTab(2);
    tabs->selectAll();
    EXPECT_EQ(tabs->selection(), QStringList{"doc"});
    tabs->tapItem(2, 1);
    EXPECT_EQ(tabs->selection(), QStringList{"doc"});
    tabs->setTab(3);
    tabs->enterSelectMode("x");
    EXPECT_FALSE(tabs->selectionBarShown()) << "never on the links tab";

    // Outside selection mode a missing document says so.
    tabs->clearSelection();
    tabs->tapItem(2, 1);
    EXPECT_EQ(snacks.text(), "Document file not found");
}

TEST_F(ProfileMediaTabsTest, BulkSaveCountsWhatFailedAndKeepsTheSelection) {
    chat::Message noFile = media("c", "image", false);
    lists.images = {media("a", "image"), media("b", "image"), noFile};
    lists.videos = {media("v", "video")};
    open();
    // The file vanished after the grid was drawn: it counts as failed.
    tabs->selectAll();
    QFile::remove(*noFile.mediaPath);
    test::runTask(tabs->saveSelectedSteps(), &clock);
    EXPECT_EQ(snacks.text(), "Saved 2, failed 1");
    EXPECT_EQ(snacks.tone(), SnackTone::Warning);
    EXPECT_EQ(tabs->selectedCount(), 3);
    EXPECT_FALSE(tabs->busy());
    EXPECT_EQ(dialogs.currentHandle(), 0) << "the Saving dialog is closed";
    const QString folder = dirs.folders()->downloads() + "/velm/";
    EXPECT_TRUE(QFileInfo::exists(folder + "velm_image_2024-03-07_09-05-02.jpg"));
    EXPECT_TRUE(QFileInfo::exists(folder + "velm_image_2024-03-07_09-05-02_1.jpg"));

    tabs->setTab(1);
    tabs->selectAll();
    test::runTask(tabs->saveSelectedSteps(), &clock);
    EXPECT_EQ(snacks.text(), "Saved 1 item");
    EXPECT_EQ(snacks.tone(), SnackTone::Success);
    EXPECT_TRUE(QFileInfo::exists(folder + "v.mp4"));
}

// A save stopped by its dialog's "Cancel" says so, never that it saved.
TEST_F(ProfileMediaTabsTest, ACancelledBulkSaveSaysItWasCancelled) {
    lists.images = {media("a", "image"), media("b", "image")};
    open();
    tabs->selectAll();
    const auto cancelling = QObject::connect(&dialogs, &DialogService::changed, [this] {
        if (dialogs.actions() == QStringList{"Cancel"}) dialogs.answer(dialogs.currentHandle(), "Cancel");
    });
    test::runTask(tabs->saveSelectedSteps(), &clock);
    QObject::disconnect(cancelling);
    EXPECT_EQ(snacks.text(), "Save cancelled: saved 0 of 2");
    EXPECT_EQ(snacks.tone(), SnackTone::Warning);
    EXPECT_FALSE(tabs->busy());
    EXPECT_EQ(tabs->selectedCount(), 2);
}

TEST_F(ProfileMediaTabsTest, BulkDeleteAsksThenDeletesOnThisDeviceAndReloads) {
    lists.images = {media("a", "image"), media("b", "image"), media("c", "image")};
    open();
    tabs->enterSelectMode("a");
    test::runTask(tabs->deleteSelectedSteps(), &clock);
    EXPECT_EQ(asked.last(), "Delete 1 message from this chat? This cannot be undone.");
    tabs->enterSelectMode("b");
    tabs->tapItem(0, 2);
    answer.reset();  // dismissed: nothing happens
    test::runTask(tabs->deleteSelectedSteps(), &clock);
    EXPECT_EQ(asked.last(), "Delete 2 messages from this chat? This cannot be undone.");
    EXPECT_EQ(deletedIds, QStringList{"a"});

    answer = QStringLiteral("Delete");
    failDeleteOn = QStringLiteral("c");
    const int loadsBefore = loads;
    test::runTask(tabs->deleteSelectedSteps(), &clock);
    EXPECT_EQ(deletedIds, (QStringList{"a", "b"})) << "the loop stops at the failure; b stays deleted";
    EXPECT_EQ(snacks.text(), "Failed to delete: disk full");
    EXPECT_TRUE(tabs->selectionMode());
    EXPECT_EQ(loads, loadsBefore) << "no reload after a failure";

    failDeleteOn.reset();
    lists.images = {};
    test::runTask(tabs->deleteSelectedSteps(), &clock);
    EXPECT_EQ(snacks.text(), "Messages deleted");
    EXPECT_FALSE(tabs->selectionMode());
    EXPECT_GT(notified, 0);
    EXPECT_TRUE(tabs->images().isEmpty());
    EXPECT_EQ(tabs->tabs()[0].toMap().value("count").toInt(), 0);
}

TEST_F(ProfileMediaTabsTest, TheItemMenusOfferWhatTheFileAllowsAndRunAfterClosing) {
    lists.images = {media("here", "image"), media("missing", "image", false)};
    lists.documents = {media("doc", "document")};
    lists.links = {{QStringLiteral("velm.app/x"), QStringLiteral("t1"), core::DateTime::now(), QStringLiteral("Ben")}};
    open();
    const QSizeF window(400, 800);
    tabs->showItemMenu(0, 1, QRectF(10, 10, 100, 100), window);
    EXPECT_EQ(menuLabels(), (QStringList{"Select", "Go to message", "Delete"}));
    tabs->showItemMenu(0, 0, QRectF(10, 10, 100, 100), window);
    EXPECT_EQ(menuLabels(), (QStringList{"Save", "Share", "Forward", "Select", "Go to message", "Delete"}));
    EXPECT_EQ(tabs->menu().value("radius").toDouble(), 8);
    chooseEntry("Share");
    EXPECT_FALSE(tabs->menu().value("open").toBool());
    EXPECT_EQ(shared, QStringList{*lists.images[0].mediaPath});

    tabs->showItemMenu(0, 0, QRectF(10, 10, 100, 100), window);
    snacks.hide();
    chooseEntry("Save");
    ASSERT_TRUE(test::waitUntil([&] { return snacks.visible(); })) << "the copy runs on a worker";
    EXPECT_EQ(snacks.text(), "Image saved to Downloads/velm");
    EXPECT_EQ(snacks.actionLabel(), "Show in folder");
    tabs->showItemMenu(0, 0, QRectF(10, 10, 100, 100), window);
    chooseEntry("Forward");
    EXPECT_EQ(forwarded, QStringList{"here"});
    tabs->showItemMenu(2, 0, QRectF(0, 300, 400, 56), window);
    EXPECT_EQ(tabs->menu().value("radius").toDouble(), 4) << "document rows";
    chooseEntry("Select");
    EXPECT_EQ(tabs->selection(), QStringList{"doc"});

    tabs->showItemMenu(3, 0, QRectF(0, 300, 400, 56), window);
    EXPECT_EQ(menuLabels(), (QStringList{"Share link", "Go to message", "Delete message"}));
    chooseEntry("Share link");
    EXPECT_EQ(shared.last(), "velm.app/x") << "as found, without https://";
    tabs->showItemMenu(3, 0, QRectF(0, 300, 400, 56), window);
    chooseEntry("Go to message");
    EXPECT_EQ(wentTo, "t1");

    // The single delete asks its own question and reloads.
    tabs->showItemMenu(0, 1, QRectF(10, 10, 100, 100), window);
    chooseEntry("Delete");
    test::runTask(tabs->deleteSingleMessage("missing"), &clock);
    EXPECT_EQ(asked.last(), "Delete this message from the chat? This cannot be undone.");
    EXPECT_TRUE(deletedIds.contains("missing"));
    EXPECT_EQ(snacks.text(), "Message deleted");
    EXPECT_EQ(tabs->selection(), QStringList{"doc"}) << "a single delete leaves the selection";
}

TEST(GalleryMenuPlacement, BelowAboveOrCentredAndKeptInsideTheWindow) {
    struct Case {
        const char* what;
        GalleryMenuPlacement p;
        QRectF expected;
    };
    const QSizeF window(400, 800);
    // 3 rows, a destructive one: 48 x 3 + 1 + 16 = 161 high.
    for (const Case& c : {
             Case{"no anchor: centred", {window, 0, 0, 0, std::nullopt, 3, true}, {70, 319.5, 260, 161}},
             Case{"near the top: below", {window, 24, 0, 0, QRectF(200, 40, 100, 100), 3, true}, {40, 148, 260, 161}},
             Case{"near the bottom: above", {window, 0, 0, 0, QRectF(200, 700, 100, 80), 3, true}, {40, 531, 260, 161}},
             Case{"at the left edge", {window, 0, 0, 0, QRectF(0, 100, 80, 80), 3, false}, {12, 188, 260, 160}},
             Case{"no room either side: centred inside the bars",
                  {QSizeF(400, 300), 30, 20, 0, QRectF(100, 60, 100, 180), 3, true},
                  {12, 69.5, 260, 161}},
             Case{"taller than the window: 12 below the top bar",
                  {QSizeF(400, 300), 30, 20, 0, std::nullopt, 6, true},
                  {70, 42, 260, 305}},
         })
        EXPECT_EQ(placeGalleryMenu(c.p), c.expected) << c.what;
}

TEST(ProfileTabs, CountsAndThumbnailDecodeWidths) {
    EXPECT_EQ(profileTabCountText(0), "");
    EXPECT_EQ(profileTabCountText(99), "99");
    EXPECT_EQ(profileTabCountText(100), "99+");
    EXPECT_EQ(profileGridDecodePx(300, 1), 120);
    EXPECT_EQ(profileGridDecodePx(1280, 1.5), 420);
    EXPECT_EQ(profileGridDecodePx(900, 1), 300);
}
