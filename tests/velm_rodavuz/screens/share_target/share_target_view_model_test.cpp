// The "send to" screen: what the preview shows and what the conversation screen is handed
// for each kind of shared content, the search over the conversations, and the pick that
// opens the conversation (a page on the narrow layout, the split view's selection on the
// desktop) once.
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "velm_rodavuz/screens/share_target/share_target_view_model.h"
#include "core/completer.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QFile>
#include <QUrl>

#include <tuple>

#include <map>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

// Also the id of the notes chat in the fixture, so one value stands for both the signed-in account
// and its chat with itself.
constexpr char kMe[] = "me";

// Takes the last message time in whole seconds and scales it to microseconds. The name stays
// unset, so a direct chat built here gets its shown title from the stored person, and a group
// needs named() to have one.
chat::Chat chatRow(const QString& id, const QString& type, std::optional<QString> peer, qint64 lastAtSecs) {
    chat::Chat c;
    c.id = id;
    c.type = type;
    c.participantId = std::move(peer);
    c.lastMessageAt = core::DateTime::fromMicrosecondsSinceEpoch(lastAtSecs * 1000000, true);
    return c;
}

chat::Chat named(chat::Chat c, const QString& name) {
    c.name = name;
    return c;
}

chat::User user(const QString& id, const QString& username, const QString& displayName) {
    chat::User u;
    u.id = id;
    u.username = username;
    u.displayName = displayName;
    return u;
}

// The completer is taken by value, so the suspended coroutine holds its own share of it. The
// request can still be answered after its entry in the answers map has been replaced.
QCoro::Task<QList<QJsonObject>> answerOf(std::shared_ptr<core::Completer<QList<QJsonObject>>> answer) {
    QList<QJsonObject> rows = co_await answer->wait();
    co_return rows;
}

// The server's conversation of the pair: a full-length id, as the chat's id column holds.
constexpr char kServerChat[] = "5f0c8d2e-3b1a-4c7e-9d2f-0a1b2c3d4e5f";
// Throws from inside the coroutine, so the error reaches the caller when it awaits the task and
// not at the call itself. The text "offline" is what the snack bar test later looks for.
QCoro::Task<QString> serverChat(QJsonObject person) {
    if (person.value("id").toString() == QLatin1String("u-fail")) throw std::runtime_error("offline");
    co_return QString::fromLatin1(kServerChat);
}

// Hands the path back without ever suspending, so a pick that compresses a picture needs no clock
// step or completer in the tests.
QCoro::Task<QString> compressed(QString path) { co_return path; }

QJsonObject profile(const QString& id, const QString& username, const QString& name) {
    return QJsonObject{{"id", id}, {"username", username}, {"display_name", name}};
}

QStringList usernamesOf(const QVariantList& rows) {
    QStringList out;
    for (const QVariant& r : rows) out << r.toMap().value("username").toString();
    return out;
}

// The lambdas built in screen() capture the fixture and read its members when they are called. A
// test can therefore change owner, desktop, chats or compressTo after the model exists. The models
// are locals of the test bodies and so end before the fixture does.
class ShareTargetTest : public ::testing::Test {
protected:
    // Puts a route below the share screen, so that closing the screen leaves something to land on
    // and the tests can tell "closed" from "closed and a chat opened".
    ShareTargetTest() { navigator.push(QStringLiteral("AuthWrapper")); }

