// The composer's sticker panel on the conversation screen over a real session: a sticker
// another member sent is added from its message menu, shows in the panel and sends; the
// panel's tabs, its texts, import and delete. With VELM_SCREENSHOT_DIR set it writes
// sticker-panel-light.png and sticker-panel-dark.png there (scripts/screenshots-stickers).
#include "platform/app_folders.h"
#include "tests/support/qt_warning_capture.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_chat/services/media/sticker_service.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/screens/chat/chat_screen_message_actions.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/chat/composer/composer_extras.h"
#include "velm_rodavuz/screens/chat/composer/composer_panels.h"
#include "velm_rodavuz/screens/chat/composer/sticker_panel_view_model.h"
#include "velm_rodavuz/screens/chat/sticker_save.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickWindow>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;
using test::kChat1;
using test::kOwnerA;
using test::testId;

namespace {

const QByteArray kScreenFrame = test::themedScreenFrame("ChatScreen", "model");

// A round, coloured face with a mark, as a PNG (the library stores any image as ".webp").
QByteArray stickerImage(QColor fill, int mark) {
    QImage image(256, 256, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(fill);
    p.setPen(QPen(Qt::white, 10));
    p.drawEllipse(QRect(16, 16, 224, 224));
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRect(80, 90, 28, 36));
    p.drawEllipse(QRect(148, 90, 28, 36));
    p.setPen(QPen(Qt::white, 12, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRect(72, 100 + mark * 6, 112, 90), -30 * 16, -120 * 16);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class StickerPanelViewTest : public test::ProviderTest {
protected:
    StickerPanelViewTest() : dialogs(navigator) {
        qtWarnings.install();
        qtWarnings.clear();
        FrameScheduler::install(&frames);
        DraftService::instance().init(chat::AccountId(kOwnerA));
        run(chat::MediaPathResolver::initialize());
        db().upsertUser(chat::UsersCompanion::insert(testId('u', 1), "ann", "Ann Lee", "system"));
        auto chat = chat::ChatsCompanion::insert(kChat1, "direct", chat::idListJson({kOwnerA, testId('u', 1)}), "{}", "[]", "{}");
        chat.name = QStringLiteral("Ann Lee");
        db().createChat(chat);
        services.sendSticker = [this](QString conversationId, QString path,
                                      chat::MessageService::MediaSendOptions) -> QCoro::Task<bool> {
            sent << conversationId + " " + path;
            co_return true;
        };
        settle();
    }
    ~StickerPanelViewTest() override {
        DraftService::instance().init(std::nullopt);
        FrameScheduler::install(nullptr);
        qtWarnings.restore();
    }
    // A sticker of Ann's, downloaded where received stickers go.
    chat::Message receivedSticker(int n, const std::optional<QString>& status = QStringLiteral("completed")) {
        const QString relative = "cached_stickers/sticker_" + QString::number(n) + ".webp";
        const QString file = chat::MediaPathResolver::documentsPath() + "/" + relative;
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(stickerImage(QColor("#7E57C2"), n));
        out.close();
        auto m = chat::MessagesCompanion::insert(testId('m', n), kChat1, testId('u', 1), "sticker", "read", "{}", "[]", "[]");
        m.mediaPath = relative;
        m.downloadStatus = chat::Value<QString>::of(status);
        m.sequenceNumber = n;
        m.createdAt = core::DateTime::now().addSeconds(-600 + n);
        db().insert(m);
        return *db().selectSingleOrNull<chat::Message>("SELECT * FROM messages WHERE id = ?", {testId('m', n)});
    }
    std::unique_ptr<ChatScreenState> open() {
        ChatScreenConfig c;
        c.contactName = QStringLiteral("Ann Lee");
        c.contactId = testId('u', 1);
        c.chatId = kChat1;
        auto state = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames, &dialogs}, c,
                                                       services);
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
    QStringList menuKeys(ChatScreenState& state) {
        QStringList keys;
        for (const QVariant& item : state.messageActions().menu().property("items").toList())
            keys << item.toMap().value("key").toString();
        return keys;
    }
    void shoot(ChatScreenState& state, bool dark, const QString& name) {
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        auto view = test::showThemedScreen(
            engine, window, kScreenFrame,
            {{"model", QVariant::fromValue<QObject*>(&state)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
            QSize(720, 900));
        ASSERT_TRUE(view);
        extras(state).panels().openStickerPanel();
        for (int i = 0; i < 6; ++i) {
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
        extras(state).panels().hideAttachmentMenu();
        pump();
    }

    FrameScheduler frames;
    Navigator navigator;
    SnackBarHost snacks;
    DialogService dialogs;
    ChatScreenServices services;
    QStringList sent;
    test::QtWarningCapture qtWarnings;
};

TEST_F(StickerPanelViewTest, AStickerAddedFromAReceivedBubbleShowsInThePanelAndSends) {
    const chat::Message received = receivedSticker(1);
    auto state = open();
    StickerPanelViewModel& panel = extras(*state).stickers();
    state->messageActions().openMenu(received, false, QRectF(0, 300, 200, 200), QSizeF(720, 900));
    ASSERT_TRUE(menuKeys(*state).contains("save_sticker"));
    state->messageActions().menu().choose("save_sticker");
    pump();
    EXPECT_EQ(snacks.property("text").toString(), "Added to your stickers");

    panel.open();
    EXPECT_EQ(panel.notice(), "Stickers you send will appear here.");
    ASSERT_EQ(panel.tabs().size(), 2);
    EXPECT_EQ(panel.tabs().at(1).toMap().value("key"), "custom");
    panel.selectTab("custom");
    ASSERT_EQ(panel.stickers().size(), 1);
    const QString stored = chat::StickerService::customFolder() + "/" + panel.stickers().at(0).toMap().value("id").toString() + ".webp";
    EXPECT_EQ(panel.stickers().at(0).toMap().value("source"), QUrl::fromLocalFile(stored).toString());

    // Two taps send twice; the panel stays and the recents follow.
    extras(*state).panels().openStickerPanel();
    panel.tap(0);
    pump();
    panel.tap(0);
    pump();
    EXPECT_EQ(sent, (QStringList{QString(kChat1) + " " + stored, QString(kChat1) + " " + stored}));
    EXPECT_EQ(extras(*state).panels().shownPanel(), "sticker");
    panel.selectTab(StickerPanelViewModel::kRecentsTab);
    ASSERT_EQ(panel.stickers().size(), 1);
    EXPECT_EQ(db().select("SELECT use_count FROM recent_stickers").front().at(0).toInteger(), 2);

    // A long press on one's own sticker in the recents asks, and "Delete" takes it from both tabs.
    dialogs.setScript([](const DialogRequest& r) -> std::optional<QString> {
        return r.title == "Delete sticker?" ? std::optional<QString>("Delete") : std::nullopt;
    });
    panel.longPress(0);
    pump();
    ASSERT_EQ(dialogs.asked().size(), 1u);
    EXPECT_EQ(dialogs.asked().front().message, "This sticker will be removed from your library.");
    EXPECT_EQ(dialogs.asked().front().actions, (QStringList{"Cancel", "Delete"}));
    EXPECT_TRUE(panel.stickers().isEmpty());
    panel.selectTab("custom");
    EXPECT_EQ(panel.notice(), "No stickers in this pack yet.");
    EXPECT_FALSE(QFileInfo::exists(stored));
    panel.close();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

TEST_F(StickerPanelViewTest, TheMenuOffersAddingOnlyDownloadedStickersOfOthers) {
    struct Case { const char* what; std::optional<QString> status; bool own; bool offered; };
    const Case cases[] = {
        {"downloaded", QStringLiteral("completed"), false, true},
        {"no status", std::nullopt, false, true},
        {"downloading", QStringLiteral("downloading"), false, false},
        {"failed", QStringLiteral("failed"), false, false},
        {"own", QStringLiteral("completed"), true, false},
    };
    auto state = open();
    int n = 10;
    for (const Case& c : cases) {
        chat::Message m = receivedSticker(++n, c.status);
        if (c.own) m.senderId = kOwnerA;
        state->messageActions().openMenu(m, c.own, QRectF(0, 300, 200, 200), QSizeF(720, 900));
        EXPECT_EQ(menuKeys(*state).contains("save_sticker"), c.offered) << c.what;
        state->messageActions().menu().dismiss();
    }
}

TEST_F(StickerPanelViewTest, SavingReportsAMissingFileAnUnsafePathAndSuccess) {
    const chat::Message received = receivedSticker(1);
    struct Case { const char* what; QString path; QString notice; SnackTone tone; };
    const Case cases[] = {
        {"no path", "", "", SnackTone::Plain},
        {"not downloaded", "cached_stickers/none.webp", "Sticker not yet downloaded", SnackTone::Warning},
        {"a web address", "https://example.org/s.webp", "Sticker not yet downloaded", SnackTone::Warning},
        {"outside the folders", "../../etc/passwd", "Could not save sticker: ", SnackTone::Error},
        {"downloaded", *received.mediaPath, "Added to your stickers", SnackTone::Success},
    };
    for (const Case& c : cases) {
        const sticker_save::Notice notice = run(sticker_save::addToMyStickers(c.path));
        if (c.notice.endsWith(": ")) {
            EXPECT_TRUE(notice.text.startsWith(c.notice)) << c.what << " " << notice.text.toStdString();
        } else {
            EXPECT_EQ(notice.text, c.notice) << c.what;
        }
        EXPECT_EQ(notice.tone, c.tone) << c.what;
    }
    EXPECT_EQ(db().select("SELECT COUNT(*) FROM stickers").front().at(0).toInteger(), 1);
}

TEST_F(StickerPanelViewTest, ImportSwitchesToTheOwnPackAndCountsInWords) {
    auto state = open();
    StickerPanelViewModel& panel = extras(*state).stickers();
    panel.open();
    ASSERT_EQ(panel.tabs().size(), 1) << "only the recents tab at first";
    const QString one = dirs.file("one.webp");
    QFile f(one);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(stickerImage(Qt::red, 0));
    f.close();
    panel.importFiles({QUrl::fromLocalFile(one)});
    pump();
    EXPECT_EQ(snacks.property("text").toString(), "Imported 1 sticker");
    EXPECT_EQ(panel.selectedTab(), "custom");
    EXPECT_EQ(panel.stickers().size(), 1);

    panel.importFiles({QUrl::fromLocalFile(dirs.file("gone.webp"))});
    pump();
    EXPECT_EQ(snacks.property("text").toString(), "Imported 0 stickers");
    EXPECT_EQ(panel.selectedTab(), "custom");

    // Every opening starts on the recents; a closed panel imports nothing.
    panel.close();
    panel.importFiles({QUrl::fromLocalFile(one)});
    pump();
    EXPECT_EQ(db().select("SELECT COUNT(*) FROM stickers").front().at(0).toInteger(), 1);
    panel.open();
    EXPECT_EQ(panel.selectedTab(), StickerPanelViewModel::kRecentsTab);

    // A built-in pack's sticker has no long press.
    db().insert(chat::StickerPacksCompanion::insert("shipped", "Shipped", "bundled"));
    db().insert(chat::StickersCompanion::insert("shipped.a", "shipped", "assets/stickers/a.webp", 0));
    pump();
    panel.selectTab("shipped");
    ASSERT_EQ(panel.stickers().size(), 1);
    EXPECT_EQ(panel.stickers().at(0).toMap().value("source"), "qrc:/velm/assets/stickers/a.webp");
    panel.longPress(0);
    pump();
    EXPECT_TRUE(dialogs.asked().empty());
    panel.close();
}

TEST_F(StickerPanelViewTest, WithoutASessionThePanelSaysItCouldNotLoad) {
    auto state = open();
    StickerPanelViewModel& panel = extras(*state).stickers();
    signOut();
    panel.open();
    EXPECT_EQ(panel.packsState(), "error");
    EXPECT_TRUE(panel.notice().startsWith("Could not load stickers: ")) << panel.notice().toStdString();
    panel.close();
    reinstall(kOwnerA);
}

TEST_F(StickerPanelViewTest, ThePanelDrawn) {
    QList<QByteArray> images;
    const char* fills[] = {"#7E57C2", "#26A69A", "#FFA726", "#EF5350", "#42A5F5", "#66BB6A"};
    for (int n = 0; n < 6; ++n) images << stickerImage(QColor(fills[n]), n % 3);
    ASSERT_EQ(run(chat::StickerService::instance().importStickerBytes(images)), 6);
    for (const auto& row : db().select("SELECT id FROM stickers ORDER BY sort_order LIMIT 3"))
        run(chat::StickerService::instance().trackStickerUsed(row.at(0).toText()));
    auto m = chat::MessagesCompanion::insert(testId('m', 1), kChat1, testId('u', 1), "text", "read", "{}", "[]", "[]");
    m.content = QStringLiteral("Send me your best sticker!");
    m.sequenceNumber = 1;
    m.createdAt = core::DateTime::now().addSeconds(-600);
    db().insert(m);
    for (const bool dark : {false, true}) {
        auto state = open();
        shoot(*state, dark, "sticker-panel");
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

}  // namespace
