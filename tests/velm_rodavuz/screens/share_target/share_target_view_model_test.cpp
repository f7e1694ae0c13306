// The "send to" screen: what the preview shows and what the conversation screen is handed
// for each kind of shared content, the search over the conversations, and the pick that
// opens the conversation (a page on the narrow layout, the split view's selection on the
// desktop) once.
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "velm_rodavuz/screens/share_target/share_target_view_model.h"
#include "velm_rodavuz/services/navigator.h"

#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

constexpr char kMe[] = "me";

chat::Chat chatRow(const QString& id, const QString& type, std::optional<QString> peer, qint64 lastAtSecs) {
    chat::Chat c;
    c.id = id;
    c.type = type;
    c.participantId = std::move(peer);
    c.lastMessageAt = core::DateTime::fromMicrosecondsSinceEpoch(lastAtSecs * 1000000, true);
    return c;
}

class ShareTargetTest : public ::testing::Test {
protected:
    ShareTargetTest() { navigator.push(QStringLiteral("AuthWrapper")); }

    QString write(const QString& name, const QByteArray& bytes) {
        QFile f(tmp.file(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return tmp.file(name);
    }

    std::unique_ptr<ShareTargetViewModel> screen(const QVariantMap& arguments) {
        shareHandle = navigator.push(QStringLiteral("ShareTargetScreen"), arguments);
        ShareTargetActions actions;
        actions.conversations.conversations = [this]() { return chats; };
        actions.conversations.currentUserId = [this]() { return owner; };
        actions.opener.desktopLayout = [this]() { return desktop; };
        actions.opener.selectInSplitView = [this](const QVariantMap& s) { selections << s; };
        actions.opener.closeScreen = [this]() { navigator.popUntil([this](const Route& r) { return r.handle != shareHandle; }); };
        actions.navigator = [this]() -> Navigator& { return navigator; };
        return std::make_unique<ShareTargetViewModel>(std::move(actions), SharedContent::fromArguments(arguments));
    }

    test::FakeClockScope clock;
    test::TempDir tmp;
    test::LogCapture logs;
    Navigator navigator;
    int shareHandle = 0;
    bool desktop = false;
    std::optional<QString> owner = QString(kMe);
    QList<QVariantMap> selections;
    std::vector<std::pair<chat::Chat, QString>> chats{
        {chatRow("c-ada", "direct", "u-ada", 100), "Ada"},
        {chatRow(kMe, "direct", std::nullopt, 10), "my notes"},
        {chatRow("g-1", "group", std::nullopt, 300), "Klasse 4b"},
        {chatRow("c-bo", "direct", "u-bo", 200), "Bo Adams"},
    };
};

TEST_F(ShareTargetTest, EachKindOfContentHasItsPreviewAndItsArguments) {
    const QString photo = write("photo.png", "png");
    const QString clip = write("clip.mp4", "mp4");
    const QString pdf = write("report.pdf", QByteArray(1536, 'p'));
    const QString card = write("ada.vcf", "BEGIN:VCARD\r\nFN:Ada L\r\nTEL:+1 555\r\nTEL:+1 556\r\nEND:VCARD\r\n");
    const QString broken = write("broken.vcf", "not a card");
    struct Case {
        QVariantMap arguments;
        QString kind;
        QVariantMap handed;
        QString title;
        QString detail;
    };
    const Case cases[] = {
        {{{"sharedText", "look at this"}, {"mimeType", "text/plain"}}, "text", {{"sharedText", "look at this"}}, "Text", "look at this"},
        {{{"sharedText", "https://example.org"}}, "text", {{"sharedText", "https://example.org"}}, "Link", "https://example.org"},
        {{{"sharedFilePath", photo}, {"mimeType", "image/png"}}, "image", {{"sharedImagePath", photo}}, "photo.png", "3 B"},
        {{{"sharedFilePath", clip}, {"mimeType", "video/mp4"}}, "video", {{"sharedVideoPath", clip}}, "clip.mp4", "3 B"},
        {{{"sharedFilePath", pdf}, {"mimeType", "application/pdf"}},
         "document",
         {{"sharedDocument", QVariantMap{{"path", pdf}, {"fileName", "report.pdf"}, {"mimeType", "application/pdf"},
                                         {"fileSize", qint64(1536)}}}},
         "report.pdf",
         "1.5 KB · application/pdf"},
        {{{"sharedFilePath", pdf}},
         "document",
         {{"sharedDocument", QVariantMap{{"path", pdf}, {"fileName", "report.pdf"}, {"mimeType", "application/octet-stream"},
                                         {"fileSize", qint64(1536)}}}},
         "report.pdf",
         "1.5 KB · application/octet-stream"},
        {{{"sharedFilePath", card}, {"mimeType", "text/vcard"}},
         "contact",
         {{"sharedContact", QVariantMap{{"name", "Ada L"}, {"phones", QVariantList{"+1 555", "+1 556"}}}}},
         "Ada L",
         "+1 555, +1 556"},
        {{{"sharedFilePath", broken}, {"mimeType", "text/vcard"}}, "unavailable", {}, "Nothing to share",
         "The contact card could not be read."},
        {{{"sharedFilePath", tmp.file("gone.png")}, {"mimeType", "image/png"}}, "unavailable", {}, "Nothing to share",
         "The shared file is no longer available."},
        {{{"mediaItems", QVariantList{QVariantMap{{"path", photo}, {"isImage", true}},
                                      QVariantMap{{"path", clip}, {"isImage", false}},
                                      QVariantMap{{"path", ""}, {"isImage", true}}}}},
         "media",
         {{"sharedFiles", QVariantList{QVariantMap{{"path", photo}, {"isImage", true}},
                                       QVariantMap{{"path", clip}, {"isImage", false}}}}},
         "2 items",
         "1 photo, 1 video"},
        {{}, "unavailable", {}, "Nothing to share", "Nothing was shared."},
    };
    for (const Case& c : cases) {
        const SharedHandoff got = handoffFor(SharedContent::fromArguments(c.arguments));
        EXPECT_EQ(got.kind, c.kind) << c.title.toStdString();
        EXPECT_EQ(got.chatArguments, c.handed) << c.title.toStdString();
        EXPECT_EQ(got.title, c.title);
        EXPECT_EQ(got.detail, c.detail) << c.title.toStdString();
    }
    EXPECT_EQ(handoffFor(SharedContent::fromArguments({{"sharedFilePath", photo}, {"mimeType", "image/png"}})).imageUrls,
              QStringList{QUrl::fromLocalFile(photo).toString()});
}

TEST_F(ShareTargetTest, TheConversationsComeNotesFirstThenNewestAndTheSearchNarrowsThem) {
    auto model = screen({{"sharedText", "hi"}});
    auto titles = [&]() {
        QStringList out;
        for (const QVariant& r : model->rows()) out << r.toMap().value("title").toString();
        return out;
    };
    EXPECT_EQ(titles(), (QStringList{"my notes", "Klasse 4b", "Bo Adams", "Ada"}));
    EXPECT_EQ(model->rows()[0].toMap().value("subtitle"), "Only you");
    EXPECT_EQ(model->rows()[1].toMap().value("subtitle"), "Group");
    model->setQuery(" ADA ");
    EXPECT_EQ(titles(), (QStringList{"Bo Adams", "Ada"}));
    model->setQuery("zz");
    EXPECT_TRUE(titles().isEmpty());
    EXPECT_EQ(model->emptyText(), "No conversations match \"zz\"");
}

TEST_F(ShareTargetTest, APickOpensTheConversationPageWithTheContentOnce) {
    const QString photo = write("photo.png", "png");
    auto model = screen({{"sharedFilePath", photo}, {"mimeType", "image/png"}});
    model->pick("c-bo");
    ASSERT_EQ(navigator.routeNames(), (QStringList{"AuthWrapper", "chat"})) << "the share screen closed";
    const QVariantMap args = navigator.routes().back().arguments;
    EXPECT_EQ(args.value("chatId"), "c-bo");
    EXPECT_EQ(args.value("peerUserId"), "u-bo");
    EXPECT_EQ(args.value("displayName"), "Bo Adams");
    EXPECT_EQ(args.value("sharedImagePath"), photo);
    EXPECT_FALSE(args.value("isGroup").toBool());
    model->pick("g-1");
    EXPECT_EQ(navigator.routes().size(), 2u) << "once";
}

TEST_F(ShareTargetTest, OnTheDesktopThePickIsTheSplitViewsSelection) {
    desktop = true;
    auto model = screen({{"sharedText", "hello group"}});
    model->pick("g-1");
    ASSERT_EQ(selections.size(), 1);
    EXPECT_EQ(selections[0], (QVariantMap{{"chatId", "g-1"}, {"contactName", "Klasse 4b"}, {"contactId", ""},
                                          {"isGroup", true}, {"sharedText", "hello group"}}));
    EXPECT_EQ(navigator.routeNames(), QStringList{"AuthWrapper"});

    // The notes chat opens as the notes chat.
    auto notes = screen({{"sharedText", "memo"}});
    notes->pick(kMe);
    ASSERT_EQ(selections.size(), 2);
    EXPECT_EQ(selections[1].value("isNoteToSelf"), true);
    EXPECT_EQ(selections[1].value("contactId"), kMe);
}

TEST_F(ShareTargetTest, NothingIsHandedOnForAnotherAccountOrWithoutContent) {
    auto gone = screen({{"sharedFilePath", tmp.file("gone.pdf")}});
    EXPECT_FALSE(gone->canShare());
    gone->pick("c-ada");
    EXPECT_EQ(navigator.currentName(), "ShareTargetScreen");
    navigator.pop();

    auto model = screen({{"sharedText", "secret"}});
    owner = QStringLiteral("someone-else");
    model->pick("c-ada");
    EXPECT_EQ(navigator.routeNames(), QStringList{"AuthWrapper"}) << "closed, no conversation opened";
    EXPECT_TRUE(selections.isEmpty());
    model->pick("missing");
}

}  // namespace
}  // namespace velm::app