    // Writing a name again replaces the earlier file. The QFile is destroyed on return, which
    // flushes the bytes, so a caller can measure the size at once. The open is checked with EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    QString write(const QString& name, const QByteArray& bytes) {
        QFile f(tmp.file(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return tmp.file(name);
    }

    // Pushes the route first and then builds the model from the same arguments, as both must
    // describe the same content. Each call overwrites shareHandle, so only the screen made last
    // can be closed by its model's closeScreen.
    std::unique_ptr<ShareTargetViewModel> screen(const QVariantMap& arguments) {
        shareHandle = navigator.push(QStringLiteral("ShareTargetScreen"), arguments);
        ShareTargetActions actions;
        actions.conversations.conversations = [this]() { return chats; };
        actions.conversations.currentUserId = [this]() { return owner; };
        // The search text comes from the label beside the chat, found by id, and not from the
        // row's title. It is lower-cased here, so a query has to be lower-cased too before it can
        // match. An unknown chat has no texts.
        actions.conversations.searchTexts = [this](const chat::Chat& c) {
            for (const auto& [chat, label] : chats)
                if (chat.id == c.id) return QStringList{label.toLower()};
            return QStringList{};
        };
        actions.conversations.syncAvatars = [this](QStringList ids) { avatarSyncs << ids; };
        // A person who is not in the map is still answered, with an observed user that holds no
        // value.
        actions.conversations.peer = [this](const QString& id) {
            return people.count(id) ? ObservedUser::of(people.at(id)) : ObservedUser::of(std::nullopt);
        };
        // The id is noted before the conversation is requested, so madeChatsFor counts failed
        // attempts as well as successful ones.
        actions.conversations.directChatWith = [this](QJsonObject person) {
            madeChatsFor << person.value("id").toString();
            return serverChat(person);
        };
        // Each lookup gets its own completer under its text, so a test can finish the lookups in
        // whatever order it likes. Nothing is answered until the test completes it.
        actions.findUsers = [this](QString text) {
            asked << text;
            answers[text] = std::make_shared<core::Completer<QList<QJsonObject>>>();
            return answerOf(answers[text]);
        };
        // A picture without an entry comes back under its own path, as if compressing had changed
        // nothing. An entry holding an empty path stands for a picture that could not be
        // processed.
        actions.compressImage = [this](QString path) { return compressed(compressTo.value(path, path)); };
        actions.snacks = &snacks;
        actions.dialogs = &dialogs;
        actions.opener.desktopLayout = [this]() { return desktop; };
        actions.opener.selectInSplitView = [this](const QVariantMap& s) { selections << s; };
        // The predicate is false only for the share screen's own handle, so popping stops at the
        // first route that is something else and the route below stays.
        actions.opener.closeScreen = [this]() { navigator.popUntil([this](const Route& r) { return r.handle != shareHandle; }); };
        actions.navigator = [this]() -> Navigator& { return navigator; };
        return std::make_unique<ShareTargetViewModel>(std::move(actions), SharedContent::fromArguments(arguments));
    }

    test::FakeClockScope clock;
    test::TempDir tmp;
    test::LogCapture logs;
    Navigator navigator;
    // Handle of the share screen pushed last. closeScreen reads it when it runs, not when the
    // model is built.
    int shareHandle = 0;
    bool desktop = false;
    // Changing it in the middle of a test acts as an account switch under a model that is already
    // open.
    std::optional<QString> owner = QString(kMe);
    QList<QVariantMap> selections;
    QStringList asked;
    QStringList madeChatsFor;
    QList<QStringList> avatarSyncs;
    SnackBarHost snacks;
    // Built from navigator, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    DialogService dialogs{navigator};
    QMap<QString, QString> compressTo;  // picture -> what compressing it gives
    std::map<QString, std::shared_ptr<core::Completer<QList<QJsonObject>>>> answers;
    // Each chat is paired with the label the search looks through. The rows are deliberately in
    // neither the expected order nor time order, so a list that merely kept this order would fail
    // the sorting test.
    std::vector<std::pair<chat::Chat, QString>> chats{
        {chatRow("c-ada", "direct", "u-ada", 100), "Ada"},
        {chatRow(kMe, "direct", std::nullopt, 10), "my notes"},
        {named(chatRow("g-1", "group", std::nullopt, 300), "Klasse 4b"), "Klasse 4b"},
        {chatRow("c-bo", "direct", "u-bo", 200), "Bo Adams"},
    };
    // The people of the direct chats as this device stores them.
    std::map<QString, chat::User> people{{"u-ada", user("u-ada", "ada", "Ada")}, {"u-bo", user("u-bo", "bo", "Bo Adams")}};
};

// Calls handoffFor directly, with no screen or model, so only the reading of the content is under
// test. The files have to exist before the table is built, since their paths and sizes are part of
// the expected values.
TEST_F(ShareTargetTest, EachKindOfContentHasItsPreviewAndItsArguments) {
    const QString photo = write("photo.png", "png");
    const QString clip = write("clip.mp4", "mp4");
    // 1536 bytes are 1.5 times 1024, which gives the "1.5 KB" expected in the detail line.
    const QString pdf = write("report.pdf", QByteArray(1536, 'p'));
    const QString card = write("ada.vcf", "BEGIN:VCARD\r\nFN:Ada L\r\nTEL:+1 555\r\nTEL:+1 556\r\nEND:VCARD\r\n");
    const QString broken = write("broken.vcf", "not a card");
    // The empty FN falls back to the name "Contact". The first two numbers differ in spelling but
    // both reduce to the digits 12345, so only the first spelling is kept, and "9" follows. The
    // upper-case extension must still mark the file as a contact, as its type is given as
    // application/octet-stream.
    const QString twice = write("CARD.VCF", "BEGIN:VCARD\r\nFN:\r\nTEL:+1 (23) 4-5\r\nTEL:+123 45\r\nTEL:9\r\nEND:VCARD\r\n");
    // Listed below without a type, so the .vcf extension alone has to lead to the contact reader,
    // which then refuses a card with no number.
    const QString noPhone = write("nophone.vcf", "BEGIN:VCARD\r\nFN:Ada L\r\nEND:VCARD\r\n");
    // The card's own text, passed where a path is expected; it has to be read as a card and not
    // looked up as a file.
    const QString inlineCard = "BEGIN:VCARD\r\nFN:Bo\r\nTEL:1\r\nEND:VCARD\r\n";
    // handed is compared as a whole map, so a surplus key fails just as a missing one does. It is
    // empty for content that cannot be shared.
    struct Case {
        QVariantMap arguments;
        QString kind;
        QVariantMap handed;
        QString title;
        QString detail;
    };
    // A file without a type is handed on as application/octet-stream. In the batch, the item with
    // an empty path is dropped, so three items give "2 items" and one photo. The path gone.png is
    // never written, which makes it the case of a file that has vanished.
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
         "Shared contact is empty."},
        {{{"sharedFilePath", twice}, {"mimeType", "application/octet-stream"}},
         "contact",
         {{"sharedContact", QVariantMap{{"name", "Contact"}, {"phones", QVariantList{"+1 (23) 4-5", "9"}}}}},
         "Contact",
         "+1 (23) 4-5, 9"},
        {{{"sharedFilePath", noPhone}}, "unavailable", {}, "Nothing to share",
         "Shared contact has no phone number — nothing to send."},
        {{{"sharedFilePath", inlineCard}, {"mimeType", "text/x-vcard"}},
         "contact",
         {{"sharedContact", QVariantMap{{"name", "Bo"}, {"phones", QVariantList{"1"}}}}},
         "Bo",
         "1"},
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
    // The preview wants a file URL, while chatArguments carries the plain path of the same
    // picture.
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
    // The notes chat has the oldest message, at 10 seconds, yet comes first. The others follow by
    // time: 300, 200, 100.
    EXPECT_EQ(titles(), (QStringList{"my notes", "Klasse 4b", "Bo Adams", "Ada"}));
    // The query is trimmed and its case ignored. "ada" is found in "ada" and also inside "bo
    // adams", and the matches keep their newest-first order, 200 before 100.
    model->setQuery(" ADA ");
    EXPECT_EQ(titles(), (QStringList{"Bo Adams", "Ada"}));
    model->setQuery("zz");
    EXPECT_TRUE(titles().isEmpty());
    EXPECT_EQ(model->emptyText(), "No results found");
}

