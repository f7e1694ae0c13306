// The chat's details pages over a real chat database: the starred list, the contact's page
// with its media tabs and actions, and the announcement pager. Received view-once media is
// never listed or offered by any of them.
#include "velm_rodavuz/screens/chat/announcement_detail_screen.h"
#include "velm_rodavuz/screens/chat/media_gallery.h"
#include "velm_rodavuz/screens/chat/report_dialog.h"
#include "velm_rodavuz/screens/chat/starred_messages_screen.h"
#include "velm_rodavuz/screens/contact_info/contact_info_screen.h"
#include "velm_rodavuz/widgets/block_scope_choice.h"
#include "velm_rodavuz/screens/contact_info/profile_media.h"

#include "tests/velm_rodavuz/support/support_inbox.h"
#include "tests/velm_chat/database/chat_db_fixture.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/filter.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/messaging/messaging_facade.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/view_once_marker.h"
#include "velm_rodavuz/screens/chat/bubbles/media_item_view_model.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include "tests/support/task_runner.h"

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace details_pages_test {

using test::kChat1;
using test::kOwnerA;
using test::kOwnerB;
using test::testId;

// Wraps a value in a task that finishes without waiting, for service callbacks that must return
// one. The value is taken by copy, so the task does not depend on the caller's variable.
template <typename T>
QCoro::Task<T> ready(T value) {
    co_return value;
}

// The marker as a string, so it can be appended to a caption or stand alone as the whole content.
const QString kViewOnce = QString(QChar(chat::view_once_marker::kViewOnceMarker));

class DetailsPagesTest : public test::ProviderTest {
protected:
    // All pages here read this one direct chat with kOwnerB, so it is stored before a test adds
    // messages.
    DetailsPagesTest() { db().createChat(test::ChatDbFixture::direct(kChat1, kOwnerB)); }

    // Message n of the chat: its type, sender, content and whether it is starred.
    void add(int n, const char* type, const QString& sender, const QString& content, bool starred = false,
             qint64 minutesAgo = 0) {
        auto m = test::ChatDbFixture::message(n, kChat1, sender);
        m.type = QString::fromLatin1(type);
        m.content = content;
        m.isStarred = starred;
        // A larger minutesAgo makes an older message. Tests that check an order pass different
        // values, as messages added with the default 0 would differ only by the moment of the
        // call.
        m.createdAt = core::DateTime::nowUtc().addSeconds(-60 * minutesAgo);
        // Everything but text gets a media path, with .jpg even for a video or a document; no file
        // is written for it.
        if (m.type.value() != QLatin1String("text")) m.mediaPath = QStringLiteral("media/") + testId('m', n) + ".jpg";
        db().insert(m);
    }
    static QStringList idsOf(const std::vector<chat::Message>& rows) {
        QStringList out;
        for (const chat::Message& m : rows) out << m.id;
        return out;
    }

    // The starred list of kChat1 whose forwards are written down as "id|image path".
    StarredMessagesScreen::Input forwardingInput() {
        // The fields are filled by position: the chat, the name in the title, the jump callback,
        // the group flag, two more left empty, then the dialogs and the snack bars.
        StarredMessagesScreen::Input in{kChat1, QStringLiteral("Ben"), {}, false, {}, nullptr, &dialogs, &snacks};
        in.forward = [this](const chat::Message& row, std::optional<QString> image) {
            // "-" stands for a forward without an image of its own, so the log tells a plain
            // forward from one that carries an edited picture.
            forwarded << row.id + "|" + image.value_or("-");
        };
        return in;
    }

    Navigator navigator;
    // Built on navigator, which is therefore declared first and destroyed last of the two.
    DialogService dialogs{navigator};
    SnackBarHost snacks;
    QStringList forwarded;
};

TEST(ProfileMedia, LinksDatesAndSizesReadAsTheTabsShowThem) {
    EXPECT_EQ(profile_media::findLinks("see example.com, www.velm.io, and https://a.b/c?d=1."),
              (QStringList{"example.com", "www.velm.io,", "https://a.b/c?d=1."}));
    // Repeated links are kept, one entry for each time they occur.
    EXPECT_EQ(profile_media::findLinks("twice: ab.org ab.org"), (QStringList{"ab.org", "ab.org"}));
    EXPECT_TRUE(profile_media::findLinks("no link here.").isEmpty());

    // One in the morning is chosen on purpose: two hours earlier is the day before on the UTC
    // calendar, yet still "Today". The label counts whole days elapsed, so 30 hours make one and
    // 72 make three. A time three hours ahead also reads as "Today".
    const core::DateTime now = core::DateTime::utc(2025, 3, 10, 1, 0);
    struct Case {
        qint64 hoursAgo;
        const char* text;
    };
    for (const Case& c : {Case{2, "Today"}, Case{-3, "Today"}, Case{30, "Yesterday"}, Case{72, "3d ago"}}) {
        SCOPED_TRACE(c.hoursAgo);
        EXPECT_EQ(profile_media::formatDate(now.addSeconds(-3600 * c.hoursAgo), now), c.text);
    }
    // After eight days the label is a plain date, day before month: 2 March gives "2/3/2025". The
    // time is local and at noon, so no time zone moves it to a neighbouring day.
    const core::DateTime eightDays = core::DateTime::local(2025, 3, 2, 12, 0);
    EXPECT_EQ(profile_media::formatDate(eightDays, eightDays.addSeconds(8 * 86400)), "2/3/2025");
    EXPECT_EQ(profile_media::formatFileSize(std::nullopt), "");
    // Units step by 1024: 1023 stays in bytes, 1536 / 1024 gives 1.5 KB, and 3 * 1048576 bytes
    // give 3.0 MB. An unknown size gives an empty text.
    EXPECT_EQ(profile_media::formatFileSize(1023), "1023 B");
    EXPECT_EQ(profile_media::formatFileSize(1536), "1.5 KB");
    EXPECT_EQ(profile_media::formatFileSize(3 * 1048576), "3.0 MB");
}

TEST_F(DetailsPagesTest, ReceivedViewOnceMediaIsLeftOutOfTheMediaTabsAndTheStarredList) {
    add(1, "image", kOwnerB, "look" + kViewOnce, true, 5);  // received, view once
    add(2, "image", kOwnerB, "holiday", true, 4);
    add(3, "video", kOwnerB, kViewOnce, true, 3);  // received, view once
    add(4, "image", kOwnerA, "mine" + kViewOnce, true, 2);  // sent by the user: kept
    add(5, "text", kOwnerB, "a link velm.app here", true, 1);

    const profile_media::Lists lists = test::runTask(profile_media::readMedia(kChat1, kOwnerA));
    // The media tab lists newest first: message 4 is two minutes old and message 2 is four.
    // Message 1 is missing because it was received view once, while message 4 bears the same
    // marker but was sent by kOwnerA.
    EXPECT_EQ(idsOf(lists.images), (QStringList{testId('m', 4), testId('m', 2)}));
    // The only video is message 3, whose content is nothing but the marker.
    EXPECT_TRUE(lists.videos.empty());
    const std::vector<profile_media::LinkItem> links =
        test::runTask(profile_media::readLinks(kChat1, kOwnerA, QStringLiteral("Ben")));
    ASSERT_EQ(links.size(), 1u);
    // The label is the name passed to readLinks for the other side of the chat.
    EXPECT_EQ(links[0].senderLabel, "Ben");

    StarredMessagesScreen starred({kChat1, QStringLiteral("Ben"), {}, false, {}, nullptr});
    starred.start();
    // The same messages in the opposite order to the media tab, oldest first, and again without 1
    // and 3.
    EXPECT_EQ(idsOf(starred.rows()), (QStringList{testId('m', 2), testId('m', 4), testId('m', 5)}));
    // Hidden rows must not leave an empty bubble behind, so the bubbles are counted as well as the
    // rows.
    EXPECT_EQ(starred.bubbles().size(), 3);
}

TEST_F(DetailsPagesTest, TheStarredListFollowsTheStoredRowsAndOpensAMessageInItsChat) {
    add(1, "text", kOwnerB, "first", true, 3);
    add(2, "text", kOwnerA, "second", true, 2);
    add(3, "text", kOwnerB, "not starred", false, 1);
    QStringList jumped;
    // The third field receives the id when a message is opened in its chat; here it only writes
    // the id down.
    StarredMessagesScreen starred({kChat1, QStringLiteral("Ben"), [&](const QString& id) { jumped << id; }, false, {}, nullptr});
    starred.start();
    EXPECT_EQ(starred.title(), "Starred — Ben");
    EXPECT_EQ(starred.listState(), "list");
    EXPECT_EQ(idsOf(starred.rows()), (QStringList{testId('m', 1), testId('m', 2)})) << "oldest first";

    // Changes the stored row. The list follows by itself once the work has settled, with no second
    // start.
    starred.unstar(testId('m', 1));
    settle();
    EXPECT_EQ(idsOf(starred.rows()), (QStringList{testId('m', 2)})) << "unstarring shows at once";
    starred.openInChat(testId('m', 2));
    EXPECT_EQ(jumped, (QStringList{testId('m', 2)}));
    // This was the last starred row, so the state changes from "list" to "empty".
    starred.unstar(testId('m', 2));
    settle();
    EXPECT_EQ(starred.listState(), "empty");

    // In a group a sender without a label is "Member", and so is every quoted author.
    auto reply = test::ChatDbFixture::message(4, kChat1, kOwnerB);
    // Message 1 is no longer starred by now but still stored, so the reply can refer to it while
    // being the only row of this list.
    reply.isStarred = true;
    reply.replyToMessageId = testId('m', 1);
    db().insert(reply);
    // The same chat opened with the group flag set and no labels given, which leads to the
    // fallback name.
    StarredMessagesScreen group({kChat1, QStringLiteral("Club"), {}, true, {}, nullptr});
    group.start();
    ASSERT_EQ(group.bubbles().size(), 1);
    auto* bubble = static_cast<MessageBubbleViewModel*>(group.bubbles().first());
    EXPECT_EQ(bubble->property("senderName").toString(), "Member");
}

// From a starred bubble's menu: a forward hands the row to the chat's forward flow, and a
// delete asks first and removes the message from this device, the list following at once.
TEST_F(DetailsPagesTest, AStarredMessageIsForwardedOrDeletedFromThisDevice) {
    add(1, "text", kOwnerB, "first", true, 2);
    add(2, "image", kOwnerB, "", true, 1);
    // The script reads this variable by reference each time it is asked, so assigning a new answer
    // below changes what the next dialog returns.
    std::optional<QString> answer = QStringLiteral("Cancel");
    dialogs.setScript([&answer](const DialogRequest&) { return answer; });
    StarredMessagesScreen starred(forwardingInput());
    starred.start();
    ASSERT_TRUE(starred.canForward());
    starred.forward(testId('m', 2), QStringLiteral("/tmp/edited.jpg"));
    starred.forward(testId('m', 1));
    // The edited image travels with the row it was made from; the text message has none and shows
    // as "-".
    EXPECT_EQ(forwarded, (QStringList{testId('m', 2) + "|/tmp/edited.jpg", testId('m', 1) + "|-"}));

    starred.deleteHere(testId('m', 1));
    settle();
    EXPECT_EQ(dialogs.asked().back().title, "Delete message?");
    // The dialog was shown and answered "Cancel", so both rows are still listed.
    EXPECT_EQ(starred.rows().size(), 2u) << "a cancelled delete keeps the message";
    answer = QStringLiteral("Delete");
    starred.deleteHere(testId('m', 1));
    settle();
    EXPECT_EQ(idsOf(starred.rows()), (QStringList{testId('m', 2)}));
    // Checked in the database as well, since the row could vanish from the list and still be
    // stored.
    EXPECT_FALSE(chat::DatabaseService::instance().getMessageById(testId('m', 1)));
    EXPECT_EQ(snacks.text(), "Message deleted");

    StarredMessagesServices failing;
    // The co_return makes the lambda a coroutine. The exception is therefore kept in the task and
    // raised where the screen awaits it, not thrown out of the call itself.
    failing.deleteHere = [](QString) -> QCoro::Task<> { throw std::runtime_error("disk full"); co_return; };
    StarredMessagesScreen broken({kChat1, QStringLiteral("Ben"), {}, false, {}, nullptr, &dialogs, &snacks}, failing);
    broken.start();
    broken.deleteHere(testId('m', 2));
    settle();
    // The exception's text ends up in the bar, and the row stays because nothing was deleted.
    EXPECT_EQ(snacks.text(), "Failed to delete message: disk full");
    EXPECT_EQ(broken.rows().size(), 1u);
}

// A tap on a starred picture pages through the chat's starred pictures and videos, oldest
// first, from it: media not starred, not arrived or received view once is left out, and a
// message that is not among them opens nothing. The gallery forwards through the chat's
// forward flow; its delete asks, removes the message from this device and the list follows.
TEST_F(DetailsPagesTest, AStarredPictureOpensTheGalleryOfTheChatsStarredMedia) {
    // The gallery has to turn the relative paths stored in the rows into files in the program's
    // folders, so the resolver is set up first.
    test::runTask(chat::MediaPathResolver::initialize());
    add(1, "image", kOwnerB, "beach", true, 6);
    add(2, "text", kOwnerB, "hello", true, 5);
    add(3, "video", kOwnerA, "", true, 4);
    add(4, "image", kOwnerB, "not starred", false, 3);
    add(5, "image", kOwnerB, "", true, 2);
    // Starred and holding a path, but its download failed: this is the picture that has not
    // arrived.
    db().execute("UPDATE messages SET download_status = 'failed' WHERE id = ?", {testId('m', 5)});
    add(6, "image", kOwnerB, kViewOnce, true, 1);
    add(7, "image", kOwnerB, "sunset", true, 0);
    // Where received pictures are kept: the gallery shows only files inside the program's folders.
    db().execute("UPDATE messages SET media_path = 'image_messages/' || id || '.jpg' WHERE media_path IS NOT NULL");
    // Each dialog in this test is answered with "Delete", so the gallery's question is confirmed
    // as soon as it appears.
    dialogs.setScript([](const DialogRequest&) { return std::optional<QString>(QStringLiteral("Delete")); });
    StarredMessagesScreen starred(forwardingInput());
    starred.start();
    MediaGallery& gallery = starred.gallery();
    // Collects the ids from the gallery as it stands at the call, not from a copy made when it
    // opened.
    const auto galleryIds = [&] {
        QStringList ids;
        for (const MediaItem& item : gallery.items()) ids << item.messageId;
        return ids;
    };

    // The bubble is found by its message id, so the test does not rest on its position in the
    // list.
    MessageBubbleViewModel* sunset = nullptr;
    for (QObject* b : starred.bubbles())
        if (auto* bubble = qobject_cast<MessageBubbleViewModel*>(b); bubble->messageId() == testId('m', 7)) sunset = bubble;
    ASSERT_NE(sunset, nullptr);
    ASSERT_EQ(sunset->mediaBubbles().size(), 1);
    // Opens the media item inside the bubble, the way a tap does, so the path from bubble to
    // screen to gallery is covered too.
    qobject_cast<MediaItemViewModel*>(sunset->mediaBubbles().first())->open();
    ASSERT_EQ(gallery.state(), QStringLiteral("viewer"));
    // Of the seven messages 2 is text, 4 is not starred, 5 failed to arrive and 6 was received
    // view once, which leaves 1, 3 and 7.
    EXPECT_EQ(galleryIds(), (QStringList{testId('m', 1), testId('m', 3), testId('m', 7)}));
    // The gallery starts at the tapped picture, the newest and so the last of the three, not at
    // its first item.
    EXPECT_EQ(gallery.counter(), QStringLiteral("3 of 3"));
    EXPECT_EQ(gallery.items()[2].caption, QStringLiteral("sunset"));
    EXPECT_TRUE(gallery.items()[1].isVideo);

    gallery.setIndex(0);
    gallery.forwardCurrent();
    ASSERT_EQ(forwarded.size(), 1);
    // The path handed on begins with "/", while the stored one begins with "image_messages/": the
    // gallery forwards the resolved file.
    EXPECT_TRUE(forwarded.first().startsWith(testId('m', 1) + "|/")) << forwarded.first().toStdString();

    gallery.deleteCurrent();
    settle();
    EXPECT_EQ(dialogs.asked().back().title, "Delete Message");
    // The gallery closes after a delete even though two other items are left.
    EXPECT_EQ(gallery.state(), QStringLiteral("closed"));
    EXPECT_FALSE(chat::DatabaseService::instance().getMessageById(testId('m', 1)));
    EXPECT_EQ(snacks.text(), "Message deleted");
    EXPECT_FALSE(idsOf(starred.rows()).contains(testId('m', 1)));

    // One id for each reason to refuse: deleted just now, not starred, not arrived, received view
    // once. The state has to stay closed for all four.
    for (const QString& id : {testId('m', 1), testId('m', 4), testId('m', 5), testId('m', 6)}) {
        starred.openMediaGallery(id);
        EXPECT_EQ(gallery.state(), QStringLiteral("closed")) << id.toStdString();
    }

    StarredMessagesServices unreadable;
    // Replaces only the read of the starred media, so the list itself still starts and just the
    // opening of the gallery fails.
    unreadable.starredMedia = [](const QString&) -> std::vector<chat::Message> { throw std::runtime_error("locked"); };
    StarredMessagesScreen broken({kChat1, QStringLiteral("Ben"), {}, false, {}, nullptr}, unreadable);
    broken.start();
    broken.openMediaGallery(testId('m', 7));
    // A failed read has a state of its own and is not mistaken for a message that has nothing to
    // show.
    EXPECT_EQ(broken.gallery().state(), QStringLiteral("failed"));
}

// A starred document's own Forward hands the row to the list's forward flow.
TEST_F(DetailsPagesTest, AStarredDocumentsBubbleForwardsThroughTheList) {
    add(1, "document", kOwnerB, "", true, 1);
    StarredMessagesScreen starred(forwardingInput());
    starred.start();
    ASSERT_EQ(starred.bubbles().size(), 1);
    // The document's view model is reached through Qt properties and an invokable method, the way
    // QML uses it, so no concrete class is needed here.
    const QList<QObject*> files = starred.bubbles().first()->property("mediaBubbles").value<QList<QObject*>>();
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(files[0]->property("canForward").toBool());
    QMetaObject::invokeMethod(files[0], "forward");
    // invokeMethod calls directly within one thread, so the forward is logged by the time it
    // returns. A document brings no edited image, hence "-".
    EXPECT_EQ(forwarded, (QStringList{testId('m', 1) + "|-"}));
}

TEST_F(DetailsPagesTest, TheContactPageShowsTheActionsItsBlockAllows) {
    db().upsertUser(chat::UsersCompanion::insert(kOwnerB, "robert", "Robert", "system"));
    // What the server is said to hold about the block. The service copies it at each call, so a
    // change here is seen by a page that asks after it.
    std::optional<chat::BlockScope> serverScope;
    QStringList calls;
    ContactInfoServices services;
    services.blockScope = [&](QString) { return ready(serverScope); };
    // The block calls write down the id and scope and report success; they leave serverScope
    // alone. What a page shows after a toggle is therefore its own state, not a fresh read.
    services.blockUser = [&](QString id, chat::BlockScope scope) {
        calls << "block " + id + " " + chat::BlockService::scopeText(scope);
        return ready(true);
    };
    services.unblockUser = [&](QString id) {
        calls << "unblock " + id;
        return ready(true);
    };
    services.avatarUrl = [](QString) { return ready(std::optional<QString>()); };
    std::optional<QString> finished;
    // Opens a page on kOwnerB with this test's host and services and returns it once its first
    // reads have settled, so its properties can be compared at once.
    auto open = [&](const QString& conversationId) {
        ContactInfoScreen::Host host;
        host.navigator = [this]() -> Navigator& { return navigator; };
        host.snackBars = [this]() -> SnackBarHost& { return snacks; };
        host.dialogs = [this]() -> DialogService& { return dialogs; };
        host.finish = [&](const std::optional<QString>& id) { finished = id; };
        auto screen = std::make_unique<ContactInfoScreen>(host, kOwnerB, QStringLiteral("Bob"), conversationId, services);
        screen->start();
        settle();
        return screen;
    };

    auto page = open(kChat1);
    // The stored name wins over the "Bob" the page was opened with. The dialogs and bars further
    // down still say "Bob".
    EXPECT_EQ(page->shownName(), "Robert");
    EXPECT_EQ(page->secondLine(), "");
    EXPECT_TRUE(page->showCall());
    EXPECT_TRUE(page->showStarred());
    EXPECT_FALSE(page->blocked());
    EXPECT_FALSE(open(QString())->showCall()) << "no conversation: no call and no starred";
    EXPECT_FALSE(open(QString())->showStarred());

    struct Case {
        chat::BlockScope scope;
        bool call;
    };
    // blocked is true for each scope, but the call button depends on which one: it stays while
    // only messages are blocked and goes when calls are covered.
    for (const Case& c : {Case{chat::BlockScope::messagesOnly, true}, Case{chat::BlockScope::callsOnly, false},
                          Case{chat::BlockScope::all, false}}) {
        serverScope = c.scope;
        auto blocked = open(kChat1);
        EXPECT_TRUE(blocked->blocked());
        EXPECT_EQ(blocked->showCall(), c.call) << chat::BlockService::scopeText(c.scope).toStdString();
    }

    // Blocking asks first; the page then shows "Unblock" and no call.
    serverScope.reset();
    auto blocking = open(kChat1);
    // The last action of a dialog is the one that confirms, so this script agrees to the block and
    // then to the unblock.
    dialogs.setScript([](const DialogRequest& r) -> std::optional<QString> { return r.actions.last(); });
    run(blocking->toggleBlockSteps());
    // The selector was not touched, so the block goes out with the scope it starts at, which
    // covers everything.
    EXPECT_EQ(calls, (QStringList{"block " + kOwnerB + " BlockScope.all"}));
    EXPECT_TRUE(blocking->blocked());
    EXPECT_FALSE(blocking->showCall());
    EXPECT_EQ(snacks.shown().last(), "Bob has been blocked");
    // The same steps work as a toggle: on a blocked page they ask about unblocking.
    run(blocking->toggleBlockSteps());
    EXPECT_EQ(dialogs.asked().back().message, "Are you sure you want to unblock Bob?");
    EXPECT_FALSE(blocking->blocked());
    EXPECT_EQ(snacks.shown().last(), "Bob has been unblocked");
    // A cancelled dialog changes nothing.
    dialogs.setScript([](const DialogRequest&) -> std::optional<QString> { return std::nullopt; });
    run(blocking->toggleBlockSteps());
    // Still the one block and the one unblock from before; the cancelled question added no call.
    EXPECT_EQ(calls.size(), 2);
    EXPECT_FALSE(blocking->blocked());
    // The block dialog carries the scope selector; the scope marked in it is the one stored.
    dialogs.setScript([](const DialogRequest& r) -> std::optional<QString> {
        // The choice is made on the dialog's content before the answer is returned, as a user
        // would mark it before pressing the button. For dialogs with other content the cast gives
        // null and nothing is chosen.
        if (auto* choice = qobject_cast<BlockScopeChoice*>(r.content.data())) choice->choose(QStringLiteral("callsOnly"));
        return r.actions.last();
    });
    run(blocking->toggleBlockSteps());
    EXPECT_EQ(dialogs.asked().back().kind, "block_scope");
    EXPECT_EQ(calls.last(), "block " + kOwnerB + " BlockScope.callsOnly");
    EXPECT_TRUE(blocking->blocked());
    EXPECT_FALSE(blocking->showCall());
    // Unblocks again, so that the next toggle is a block and brings up the selector.
    run(blocking->toggleBlockSteps());
    // Opened again, the selector starts at "Everything".
    dialogs.setScript([](const DialogRequest& r) -> std::optional<QString> { return r.actions.last(); });
    run(blocking->toggleBlockSteps());
    // The scope picked last time was callsOnly, so getting "all" here shows that the choice is not
    // carried over.
    EXPECT_EQ(calls.last(), "block " + kOwnerB + " BlockScope.all");
    run(blocking->toggleBlockSteps());

    // A nickname shows above the name it replaces; "Go to message" ends the page with it.
    db().upsertUser(chat::UsersCompanion::insert(kOwnerB, "robert", "Robert", "system"));
    chat::UsersCompanion nick;
    // Only the nickname is set on the companion, so the update leaves the stored name in place;
    // the second line below still reads "Robert".
    nick.nickname = QStringLiteral("Bobby");
    db().update(nick, chat::Filter::equals(chat::User::schema().column("id"), kOwnerB));
    auto nicknamed = open(kChat1);
    EXPECT_EQ(nicknamed->shownName(), "Bobby");
    EXPECT_EQ(nicknamed->secondLine(), "Robert");
    EXPECT_EQ(nicknamed->nicknameTip(), "Edit nickname");
    // Ends the page through the host's finish callback, which receives the message id to go to.
    nicknamed->goToMessage(testId('m', 9));
    EXPECT_EQ(finished, testId('m', 9));
}

using test::SupportInbox;

// The page's report is one encrypted text to the support account; each missing piece on
// the way ends it with its own failure, and a closed page tells nothing.
TEST_F(DetailsPagesTest, TheContactPageReportsToTheSupportAccountOrSaysWhatFailed) {
    const QString supportId = testId('u', 7);
    // Stands in for the support side and keeps each text sent to it. It is shared because the
    // messaging service hands out a shared_ptr.
    auto inbox = std::make_shared<SupportInbox>();
    struct Case {
        const char* name;
        bool signedIn;
        bool support;
        int readsBeforeMessaging;  // 3 or more: it never comes
        std::optional<QString> refusal;
        QString outcome;
    };
    const QList<Case> cases{
        {"sent", true, true, 0, std::nullopt, "Report submitted successfully"},
        {"the façade comes on the second read", true, true, 1, std::nullopt, "Report submitted successfully"},
        {"nobody signed in", false, true, 0, std::nullopt, "Failed to submit report: Exception: Not authenticated"},
        {"no support account", true, false, 0, std::nullopt,
         "Failed to submit report: Exception: Support user not found"},
        {"no façade after three reads", true, true, 3, std::nullopt,
         "Failed to submit report: Exception: Messaging service not available"},
        {"the send refused", true, true, 0, QStringLiteral("Recipient has blocked you"),
         "Failed to submit report: Exception: Recipient has blocked you"},
        {"the send refused without a reason", true, true, 0, QStringLiteral(""),
         "Failed to submit report: Exception: Failed to send report"},
    };
    ContactInfoScreen::Host host;
    host.navigator = [this]() -> Navigator& { return navigator; };
    host.snackBars = [this]() -> SnackBarHost& { return snacks; };
    host.dialogs = [this]() -> DialogService& { return dialogs; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One inbox serves all cases, so the texts and the refusal of the case before are cleared
        // first.
        inbox->sent.clear();
        inbox->refusal = c.refusal;
        int reads = 0;
        ContactInfoServices services;
        services.blockScope = [](QString) { return ready(std::optional<chat::BlockScope>()); };
        services.avatarUrl = [](QString) { return ready(std::optional<QString>()); };
        services.reporter = [&]() -> std::optional<ChatSafetyServices::Reporter> {
            // No reporter means nobody is signed in, which ends the report before anything is
            // sent.
            if (!c.signedIn) return std::nullopt;
            return ChatSafetyServices::Reporter{QStringLiteral("Alice"), QStringLiteral("alice")};
        };
        services.supportUserId = [&]() { return ready(c.support ? std::optional<QString>(supportId) : std::nullopt); };
        services.messaging = [&]() -> std::shared_ptr<chat::MessagingFacade> {
            // Returns null for the first readsBeforeMessaging reads. With 1, the first read
            // compares 0 < 1 and gives null, the second compares 1 < 1 and gives the inbox. With
            // 3, reads 0, 1 and 2 all give null and the page gives up.
            return reads++ < c.readsBeforeMessaging ? nullptr : inbox;
        };
        ContactInfoScreen page(host, kOwnerB, QStringLiteral("Bob"), kChat1, services);
        dialogs.setScript([](const DialogRequest& r) -> std::optional<QString> {
            auto* choice = qobject_cast<ReportDialog*>(r.content.data());
            if (choice) {
                // The report cannot be sent until a reason is picked, so this is checked before
                // the choice is made.
                EXPECT_FALSE(choice->canSend()) << "no reason chosen yet";
                choice->chooseReason(QStringLiteral("Spam or scam"));
                // The spaces around the details are deliberate; the sent text is checked for them
                // below.
                choice->setDetails(QStringLiteral("  sells followers  "));
            }
            return r.actions.last();
        });
        run(page.reportSteps());
        ASSERT_FALSE(dialogs.asked().empty()) << "the page asks first";
        EXPECT_EQ(dialogs.asked().back().title, "Report User");
        EXPECT_EQ(dialogs.asked().back().message, "Why are you reporting Bob?");
        // The confirming action stands last, which is what the script's actions.last() relies on.
        EXPECT_EQ(dialogs.asked().back().actions, (QStringList{"Cancel", "Report"}));
        EXPECT_EQ(snacks.shown().last(), c.outcome);
        // A refused send still reaches the inbox, so it counts as gone out. The test is whether a
        // refusal is present, not whether it has text: the empty one counts too and leads to the
        // general "Failed to send report".
        const bool went = c.outcome == QLatin1String("Report submitted successfully") || c.refusal;
        // The cases that fail earlier, without a reporter, a support account or messaging, must
        // leave the inbox empty.
        ASSERT_EQ(inbox->sent.size(), went ? 1 : 0);
        if (went) {
            const QString& text = inbox->sent.first();
            // The inbox notes the receiver's id in front of the text, which shows that the report
            // went to the support account and not to the reported user.
            EXPECT_TRUE(text.startsWith(supportId + ": ")) << text.toStdString();
            // The text has to name the reported user, the reason, the details and who reports.
            for (const QString& line : {kOwnerB, QStringLiteral("Spam or scam"), QStringLiteral("sells followers"),
                                        QStringLiteral("Alice")})
                EXPECT_TRUE(text.contains(line)) << line.toStdString();
            EXPECT_FALSE(text.contains(QStringLiteral("  sells"))) << "the details go trimmed";
        }
    }

    ContactInfoServices services;
    services.blockScope = [](QString) { return ready(std::optional<chat::BlockScope>()); };
    services.reporter = []() -> std::optional<ChatSafetyServices::Reporter> {
        return ChatSafetyServices::Reporter{QStringLiteral("Alice"), QStringLiteral("alice")};
    };
    services.messaging = [&]() -> std::shared_ptr<chat::MessagingFacade> { return inbox; };
    // Cancelled, or confirmed without a reason: nothing is sent.
    inbox->sent.clear();
    services.supportUserId = [&]() { return ready(std::optional<QString>(supportId)); };
    // The first answer is a closed dialog, the second a confirmation with no reason chosen.
    for (const std::optional<QString>& answer : {std::optional<QString>(), std::optional<QString>("Report")}) {
        ContactInfoScreen page(host, kOwnerB, QStringLiteral("Bob"), kChat1, services);
        dialogs.setScript([answer](const DialogRequest&) { return answer; });
        // shown() keeps the bars of all earlier cases, so only its growth tells whether this page
        // added one.
        const qsizetype before = snacks.shown().size();
        run(page.reportSteps());
        EXPECT_EQ(snacks.shown().size(), before);
    }
    EXPECT_TRUE(inbox->sent.isEmpty());
    // A page closed while the report runs shows no outcome.
    std::unique_ptr<ContactInfoScreen> page;
    // This lookup runs in the middle of the report, so destroying the page inside it closes the
    // page while its steps are still under way. The page is declared before the lambda and filled
    // in after it, as the lambda needs the variable.
    services.supportUserId = [&]() {
        page.reset();
        return ready(std::optional<QString>(supportId));
    };
    page = std::make_unique<ContactInfoScreen>(host, kOwnerB, QStringLiteral("Bob"), kChat1, services);
    dialogs.setScript([](const DialogRequest& r) -> std::optional<QString> {
        if (auto* choice = qobject_cast<ReportDialog*>(r.content.data())) choice->chooseReason(QStringLiteral("Other"));
        return r.actions.last();
    });
    // The task is held apart from the page, so it can run to its end after the page has been
    // destroyed.
    auto steps = page->reportSteps();
    run(std::move(steps));
    // The report itself still goes out; only its outcome is held back, which leaves "Submitting
    // report..." as the last bar shown.
    EXPECT_EQ(inbox->sent.size(), 1);
    EXPECT_EQ(snacks.shown().last(), "Submitting report...");
}

// The report's outcome bar stays its 4 s whether the send is quick or slow, and neither
// the closed dialog nor the 30 s "Submitting report..." bar it replaced closes it early or
// brings anything back afterwards.
TEST_F(DetailsPagesTest, TheReportsOutcomeBarStaysItsFullTime) {
    auto inbox = std::make_shared<SupportInbox>();
    struct Case {
        const char* name;
        qint64 sendMs;
        std::optional<QString> refusal;
        QString outcome;
    };
    // An immediate send, one that takes 2000 ms and one that is refused, so the time of the
    // outcome bar is checked for success and failure alike.
    const Case cases[] = {
        {"a quick send", 0, std::nullopt, "Report submitted successfully"},
        {"a send of 2 s", 2000, std::nullopt, "Report submitted successfully"},
        {"a refused send", 0, QStringLiteral("Recipient has blocked you"),
         "Failed to submit report: Exception: Recipient has blocked you"},
    };
    ContactInfoScreen::Host host;
    host.navigator = [this]() -> Navigator& { return navigator; };
    host.snackBars = [this]() -> SnackBarHost& { return snacks; };
    host.dialogs = [this]() -> DialogService& { return dialogs; };
    ContactInfoServices services;
    services.blockScope = [](QString) { return ready(std::optional<chat::BlockScope>()); };
    services.avatarUrl = [](QString) { return ready(std::optional<QString>()); };
    services.reporter = []() -> std::optional<ChatSafetyServices::Reporter> {
        return ChatSafetyServices::Reporter{QStringLiteral("Alice"), QStringLiteral("alice")};
    };
    services.supportUserId = []() { return ready(std::optional<QString>(testId('u', 7))); };
    services.messaging = [&]() -> std::shared_ptr<chat::MessagingFacade> { return inbox; };
    dialogs.setScript([](const DialogRequest& r) -> std::optional<QString> {
        if (auto* choice = qobject_cast<ReportDialog*>(r.content.data())) choice->chooseReason(QStringLiteral("Other"));
        return r.actions.last();
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // How long the inbox takes over a send, which decides how long the "Submitting report..."
        // bar has been up before it is replaced.
        inbox->sendMs = c.sendMs;
        inbox->refusal = c.refusal;
        ContactInfoScreen page(host, kOwnerB, QStringLiteral("Bob"), kChat1, services);
        run(page.reportSteps());
        ASSERT_TRUE(snacks.visible());
        // The run ends with the outcome already on screen, so the 4 seconds measured below count
        // from here.
        ASSERT_EQ(snacks.text(), c.outcome);
        // Taken after the outcome appeared: no further bar may be added to this count by the end
        // of the case.
        const qsizetype shown = snacks.shown().size();
        // The two waits close in on the limit of 4000 ms: at 3990 the bar must still be up, at
        // 4010 it must be gone.
        settle(3990);
        EXPECT_TRUE(snacks.visible()) << "closed before its 4 s";
        EXPECT_EQ(snacks.text(), c.outcome);
        settle(20);
        EXPECT_FALSE(snacks.visible());
        // Goes past the 30 s of the replaced bar, so a timer left over from it would have fired
        // and shown its effect by now.
        settle(30000);
        EXPECT_FALSE(snacks.visible());
        EXPECT_EQ(snacks.shown().size(), shown);
    }
}

TEST_F(DetailsPagesTest, ThePagerOpensOnTheTappedAnnouncementAndDismissesForAnAdmin) {
    // Messages are added as plain text first and flagged by an update, because add has no
    // parameter for announcements.
    auto announcement = [&](int n, qint64 minutesAgo) {
        add(n, "text", kOwnerB, QStringLiteral("notice %1").arg(n), false, minutesAgo);
        chat::MessagesCompanion flag;
        flag.isAnnouncement = true;
        db().update(flag, chat::Filter::equals(chat::Message::schema().column("id"), testId('m', n)));
    };
    announcement(1, 30);
    announcement(2, 20);
    announcement(3, 10);
    // 25 * 60 minutes are 25 hours, one hour past the limit of a day.
    announcement(4, 25 * 60);  // more than a day old: no longer active
    QStringList events;
    std::vector<chat::Message> dismissed;
    auto open = [&](const QString& tapped, bool admin) {
        // Each pager gets an input of its own, which is moved into it. The callbacks log into
        // events and dismissed, which all pagers of this test share.
        AnnouncementDetailScreen::Input in;
        in.conversationId = kChat1;
        in.tappedId = tapped;
        in.isAdmin = admin;
        in.goToMessage = [&](const QString& id) { events << "go " + id; };
        // The handler is given to admins only; without it the pager must not offer to dismiss.
        if (admin) in.dismiss = [&](const chat::Message& m) { dismissed.push_back(m); };
        in.close = [&]() { events << "close"; };
        in.dialogs = [this]() { return &dialogs; };
        auto screen = std::make_unique<AnnouncementDetailScreen>(std::move(in));
        screen->start();
        return screen;
    };
    auto pager = open(testId('m', 1), true);
    EXPECT_EQ(pager->count(), 3);
    // Newest first the pages are 3, 2 and 1, so the tapped message 1 sits at index 2. Message 4 is
    // not counted.
    EXPECT_EQ(pager->currentIndex(), 2) << "the oldest active one is the third page, newest first";
    EXPECT_TRUE(pager->showIndicator());
    // With several pages the indicator is shown and the title stays empty; with a single page it
    // is the other way round, as checked at the end.
    EXPECT_EQ(pager->title(), "");
    // An id that is not among the pages falls back to the first one.
    EXPECT_EQ(open(QStringLiteral("gone"), false)->currentIndex(), 0);
    EXPECT_FALSE(open(testId('m', 1), false)->canDismiss());
    // No user row is stored for the sender here, so the caption uses the general word.
    EXPECT_TRUE(pager->pages().first().toMap().value("caption").toString().startsWith("Member · "));

    dialogs.setScript([](const DialogRequest&) -> std::optional<QString> { return std::nullopt; });
    run(pager->confirmDismissSteps());
    EXPECT_TRUE(dismissed.empty()) << "a dismissed dialog changes nothing";
    dialogs.setScript([](const DialogRequest& r) -> std::optional<QString> { return r.actions.last(); });
    run(pager->confirmDismissSteps());
    ASSERT_EQ(dismissed.size(), 1u);
    // The message dismissed is the one on the current page, and the pager passes the whole row to
    // the handler.
    EXPECT_EQ(dismissed[0].id, testId('m', 1));
    EXPECT_TRUE(events.isEmpty()) << "with more announcements the pager stays";

    // The argument is a page index: page 1 holds message 2.
    pager->goToMessage(1);
    EXPECT_EQ(events, (QStringList{"close", "go " + testId('m', 2)})) << "the pager closes before the chat scrolls";

    // The only announcement: the plain title, and dismissing it closes the pager.
    for (int n : {1, 2}) {
        // With 1 and 2 unflagged and 4 too old, message 3 is the only active announcement left.
        chat::MessagesCompanion off;
        off.isAnnouncement = false;
        db().update(off, chat::Filter::equals(chat::Message::schema().column("id"), testId('m', n)));
    }
    settle();
    auto single = open(testId('m', 3), true);
    EXPECT_EQ(single->count(), 1);
    EXPECT_EQ(single->title(), "Announcement");
    EXPECT_FALSE(single->showIndicator());
    events.clear();
    run(single->confirmDismissSteps());
    // Only the close is logged: a dismissal, unlike going to a message, does not make the chat
    // scroll.
    EXPECT_EQ(events, (QStringList{"close"}));
}

// The caption names who posted: "You" for one's own announcement (whose own user row may
// hold only the username signed in with), the member's name for others; an announcement
// that arrived encrypted and could not be read shows the placeholder instead of nothing.
TEST_F(DetailsPagesTest, ThePagerCaptionsOwnAnnouncementsYouAndShowsAnUnreadableOneAsEncrypted) {
    db().upsertUser(chat::UsersCompanion::insert(kOwnerA, "alice", "alice", "system"));
    db().upsertUser(chat::UsersCompanion::insert(kOwnerB, "bob", "Bob Lindner", "system"));
    add(1, "text", kOwnerA, "mine", false, 30);
    // Stored with no text; it is marked as encrypted below, which makes it the announcement that
    // could not be read.
    add(2, "text", kOwnerB, "", false, 20);
    chat::MessagesCompanion flag;
    flag.isAnnouncement = true;
    // The condition is true for every row, so both messages become announcements in one update.
    db().update(flag, chat::Filter::raw("1 = 1", {}));
    chat::MessagesCompanion sealed;
    // Applies to message 2 alone. Its readable content stays empty and only the encrypted one is
    // filled, which is the state that calls for the placeholder.
    sealed.isEncrypted = true;
    sealed.encryptedContent = QStringLiteral("c2VhbGVk");
    db().update(sealed, chat::Filter::equals(chat::Message::schema().column("id"), testId('m', 2)));

    AnnouncementDetailScreen::Input in;
    in.conversationId = kChat1;
    // Tells the pager which sender is the user. Without it message 1 could not be told from
    // somebody else's.
    in.currentUserId = kOwnerA;
    AnnouncementDetailScreen pager(std::move(in));
    pager.start();
    ASSERT_EQ(pager.count(), 2);
    // Newest first: message 2 is 20 minutes old and comes before message 1 at 30.
    const QVariantMap theirs = pager.pages()[0].toMap();
    const QVariantMap mine = pager.pages()[1].toMap();
    // The user's own row holds the name "alice", so the caption shows that "You" takes precedence
    // over a stored name.
    EXPECT_TRUE(mine.value("caption").toString().startsWith("You · ")) << mine.value("caption").toString().toStdString();
    EXPECT_EQ(mine.value("text").toString(), "mine");
    EXPECT_TRUE(theirs.value("caption").toString().startsWith("Bob Lindner · "));
    EXPECT_EQ(theirs.value("text").toString(), "🔐 Message encrypted - refresh keys needed");
}

}  // namespace details_pages_test