// A row shows what the conversation list shows: the person's name as stored, the last
// message, its time, the unread count and the picture. A group without a name opens as
// "Group Chat", a person whose only name is an all-digit username as "@" + it.
TEST_F(ShareTargetTest, TheRowsShowTheListsLinesAndOpenUnderTheNamesTheyShow) {
    // One moment is shared by all rows, so the ages set below turn into exact labels.
    const core::DateTime now = core::DateTime::now();
    // Replaces the time chatRow() set, which is why the rows below pass 0 there. 5 * 60 seconds
    // back becomes "5m ago", 2 * 3600 "2h ago" and 3 * 86400 "3d ago".
    const auto at = [&now](chat::Chat c, qint64 secondsAgo, const QString& text, qint64 unread = 0) {
        c.lastMessageAt = now.addSeconds(-secondsAgo);
        c.lastMessageText = text;
        c.unreadCount = unread;
        return c;
    };
    people["u-num"] = user("u-num", "123456", "");
    // The group's name is three spaces, which has to count as no name at all.
    chats = {{at(chatRow("c-bo", "direct", "u-bo", 0), 5 * 60, "See you at 5", 3), "Bo"},
             {at(named(chatRow("g-2", "group", std::nullopt, 0), "   "), 2 * 3600, "Bring snacks"), ""},
             {at(chatRow("c-num", "direct", "u-num", 0), 3 * 86400, "ok"), ""}};
    auto model = screen({{"sharedText", "hi"}});
    const QVariantList rows = model->rows();
    ASSERT_EQ(rows.size(), 3);
    // An empty title with placeholder set means the row shows no name of its own, although the
    // same chat opens under "@123456" further down.
    struct Expected {
        QString title;
        bool placeholder;
        QString preview, time;
        qint64 unread;
        const char* disc;
    };
    const QList<Expected> expected{{"Bo Adams", false, "See you at 5", "5m ago", 3, "velm::app::UserAvatarState"},
                                   {"Group Chat", false, "Bring snacks", "2h ago", 0, "velm::app::GroupAvatarState"},
                                   {"", true, "ok", "3d ago", 0, "velm::app::UserAvatarState"}};
    for (int i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const QVariantMap row = rows[i].toMap();
        EXPECT_EQ(row.value("title").toString(), expected[i].title);
        EXPECT_EQ(row.value("placeholder").toBool(), expected[i].placeholder);
        EXPECT_EQ(row.value("subtitle").toString(), expected[i].preview);
        EXPECT_EQ(row.value("time").toString(), expected[i].time);
        EXPECT_EQ(row.value("unreadCount").toLongLong(), expected[i].unread);
        // The picture travels in the row as a QObject pointer, so its class name tells a person's
        // disc from a group's. The null check must be an ASSERT, because the next line
        // dereferences the pointer.
        const QObject* disc = row.value("avatar").value<QObject*>();
        ASSERT_NE(disc, nullptr);
        EXPECT_STREQ(disc->metaObject()->className(), expected[i].disc);
    }
    model->pick("c-num");
    EXPECT_EQ(navigator.routes().back().arguments.value("displayName"), "@123456");
    // A model opens one conversation only, so the second pick needs a fresh screen.
    auto again = screen({{"sharedText", "hi"}});
    again->pick("g-2");
    EXPECT_EQ(navigator.routes().back().arguments.value("displayName"), "Group Chat");

    // The shared type is read as given: an upper-case image type is no image type.
    const QString photo = write("shot.png", "png");
    // The .png extension does not rescue the file: for pictures the given type decides, unlike
    // contact cards, where the extension counts too.
    EXPECT_EQ(handoffFor(SharedContent::fromArguments({{"sharedFilePath", photo}, {"mimeType", "IMAGE/PNG"}})).kind,
              "document");
    EXPECT_EQ(handoffFor(SharedContent::fromArguments({{"sharedFilePath", photo}, {"mimeType", "image/png"}})).kind,
              "image");
}

// Users are looked up 400 ms after the last key, from two characters; the people who already
// have a direct chat and the account itself are left out; a slower answer to an older text
// never replaces the newest one.
TEST_F(ShareTargetTest, TheUserSearchWaitsForTypingAndShowsOnlyTheNewestAnswer) {
    auto model = screen({{"sharedText", "hi"}});
    model->setQuery("z");
    clock.clock.advance(1000);
    EXPECT_TRUE(asked.isEmpty()) << "one character asks nothing";
    EXPECT_FALSE(model->showPeopleHeader());
    model->setQuery("zo");
    // One millisecond short of the wait. The next key restarts it, so 798 ms after "zo" nothing
    // has been asked, and the single millisecond added later completes the 400 for "zoe" alone.
    clock.clock.advance(399);
    model->setQuery("zoe");
    clock.clock.advance(399);
    EXPECT_TRUE(asked.isEmpty());
    clock.clock.advance(1);
    EXPECT_EQ(asked, QStringList{"zoe"});
    EXPECT_TRUE(model->searching());
    EXPECT_TRUE(model->showPeopleHeader());
    // The lookup for "zoe" is still unanswered here, so two requests are now open at the same
    // time.
    model->setQuery("zoey");
    clock.clock.advance(400);
    // The newer request is answered first on purpose; in the usual order the late answer could not
    // show whether it overwrites the list.
    answers["zoey"]->complete({profile("u-zoey", "zoey", "Zoey")});
    answers["zoe"]->complete({profile("u-zoe", "zoe", "Zoe")});
    EXPECT_EQ(usernamesOf(model->people()), QStringList{"zoey"}) << "the older answer came last";

    model->setQuery("bo");
    clock.clock.advance(400);
    // u-bo drops out because c-bo is already a direct chat with that person, and kMe because it is
    // the account itself. Both are recognised by id, since the usernames here differ from the
    // stored ones.
    answers["bo"]->complete({profile("u-bo", "bo_adams", "Bo Adams"), profile(kMe, "me_myself", "Me"),
                             profile("u-bob", "bob", "")});
    EXPECT_EQ(usernamesOf(model->people()), QStringList{"bob"});
    EXPECT_EQ(model->people()[0].toMap().value("name"), "bob") << "no display name: the username";
    // Pictures are requested only for the people left after filtering.
    EXPECT_EQ(avatarSyncs.back(), QStringList{"u-bob"});
    EXPECT_TRUE(model->showConversationsHeader()) << "Bo Adams matches";
}

// A user found opens the server's conversation of the pair (stored first), with the content;
// a failure says so and leaves the screen open for another pick.
TEST_F(ShareTargetTest, AUserFoundOpensTheServersConversationWithTheContent) {
    auto model = screen({{"sharedText", "look"}});
    model->setQuery("ne");
    clock.clock.advance(400);
    answers["ne"]->complete({profile("u-fail", "ned", "Ned"), profile("u-new", "newton", "Isaac")});
    // The index refers to the people() list as shown, so 0 is u-fail, whose conversation request
    // throws.
    model->pickUser(0);
    EXPECT_EQ(snacks.text(), "Failed to prepare file: offline");
    EXPECT_EQ(navigator.currentName(), "ShareTargetScreen");
    // Works only because a failed attempt gives the model back its one pick; a model that stayed
    // locked would ignore this call.
    model->pickUser(1);
    EXPECT_EQ(madeChatsFor, (QStringList{"u-fail", "u-new"}));
    ASSERT_EQ(navigator.routeNames(), (QStringList{"AuthWrapper", "chat"}));
    const QVariantMap args = navigator.routes().back().arguments;
    // The chat id is the one the server returned, while the person's id goes separately into
    // peerUserId.
    EXPECT_EQ(args.value("chatId"), kServerChat);
    EXPECT_EQ(args.value("peerUserId"), "u-new");
    EXPECT_EQ(args.value("displayName"), "Isaac");
    EXPECT_EQ(args.value("sharedText"), "look");
    // The screen is already closed, so the pick is ignored before any request is made: the count
    // stays at 2, the failed attempt included.
    model->pickUser(1);
    EXPECT_EQ(madeChatsFor.size(), 2) << "once";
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
    // compressTo has no entry for this picture, so the path handed on is the original one.
    EXPECT_EQ(args.value("sharedImagePath"), photo);
    EXPECT_FALSE(args.value("isGroup").toBool());
    model->pick("g-1");
    EXPECT_EQ(navigator.routes().size(), 2u) << "once";
}

// Each kind has its limit in MB; exactly the limit passes, one byte more is refused with the
// size shown to one decimal. Texts and batches have none.
TEST(ShareTargetLimits, AFileOverItsKindsLimitIsRefusedWithItsSize) {
    // A MB is 1048576 bytes: 33000000 bytes are 31.47 MB, shown as 31.5, and 209715200 are exactly
    // 200 MB. One byte more still reads "200.0 MB" but is refused, so bytes are compared and not
    // the rounded figure. A limit of 0 means no limit.
    const QList<std::tuple<int, qint64, QString>> cases{
        {30, 33000000, "File size is 31.5 MB. Maximum allowed size is 30 MB.\n\nPlease select a smaller file."},
        {200, 209715200, ""},
        {200, 209715201, "File size is 200.0 MB. Maximum allowed size is 200 MB.\n\nPlease select a smaller file."},
        {45, 2000000, ""},
        {0, 999999999, ""},
    };
    for (const auto& [limit, bytes, text] : cases) {
        SharedHandoff h;
        h.limitMb = limit;
        h.bytes = bytes;
        // A file that passes yields no text; value_or turns that into the empty string used in the
        // table.
        EXPECT_EQ(tooLargeText(h).value_or(QString()), text) << limit << " " << bytes;
    }
}

// A picture is measured as the send path will send it: a large photo that compresses small
// passes; one still over 30 MB is refused; one that cannot be prepared stays on the screen.
TEST_F(ShareTargetTest, APictureIsCompressedBeforeItsSizeIsChecked) {
    // Writes one byte and then stretches the file to the wanted size, so large pictures need no
    // real content.
    const auto sized = [this](const QString& name, qint64 bytes) {
        const QString path = write(name, "x");
        QFile(path).resize(bytes);
        return path;
    };
    // 40 MB is over the 30 MB limit, so the pick can succeed only if the 2 MB result is what gets
    // measured.
    const QString photo = sized("big.jpg", 40LL * 1048576);
    compressTo[photo] = sized("send_std_big.jpg", 2LL * 1048576);
    auto model = screen({{"sharedFilePath", photo}, {"mimeType", "image/jpeg"}});
    model->pick("c-bo");
    ASSERT_FALSE(dialogs.asked().empty());
    EXPECT_EQ(dialogs.asked().front().message, "Preparing image...");
    ASSERT_EQ(navigator.routeNames(), (QStringList{"AuthWrapper", "chat"}));
    // The conversation receives the compressed file, not the picture that was shared.
    EXPECT_EQ(navigator.routes().back().arguments.value("sharedImagePath"), compressTo[photo]);
    // Takes the opened chat off again, so the next screen starts from the same stack as the first.
    navigator.pop();

    compressTo[photo] = sized("still_big.jpg", 33000000);
    auto large = screen({{"sharedFilePath", photo}, {"mimeType", "image/jpeg"}});
    large->pick("c-bo");
    ASSERT_EQ(navigator.currentName(), "dialog");
    EXPECT_EQ(dialogs.title(), "File Too Large");
    EXPECT_EQ(dialogs.message(), "File size is 31.5 MB. Maximum allowed size is 30 MB.\n\nPlease select a smaller file.");
    // The refusal is a dialog above the share screen, and answering it uncovers that screen, which
    // can then take another pick.
    dialogs.answer(dialogs.currentHandle(), "OK");
    EXPECT_EQ(navigator.currentName(), "ShareTargetScreen");
    navigator.pop();

    // The key is present, so the fallback to the original path does not apply and the compressor
    // returns an empty path.
    compressTo[photo] = QString();
    auto broken = screen({{"sharedFilePath", photo}, {"mimeType", "image/jpeg"}});
    broken->pick("c-bo");
    EXPECT_EQ(snacks.text(), "Failed to process image");
    EXPECT_EQ(navigator.currentName(), "ShareTargetScreen") << "the screen stays for another pick";
}

TEST_F(ShareTargetTest, OnTheDesktopThePickIsTheSplitViewsSelection) {
    desktop = true;
    auto model = screen({{"sharedText", "hello group"}});
    model->pick("g-1");
    ASSERT_EQ(selections.size(), 1);
    // The split view takes other keys than the page: contactName and contactId in place of
    // displayName and peerUserId. A group has no single contact, so contactId is empty. The shared
    // content lies in the same map.
    EXPECT_EQ(selections[0], (QVariantMap{{"chatId", "g-1"}, {"contactName", "Klasse 4b"}, {"contactId", ""},
                                          {"isGroup", true}, {"sharedText", "hello group"}}));
    // The share screen closes here as well, but no chat page is pushed.
    EXPECT_EQ(navigator.routeNames(), QStringList{"AuthWrapper"});

    // The notes chat opens as the notes chat.
    auto notes = screen({{"sharedText", "memo"}});
    notes->pick(kMe);
    ASSERT_EQ(selections.size(), 2);
    EXPECT_EQ(selections[1].value("isNoteToSelf"), true);
    // The notes chat has no participant stored, so the account's own id is filled in as the
    // contact.
    EXPECT_EQ(selections[1].value("contactId"), kMe);
}

TEST_F(ShareTargetTest, NothingIsHandedOnForAnotherAccountOrWithoutContent) {
    // The path is never written, so the content is unavailable and a pick must change nothing.
    auto gone = screen({{"sharedFilePath", tmp.file("gone.pdf")}});
    EXPECT_FALSE(gone->canShare());
    gone->pick("c-ada");
    EXPECT_EQ(navigator.currentName(), "ShareTargetScreen");
    navigator.pop();

    auto model = screen({{"sharedText", "secret"}});
    // Switched after the model was built, so the account has to be checked at the moment of the
    // pick. The screen closes without passing the text on.
    owner = QStringLiteral("someone-else");
    model->pick("c-ada");
    EXPECT_EQ(navigator.routeNames(), QStringList{"AuthWrapper"}) << "closed, no conversation opened";
    EXPECT_TRUE(selections.isEmpty());
    // An unknown id on a model that has already closed; nothing is checked afterwards, so the call
    // only has to return normally.
    model->pick("missing");
}

}  // namespace
}  // namespace velm::app
