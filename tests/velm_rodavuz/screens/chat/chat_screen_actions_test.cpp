// The conversation screen's actions on messages over a real session database: replies and
// who may start them, the composer's edit mode and its 48-hour window, announcements,
// stickers and contact cards (a first one makes the conversation), the notes chat's files
// and reactions, and the banner of a group's announcements.
#include "velm_rodavuz/screens/chat/chat_screen_state.h"

#include "core/completer.h"
#include "platform/preferences.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "velm_chat/providers/pending_messages_provider.h"
#include "velm_chat/providers/reply_state_provider.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/screens/chat/announcements_banner.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/composer/emoji_panel_view_model.h"
#include "velm_rodavuz/screens/chat/message_context_menu.h"
#include "velm_rodavuz/screens/chat/message_info_screen.h"
#include "velm_rodavuz/screens/chat/reaction_emoji_sheet.h"
#include "velm_rodavuz/screens/chat/shared_user_button.h"
#include "velm_rodavuz/screens/chat/starred_messages_screen.h"
#include "velm_rodavuz/screens/chat/chat_screen_info_routes.h"
#include "velm_rodavuz/screens/chat/composer/composer_extras.h"
#include "velm_rodavuz/screens/chat/composer/composer_voice.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/screens/chat/note_to_self_media.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/voice_draft_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;
using test::ChatDbFixture;
using test::kChat1;
using test::kOwnerA;
using test::kOwnerB;
using test::testId;

namespace chat_screen_actions_test {

// One text or contact card as the faked sendText received it. Tests read the options back to check
// the quote, the announcement mark, the message type and the recipient.
struct Sent {
    QString content;
    QString conversationId;
    chat::MessageService::SendOptions options;
};

// The entry is added as soon as the fake is called, because a QCoro task runs at once up to its
// first suspension. The vector is reached through a raw pointer, so it has to outlive the call; it
// is a member of the fixture.
QCoro::Task<bool> recordSend(std::vector<Sent>* sent, Sent s, bool answer) {
    sent->push_back(std::move(s));
    co_return answer;
}
// A task that is already finished when the caller gets it. Fakes return this from plain lambdas: a
// lambda that was itself a coroutine would read its captures through the closure object, while a
// free function keeps its parameters in the coroutine frame.
QCoro::Task<bool> answered(bool value) { co_return value; }
// Ids without a known label are left out of the answer instead of being mapped to an empty name.
// That is how the who-reacted test gets a member whom nobody can name.
QCoro::Task<QHash<QString, QString>> labelsOf(QHash<QString, QString> known, QStringList ids) {
    QHash<QString, QString> out;
    for (const QString& id : ids)
        if (known.contains(id)) out.insert(id, known.value(id));
    co_return out;
}
// The frame holds its own share of the gate, so a lookup still waiting keeps its completer even
// after the test has put a new one in its variable for the next lookup.
QCoro::Task<std::optional<std::pair<QString, QString>>> lookUpWhenGiven(
    std::shared_ptr<core::Completer<std::optional<std::pair<QString, QString>>>> gate) {
    auto answer = co_await gate->wait();
    co_return answer;
}
QCoro::Task<QString> madeChat(QString id) { co_return id; }
// Holds the making of a conversation open until the test decides. Completing the gate returns the
// id; failing it makes the await throw, so the screen sees the creation fail with that exception.
QCoro::Task<QString> chatWhenGiven(std::shared_ptr<core::Completer<QString>> gate) {
    const QString id = co_await gate->wait();
    co_return id;
}
QCoro::Task<std::optional<QString>> madeThumbnail(QString path) { co_return path; }
// Several sends may wait on one gate, and a single complete() then answers all of them. Tests use
// this to look at the screen while a send or a save is still unanswered.
QCoro::Task<bool> waitThenAnswer(std::shared_ptr<core::Completer<bool>> gate) {
    const bool answer = co_await gate->wait();
    co_return answer;
}

// Answers the same delivery details for whatever id is asked, with a sending time and an empty
// list of recipients.
QCoro::Task<QJsonValue> deliveredAt(QString) {
    co_return QJsonObject{{"sent_at", "2024-03-05T13:07:00Z"}, {"recipients", QJsonArray{}}};
}

// The fixture puts a ChatScreenState over the session database of kOwnerA, with fakes in place of
// the service calls. A test sets its fakes and stores its rows, calls open() with a config from
// direct(), group() or notes(), acts on the screen and then pumps. What went out is read from
// sent, edits and toggled, and what the user was told from snacks and dialogs.
class ChatScreenActionsTest : public test::ProviderTest {
protected:
    // The body runs once the members exist, so the scheduler can be installed by address. Ben gets
    // a user row here because replies, group headings and the who-reacted sheet look his name up.
    ChatScreenActionsTest() {
        FrameScheduler::install(&frames);
        DraftService::instance().init(chat::AccountId(kOwnerA));
        db().upsertUser(chat::UsersCompanion::insert(kOwnerB, "ben", "Ben", "system"));
        // Every text is accepted, so a message missing from the list was stopped by the screen
        // before it reached the service.
        services.sendText = [this](QString content, QString conversationId, chat::MessageService::SendOptions options) {
            return recordSend(&sent, Sent{content, conversationId, options}, true);
        };
        services.markConversationAsRead = [](QString) { return answered(true); };
        services.supportFolder = [this]() { return supportDir.path(); };
        // An edit is recorded as "id=text" even when it is going to be refused. The answer is read
        // from editAnswer at the moment of the call, so a test can switch it between two saves of
        // one screen.
        services.messageActions.editText = [this](QString id, QString text) {
            edits << id + "=" + text;
            return answered(editAnswer);
        };
    }
    ~ChatScreenActionsTest() override {
        // The screen goes first, and the pump after it lets work that is still queued finish while
        // the fakes, the database and the scheduler are there. The installed scheduler is a member
        // of this fixture, so it is taken out before the members are destroyed.
        screen.reset();
        pump();
        DraftService::instance().init(std::nullopt);
        FrameScheduler::install(nullptr);
    }

    // Builds the config only and stores no conversation row. With withChat false the chat id stays
    // empty and just the contact is known, which is the state before a first message.
    ChatScreenConfig direct(bool withChat = true) const {
        ChatScreenConfig c;
        c.contactName = QStringLiteral("Ben");
        if (withChat) c.chatId = kChat1;
        c.contactId = kOwnerB;
        return c;
    }
    // Stores the group as well as describing it. The admin list is written from adminOfGroup at
    // this moment, so a test has to change that flag before the call. The group id and the chat id
    // are the same value.
    ChatScreenConfig group() {
        auto g = chat::ChatsCompanion::insert(kChat1, "group", chat::idListJson({kOwnerA, kOwnerB}), "{}",
                                              chat::idListJson({adminOfGroup ? kOwnerA : kOwnerB}), "{}");
        g.name = QStringLiteral("Class 3B");
        db().createChat(g);
        ChatScreenConfig c;
        c.contactName = QStringLiteral("Class 3B");
        c.chatId = kChat1;
        c.groupId = kChat1;
        c.isGroup = true;
        return c;
    }
    // The notes conversation is stored under the user's own id, with the user as the peer, so
    // kOwnerA is both the chat id and the sender of each note.
    ChatScreenConfig notes() {
        db().createChat(ChatDbFixture::direct(kOwnerA, kOwnerA));
        ChatScreenConfig c;
        c.contactName = QStringLiteral("Note to Self");
        c.chatId = kOwnerA;
        c.isNoteToSelf = true;
        return c;
    }
    // A stored message of the conversation, created `ageSeconds` ago.
    chat::Message stored(int n, const QString& sender, const QString& status = "sent", qint64 ageSeconds = 60,
                         const QString& chat = kChat1) {
        // The age counts back from the test's clock. The default of 60 seconds lies well inside
        // the edit window, so a test about something else need not think about it.
        auto m = ChatDbFixture::message(n, chat, sender);
        m.status = status;
        m.createdAt = core::DateTime::now().addSeconds(-ageSeconds);
        db().insert(m);
        // The row is read back after the insert, so the test holds the message as the database
        // returns it and not the one it built.
        return *db().getMessageById(testId('m', n));
    }
    // The new state is built before the assignment destroys an old one. A test that opens more
    // than one screen therefore resets the old one first, so that two never share the navigator
    // and the snack bars. The pump lets the first loads finish and reach the rows.
    void open(ChatScreenConfig config) {
        screen = std::make_unique<ChatScreenState>(
            ChatScreenState::Host{scope, navigator, snacks, frames, &dialogs}, std::move(config), services);
        pump();
    }
    // Each round runs the waiting tasks and then reports a drawn frame. Work put off until after a
    // frame can start new tasks, which need another round, hence several by default. Tests pass 1
    // to look at a state soon after the action, before later steps can change it.
    void pump(int rounds = 6) {
        for (int i = 0; i < rounds; ++i) {
            settle();
            frames.frameDrawn();
        }
    }
    // Replaces the whole text of the field, with the cursor behind the last character. It does not
    // add to what was there, so a test can call it again without clearing the composer.
    void type(const QString& text) { screen->composer().fieldEdited(text, int(text.size())); }
    std::shared_ptr<chat::ReplyStateNotifier> reply() { return scope.read(chat::replyStateNotifierProvider); }
    // Rows that are not message bubbles fail the cast and are passed over. The result is null when
    // no row shows the message, so tests check it before they use it.
    MessageBubbleViewModel* bubbleOf(const QString& id) {
        for (int r = 0; r < screen->rows().rowCount(); ++r)
            if (auto* b = qobject_cast<MessageBubbleViewModel*>(screen->rows().bubbleAt(r)); b && b->messageId() == id)
                return b;
        return nullptr;
    }
    // Each entry is the message id, a space and the emoji. The call says only that a toggle was
    // asked for; whether it sets or removes the reaction is not part of the record.
    void recordReactions() {
        services.messageActions.toggleReaction = [this](QString id, QString emoji, std::optional<QString>) {
            toggled << id + QLatin1Char(' ') + emoji;
            return answered(true);
        };
    }
    // The titles come in the order of the sheet's rows, which lets a test check names and order in
    // one comparison.
    QStringList reactorTitles() {
        QStringList out;
        for (const QVariant& row : screen->messageActions().reactors().rows()) out << row.toMap()["title"].toString();
        return out;
    }
    // The returned pointer shares ownership, so a test that keeps it can still read the optimistic
    // copies after the screen is gone.
    std::shared_ptr<chat::PendingMessages> pending() { return scope.read(chat::pendingMessagesProvider); }
    QString pngFile(const QString& name) {
        const QString path = pickedDir.file(name);
        // The content is a real 4 by 4 PNG whatever the name says, which is why the format is
        // passed to save() explicitly: QImage would otherwise choose it from the suffix. A
        // "clip.mp4" made here is a video by its name alone.
        QImage image(4, 4, QImage::Format_RGB32);
        image.fill(Qt::red);
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }
    // Names of the plain files in a folder below the support folder. A folder that was never made
    // gives an empty list, so "no copy" needs no separate check for the folder.
    QStringList copiesIn(const QString& folder) const {
        return QDir(supportDir.file(folder)).entryList(QDir::Files);
    }

    FrameScheduler frames;
    Navigator navigator;
    SnackBarHost snacks;
    // Built from navigator, so it has to stay declared after it: members are initialised in the
    // order of declaration.
    DialogService dialogs{navigator};
    ChatScreenServices services;
    std::vector<Sent> sent;
    QStringList edits;
    QStringList toggled;
    bool editAnswer = true;
    // Read by group() when it writes the row; changing it afterwards has no effect on a group
    // already stored.
    bool adminOfGroup = true;
    // Handed to the screen through supportFolder, so the copies the notes chat makes land here,
    // apart from the files in pickedDir that a user would have picked.
    test::TempDir supportDir{false};
    test::TempDir pickedDir{false};
    // Declared last, so it would be the first member destroyed: the screen is given references to
    // the navigator, the snack bars and the scheduler above.
    std::unique_ptr<ChatScreenState> screen;
};

// The model of the details page on top, pushed with the details transition.
template <typename Page>
Page* detailsPageOnTop(const Navigator& navigator, const QString& name) {
    // Null when another page is on top, and also when the model is of another class, since the
    // cast then fails. A wrong transition is only reported, so the caller still gets the page and
    // can go on checking it.
    if (navigator.routes().empty() || navigator.currentName() != name) return nullptr;
    const Route& top = navigator.routes().back();
    EXPECT_EQ(top.arguments.value("transition").toString(), QStringLiteral("fadeSlide")) << name.toStdString();
    return qobject_cast<Page*>(top.arguments.value("model").value<QObject*>());
}

// The message menu offers the delivery details for the user's own messages only, and they
// open on the message's text with the details transition.
TEST_F(ChatScreenActionsTest, MessageInfoOpensFromTheMenuForOwnMessagesOnly) {
    db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
    const chat::Message own = stored(1, kOwnerA, "read");
    const chat::Message theirs = stored(2, kOwnerB, "delivered");
    services.messageInfo.deliveryInfo = deliveredAt;
    navigator.push(QStringLiteral("chat"));
    open(direct());
    MessageContextMenu& menu = screen->messageActions().menu();
    // The depth of the stack before the menu is used. Choosing an entry that is not offered must
    // leave it as it was.
    const size_t below = navigator.routes().size();
    // The second argument tells the menu whether the message is the user's own. The rectangle is
    // the bubble and the size the window around it; this test does not depend on their values.
    screen->messageActions().openMenu(theirs, false, QRectF(0, 0, 100, 40), QSizeF(400, 800));
    EXPECT_FALSE(menu.showInfo());
    menu.choose(QStringLiteral("message_info"));
    EXPECT_EQ(navigator.routes().size(), below) << "nobody else's message has details";

    screen->messageActions().openMenu(own, true, QRectF(0, 0, 100, 40), QSizeF(400, 800));
    ASSERT_TRUE(menu.showInfo());
    menu.choose(QStringLiteral("message_info"));
    auto* info = detailsPageOnTop<MessageInfoScreen>(navigator, QStringLiteral("MessageInfoScreen"));
    ASSERT_TRUE(info);
    pump();
    EXPECT_EQ(info->previewText(), QStringLiteral("message 1"));
    EXPECT_FALSE(info->isGroup());
    EXPECT_TRUE(info->refreshing());
    // Its route gone (back, or the stack cut below it), the page stops refreshing at once,
    // before its model goes.
    navigator.pop();
    EXPECT_FALSE(info->refreshing());
}

// The chat's starred list is in the chat's form: in a group another member's message is
// headed by the member's name, and a reaction there goes out as one in the chat would.
TEST_F(ChatScreenActionsTest, TheStarredListTakesTheChatsFormAndReactsThroughIt) {
    recordReactions();
    for (const bool inGroup : {true, false}) {
        SCOPED_TRACE(inGroup ? "group" : "one-to-one");
        // Both rounds use the same chat and message ids, so the rows of the first one have to go
        // before the second can store its own.
        db().execute("DELETE FROM messages");
        db().execute("DELETE FROM chats");
        // Only the one-to-one round needs this, because group() stores its own conversation when
        // the screen is opened below.
        if (!inGroup) db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
        const chat::Message theirs = stored(1, kOwnerB);
        // Without a WHERE this stars every row, which here is the single message just stored. The
        // flag is set before the screen opens, so the list finds it at its first load.
        db().execute("UPDATE messages SET is_starred = 1");
        open(inGroup ? group() : direct());
        navigator.push(QStringLiteral("chat"));
        screen->infoRoutes().openStarredMessagesList();
        auto* starred = detailsPageOnTop<StarredMessagesScreen>(navigator, QStringLiteral("StarredMessagesScreen"));
        ASSERT_TRUE(starred);
        pump();
        ASSERT_EQ(starred->bubbles().size(), 1);
        auto* bubble = qobject_cast<MessageBubbleViewModel*>(starred->bubbles().first());
        ASSERT_NE(bubble, nullptr);
        // In a one-to-one chat the heading stays empty, as there is only one other person the
        // message can be from.
        EXPECT_EQ(bubble->property("senderName").toString(), inGroup ? QStringLiteral("Ben") : QString());
        bubble->react(QStringLiteral("👍"));
        pump();
        // The record grows over both rounds, so only its last entry belongs to this one. value()
        // gives an empty string for an empty list, which fails the comparison instead of reading
        // out of range.
        EXPECT_EQ(toggled.value(toggled.size() - 1), theirs.id + QStringLiteral(" 👍"));
        // The first pop closes the starred list and the second the chat below it, so the next
        // round begins with an empty stack.
        navigator.pop();
        navigator.pop();
        screen.reset();
        pump();
    }
}

// Other people's messages are quoted whatever their status; the user's own only once on
// the server, and never one of another conversation. The send carries the quote.
TEST_F(ChatScreenActionsTest, ARepliesQuoteGoesOutWithTheNextTextAndOnlyServerRowsOfThisChatAreQuoted) {
    db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
    const chat::Message theirs = stored(1, kOwnerB, "delivered");
    const chat::Message ownFailed = stored(2, kOwnerA, "failed");
    const chat::Message ownSending = stored(3, kOwnerA, "sending");
    db().createChat(ChatDbFixture::direct(test::kChat2, kOwnerB));
    // Ben sent it and its status is "sent", so nothing but its conversation can be the reason for
    // refusing it.
    const chat::Message elsewhere = stored(4, kOwnerB, "sent", 60, test::kChat2);
    open(direct());

    struct Case {
        chat::Message message;
        const char* snack;  // empty: the reply starts
    };
    for (const Case& c : {Case{ownFailed, "That message never sent. Retry it first, then reply."},
                          Case{ownSending, "You can reply once this message is sent."},
                          Case{elsewhere, "Wait for this message to finish sending."}}) {
        SCOPED_TRACE(c.snack);
        // The number of bars is compared as well as the text, so each refusal has to show exactly
        // one bar of its own.
        const qsizetype before = snacks.shown().size();
        screen->messageActions().openMenu(c.message, c.message.senderId == kOwnerA, QRectF(0, 0, 100, 40),
                                          QSizeF(400, 800));
        screen->messageActions().menu().choose(QStringLiteral("reply"));
        EXPECT_FALSE(reply()->state().replyingTo.has_value());
        ASSERT_EQ(snacks.shown().size(), before + 1);
        EXPECT_EQ(snacks.shown().back(), QString::fromUtf8(c.snack));
    }

    // The swipe starts from an id, not from a message, and must lead to the same reply as the menu
    // entry. Ben's message is only "delivered", a status that does not hold a reply back.
    screen->swipeReply(theirs.id);
    ASSERT_TRUE(screen->composer().replyBannerVisible());
    EXPECT_EQ(screen->composer().replySenderName(), QStringLiteral("Ben"));
    EXPECT_EQ(screen->composer().replyPreviewText(), QStringLiteral("message 1"));
    type(QStringLiteral("yes, see you"));
    ASSERT_TRUE(screen->composer().submit());
    pump();
    ASSERT_EQ(sent.size(), 1u);
    // The quote is in the options of the send and not in the text: the service gets both the
    // replied id and the preview that the banner showed.
    EXPECT_EQ(sent[0].options.replyToMessageId, theirs.id);
    EXPECT_EQ(sent[0].options.replyPreviewContent, QStringLiteral("message 1"));
    EXPECT_FALSE(screen->composer().replyBannerVisible()) << "a send uses the reply up";
}

TEST_F(ChatScreenActionsTest, AReplyPreviewShowsMentionsByNameAndAViewOnceMessageHidesItsText) {
    open(group());
    screen->replyEdit().handleReply(stored(1, kOwnerB));
    // Three kinds of mention in one string: a known user id becomes the stored name, "all" becomes
    // "everyone", and an id that nobody has falls back to "member" instead of showing the raw id.
    EXPECT_EQ(screen->replyEdit().resolveReplyPreviewMentions(QStringLiteral("@[") + kOwnerB + "] and @[all], @[nobody]"),
              QStringLiteral("@Ben and @everyone, @member"));

    auto viewOnce = ChatDbFixture::message(2, kChat1, kOwnerB);
    // The text ends in the character U+E000. The banner must show neither "secret" nor that
    // character, only the view-once label.
    viewOnce.content = QStringLiteral("secret") + QChar(0xE000);
    db().insert(viewOnce);
    screen->replyEdit().handleReply(*db().getMessageById(testId('m', 2)));
    pump(1);
    EXPECT_EQ(screen->composer().replyPreviewText(), QStringLiteral("👁 View once"));

    // One this screen deleted once it was seen quotes as view once whatever its text says.
    screen->replyEdit().handleReply(stored(3, kOwnerB));
    pump(1);
    ASSERT_EQ(screen->composer().replyPreviewText(), QStringLiteral("message 3"));
    // Message 3 has ordinary text and was previewed with it just above. Consuming it while it is
    // being replied to has to change the banner already showing, not only the next one.
    screen->messageActions().consumeViewOnce(testId('m', 3));
    pump(1);
    EXPECT_EQ(screen->composer().replyPreviewText(), QStringLiteral("👁 View once"));
}

// The edit puts the text into the composer; its send saves instead of sending. A save the
// backend refuses brings the typed text back in edit mode, with the snack bar.
TEST_F(ChatScreenActionsTest, AnEditSavesThroughTheComposerAndAFailedSaveComesBackInEditMode) {
    db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
    const chat::Message own = stored(1, kOwnerA);
    open(direct());

    screen->messageActions().openMenu(own, true, QRectF(0, 0, 100, 40), QSizeF(400, 800));
    screen->messageActions().menu().edit();
    ASSERT_TRUE(screen->composer().isEditing());
    EXPECT_EQ(screen->composer().text(), QStringLiteral("message 1"));
    pump();
    EXPECT_EQ(DraftService::instance().getDraft(kChat1), std::nullopt) << "the edited text is no draft";

    // Blank, and unchanged but for spaces: edit mode ends, nothing is saved.
    for (const char* text : {"   ", "  message 1 "}) {
        // Edit mode is entered anew in each round because the round before has ended it. The
        // stored text is "message 1", so "  message 1 " counts as unchanged once its outer spaces
        // are gone.
        screen->replyEdit().enterEditMode(own);
        type(QString::fromUtf8(text));
        screen->composer().submit();
        EXPECT_FALSE(screen->composer().isEditing()) << text;
    }
    EXPECT_TRUE(edits.isEmpty());

    // From here on the fake refuses. The composer is emptied by the submit, so the text found in
    // it afterwards was put back by the handling of the failed save.
    editAnswer = false;
    screen->replyEdit().enterEditMode(own);
    type(QStringLiteral("message 1, corrected"));
    ASSERT_TRUE(screen->composer().submit());
    pump();
    EXPECT_EQ(edits, QStringList{own.id + "=message 1, corrected"});
    EXPECT_TRUE(sent.empty()) << "an edit is not a new message";
    EXPECT_EQ(snacks.text(), QStringLiteral("Could not save edit. Check connection and try again."));
    ASSERT_TRUE(screen->composer().isEditing()) << "the typed text is not lost";
    EXPECT_EQ(screen->composer().text(), QStringLiteral("message 1, corrected"));

    editAnswer = true;
    // Submitted without entering edit mode again: the restored text must still belong to the same
    // message, so this saves a second time and does not send a new message.
    screen->composer().submit();
    pump();
    EXPECT_EQ(edits.size(), 2);
    EXPECT_FALSE(screen->composer().isEditing());
    EXPECT_EQ(screen->composer().text(), QString());

    screen->replyEdit().enterEditMode(own);
    // Cancelling also empties the field. Text left behind would look like a draft, and the next
    // send would post the old message again.
    screen->composer().cancelEdit();
    EXPECT_FALSE(screen->composer().isEditing());
    EXPECT_EQ(screen->composer().text(), QString());
}

TEST_F(ChatScreenActionsTest, ASecondSaveOfTheSameMessageWaitsForTheFirst) {
    db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
    const chat::Message own = stored(1, kOwnerA);
    auto gate = std::make_shared<core::Completer<bool>>();
    int calls = 0;
    // The call is counted when it is made, before the gate answers. That lets the test tell a save
    // that was held back from one that is still under way.
    services.messageActions.editText = [&](QString, QString) {
        ++calls;
        return waitThenAnswer(gate);
    };
    open(direct());
    screen->replyEdit().enterEditMode(own);
    type(QStringLiteral("first"));
    screen->composer().submit();
    // The first save is still waiting at the gate here. Two saves of one message at the same time
    // could arrive in either order, so the second may not start and its text has to stay in the
    // composer.
    screen->replyEdit().enterEditMode(own);
    type(QStringLiteral("second"));
    screen->composer().submit();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(screen->composer().isEditing()) << "the second save waits, edit mode stays";
    gate->complete(true);
    pump();
    // With the first save answered, the text that was kept goes out on this second press. It is
    // not sent by itself when the first one ends.
    screen->composer().submit();
    EXPECT_EQ(calls, 2);
}

// The window is 48 hours from creation, that instant included, on the fake clock.
TEST_F(ChatScreenActionsTest, EditingIsOfferedUpToFortyEightHoursAfterSendingAndAsksBeforeDiscardingADraft) {
    db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
    open(direct());
    // Made just now, with no time passing before the asks.
    const chat::Message atLimit = stored(1, kOwnerA, "delivered", 48 * 3600);
    // The limit is 48 * 3600 = 172800 seconds. This message is 172801 seconds old and is refused,
    // while the one above is exactly 172800 and is still allowed.
    const chat::Message pastLimit = stored(2, kOwnerA, "read", 48 * 3600 + 1);
    const chat::Message theirs = stored(3, kOwnerB);

    screen->replyEdit().handleEditMessage(pastLimit);
    EXPECT_FALSE(screen->composer().isEditing());
    screen->replyEdit().handleEditMessage(theirs);
    EXPECT_FALSE(screen->composer().isEditing());
    screen->replyEdit().handleEditMessage(atLimit);
    EXPECT_TRUE(screen->composer().isEditing());
    screen->composer().cancelEdit();
    // Moves the clock by 1000 ms, so the message accepted a moment ago is now 172801 seconds old.
    // The age is worked out at each request and not remembered from the first.
    settle(1000);
    screen->replyEdit().handleEditMessage(atLimit);
    EXPECT_FALSE(screen->composer().isEditing()) << "one second later";

    const chat::Message fresh = stored(4, kOwnerA);
    // "Cancel" comes first because it leaves the composer as it was, out of edit mode. The other
    // answer replaces the draft with the message's text and so has to end the loop.
    for (const char* answer : {"Cancel", "Discard & edit"}) {
        type(QStringLiteral("a draft"));
        const QString chosen = QString::fromUtf8(answer);
        // The script answers each dialog with the chosen button. The question appears only because
        // the composer holds text; with an empty one, as above, edit mode starts without asking.
        dialogs.setScript([chosen](const DialogRequest&) { return std::optional<QString>(chosen); });
        screen->replyEdit().handleEditMessage(fresh);
        pump(1);
        ASSERT_FALSE(dialogs.asked().empty());
        EXPECT_EQ(dialogs.asked().back().title, QStringLiteral("Discard draft?"));
        const bool discard = chosen == u"Discard & edit";
        EXPECT_EQ(screen->composer().isEditing(), discard);
        EXPECT_EQ(screen->composer().text(), discard ? QStringLiteral("message 4") : QStringLiteral("a draft"));
    }
}

// "Posted as announcement" follows only a message that went on its way.
TEST_F(ChatScreenActionsTest, AnAdminsLongPressPostsAnAnnouncementAndOnlyAQueuedOneIsConfirmed) {
    open(group());
    type(QStringLiteral("Trip on Friday"));
    ASSERT_TRUE(screen->composer().sendAsAnnouncement());
    pump();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].options.isAnnouncement);
    EXPECT_EQ(snacks.text(), QStringLiteral("📣 Posted as announcement"));

    // A send the user cancels at the tracker question is no announcement.
    const qsizetype before = snacks.shown().size();
    // With "ask", a link carrying a tracking parameter such as utm_source brings up a question
    // before the message is sent. The earlier text had no link and so went out at once.
    test::runTask(platform::AsyncPreferences::instance().setString("link_tracker_sender_preference", "ask"));
    // No value stands for a dialog closed without a choice, which counts as cancelling the send.
    dialogs.setScript([](const DialogRequest&) { return std::nullopt; });
    type(QStringLiteral("see https://a.example/p?utm_source=mail"));
    // True means that the press was taken as an announcement, not that the message went out: the
    // question is answered later, during the pump. The confirmation therefore cannot hang on this
    // result.
    ASSERT_TRUE(screen->composer().sendAsAnnouncement());
    pump();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(snacks.shown().size(), before) << "no snack bar at all";

    // A plain press is a normal message.
    type(QStringLiteral("and a normal one"));
    screen->composer().submit();
    pump();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[1].options.isAnnouncement);
}

TEST_F(ChatScreenActionsTest, AMemberWhoIsNoAdminCannotPostOrDismissAnnouncements) {
    // Set before group() is called, since that is where the admin list is written. Ben is then the
    // only admin.
    adminOfGroup = false;
    open(group());
    type(QStringLiteral("Trip on Friday"));
    EXPECT_FALSE(screen->composer().sendAsAnnouncement());
    auto row = ChatDbFixture::message(1, kChat1, kOwnerB);
    row.isAnnouncement = true;
    db().insert(row);
    // The announcement is stored after the screen has opened, so the banner can show it only by
    // following the database.
    pump();
    EXPECT_TRUE(screen->announcementsBanner().visible());
    EXPECT_EQ(screen->announcementsBanner().text(), QStringLiteral("message 1"));
    EXPECT_FALSE(screen->announcementsBanner().canDismiss());
    screen->announcementsBanner().showAdminMenu();
    EXPECT_FALSE(screen->announcementsBanner().adminMenuOpen()) << "a member's long press does nothing";
}

TEST_F(ChatScreenActionsTest, AnAdminDismissesTheBannersAnnouncementAndIsToldHowItWent) {
    QStringList dismissed;
    bool answer = false;
    // Captures the answer by reference, so the same open screen can be refused first and accepted
    // later. The fake does not touch the stored flag, and the test clears it itself further down.
    services.messageActions.dismissAnnouncement = [&](QString id) {
        dismissed << id;
        return answered(answer);
    };
    for (int n : {1, 2}) {
        auto row = ChatDbFixture::message(n, kChat1, kOwnerA);
        row.isAnnouncement = true;
        // Each row is given its own second, n seconds ahead of the clock, so the order is certain:
        // message 2 is the newer one and the banner shows it.
        row.createdAt = core::DateTime::now().addSeconds(n);
        db().insert(row);
    }
    open(group());
    AnnouncementsBanner& banner = screen->announcementsBanner();
    ASSERT_EQ(banner.count(), 2);
    // One announcement is shown, so the label counts the rest: 2 in all gives "+1 more".
    EXPECT_EQ(banner.moreText(), QStringLiteral("+1 more"));
    EXPECT_TRUE(banner.canDismiss());
    banner.showAdminMenu();
    banner.dismissFromMenu();
    pump();
    // The refused dismissal leaves the banner on the same announcement, so its current id still
    // equals the id that was sent.
    EXPECT_EQ(dismissed, QStringList{banner.currentId().value_or(QString())});
    EXPECT_EQ(dismissed, QStringList{testId('m', 2)}) << "the newest";
    EXPECT_EQ(snacks.text(), QStringLiteral("Could not dismiss the announcement. Try again."));
    answer = true;
    banner.showAdminMenu();
    banner.dismissFromMenu();
    pump();
    EXPECT_EQ(snacks.text(), QStringLiteral("Announcement dismissed — the message stays in the chat"));
    // An ordinary message, newer than neither a flag nor a reason to show the banner. With the two
    // flags cleared below, having messages in the chat must not be enough to keep it visible.
    db().insert(ChatDbFixture::message(3, kChat1, kOwnerB));
    chat::DatabaseService::instance().setMessageAnnouncementFlag(testId('m', 1), false);
    chat::DatabaseService::instance().setMessageAnnouncementFlag(testId('m', 2), false);
    pump();
    EXPECT_FALSE(banner.visible()) << "the banner follows the stored flags";
}

// A first sticker or contact card to a contact makes the conversation, as a text does.
TEST_F(ChatScreenActionsTest, AStickerOrContactCardToAContactWithoutAChatMakesTheConversation) {
    int creations = 0;
    services.createDirectChat = [&](QString peer) {
        // Counted so that the test can show that one conversation is made by the sticker and then
        // reused by the contact card. The fake stores the row too, because the screen reads the
        // conversation from the database.
        ++creations;
        EXPECT_EQ(peer, kOwnerB);
        db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
        return madeChat(kChat1);
    };
    QStringList stickers;
    services.sendSticker = [&](QString conversationId, QString path, chat::MessageService::MediaSendOptions) {
        stickers << conversationId + "|" + path;
        return answered(true);
    };
    open(direct(false));
    ASSERT_EQ(screen->currentChatId(), std::nullopt);
    ASSERT_TRUE(screen->composer().sendSticker(QStringLiteral("s1"), QStringLiteral("/stickers/cat.webp")));
    pump();
    EXPECT_EQ(creations, 1);
    EXPECT_EQ(stickers, QStringList{kChat1 + "|/stickers/cat.webp"});
    EXPECT_EQ(screen->currentChatId(), kChat1);

    // Starts a reply, so the card sent further down has a quote to carry. The replied message is
    // plain text, which is why no picture path is expected with it.
    screen->replyEdit().handleReply(stored(1, kOwnerB));
    EXPECT_FALSE(screen->composer().sendContactCard(QStringLiteral("Ana"), QStringLiteral(" , ")))
        << "a card needs a phone number";
    // The card is sent only once the user confirms it.
    std::optional<QString> confirm = QStringLiteral("Cancel");
    // The script reads the variable at each question, so changing it later turns the same dialog
    // from "Cancel" into "Send" without a new script.
    dialogs.setScript([&confirm](const DialogRequest&) { return confirm; });
    ASSERT_TRUE(screen->composer().sendContactCard(QStringLiteral("Ana Day"), QStringLiteral("+49 1, +49 2")));
    pump();
    ASSERT_FALSE(dialogs.asked().empty());
    EXPECT_EQ(dialogs.asked().back().kind, QStringLiteral("contact_send"));
    EXPECT_EQ(dialogs.asked().back().title, QStringLiteral("Ana Day"));
    EXPECT_TRUE(sent.empty()) << "a cancelled card is not sent";
    confirm = QStringLiteral("Send");
    ASSERT_TRUE(screen->composer().sendContactCard(QStringLiteral("Ana Day"), QStringLiteral("+49 1, +49 2")));
    pump();
    EXPECT_EQ(creations, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].options.messageType, QStringLiteral("contact"));
    EXPECT_EQ(sent[0].conversationId, kChat1);
    EXPECT_EQ(sent[0].options.recipientId, kOwnerB);
    EXPECT_EQ(sent[0].options.replyToMessageId, testId('m', 1));
    EXPECT_EQ(sent[0].options.replyMediaPath, std::nullopt);
    // The content of a card is a JSON object with a name and a list of phones. "+49 1, +49 2" is
    // split at the comma into 2 numbers, while " , " above left none and was refused.
    const QJsonObject card = QJsonDocument::fromJson(sent[0].content.toUtf8()).object();
    EXPECT_EQ(card.value("name").toString(), QStringLiteral("Ana Day"));
    EXPECT_EQ(card.value("phones").toArray().size(), 2);
}

// The quote a media send handed to the message service.
struct Quoted {
    QString kind;
    QString conversationId;
    // Optional, so a quote that was not passed can be told from one passed with an empty text.
    std::optional<QString> id, preview, mediaPath, type, recipient;
};
// A template because stickers use another options type than the other media, though both have
// these four reply fields. The recipient is passed separately, as the sticker fake has none to
// give.
template <typename Options>
Quoted quotedBy(const QString& kind, const QString& conversationId, const Options& o, std::optional<QString> recipient) {
    return Quoted{kind, conversationId, o.replyToMessageId, o.replyPreviewContent, o.replyMediaPath, o.replyMessageType,
                  std::move(recipient)};
}

// Every media send answers the reply in progress with its quote (the replied id, preview,
// picture and type) and takes the banner down, so the text after it quotes nothing.
TEST_F(ChatScreenActionsTest, EveryMediaSendCarriesTheReplyAndTheTextAfterItQuotesNothing) {
    using Options = chat::MessageService::MediaMessageOptions;
    db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
    std::vector<Quoted> media;
    services.sendImage = [&](QString cid, QString, std::optional<QString>, Options o) {
        media.push_back(quotedBy("image", cid, o, o.recipientId));
        return answered(true);
    };
    services.sendVideo = [&](QString cid, QString, std::optional<QString>, std::optional<QString>, Options o) {
        media.push_back(quotedBy("video", cid, o, o.recipientId));
        return answered(true);
    };
    services.sendDocument = [&](QString cid, QString, QString, QString, std::optional<QString>, Options o) {
        media.push_back(quotedBy("document", cid, o, o.recipientId));
        return answered(true);
    };
    services.sendVoice = [&](QString cid, QString, std::chrono::milliseconds, QList<double>, Options o) {
        media.push_back(quotedBy("voice", cid, o, o.recipientId));
        return answered(true);
    };
    services.sendFile = [&](QString cid, QString, Options o) {
        media.push_back(quotedBy("file", cid, o, o.recipientId));
        return answered(true);
    };
    services.sendSticker = [&](QString cid, QString, chat::MessageService::MediaSendOptions o) {
        media.push_back(quotedBy("sticker", cid, o, std::nullopt));
        return answered(true);
    };
    open(direct());
    // One file serves all six sends. The kind is decided by the method called, and none of the
    // fakes reads the content.
    const QString photo = pngFile(QStringLiteral("photo.png"));
    // Has to run before resolve() is used below, where the expected path of the quoted picture is
    // worked out.
    run(chat::MediaPathResolver::ensureInitialized());
    // A relative path as the database stores it. No such file is made; the test compares only the
    // path that comes out of resolving it.
    const QString quotedPicture = QStringLiteral("image_messages/class.png");
    struct Case {
        const char* kind;
        std::function<void()> send;
    };
    const Case cases[] = {
        {"image", [&] { screen->sending().sendImage(photo, QStringLiteral("look"), false); }},
        {"video", [&] { screen->sending().sendVideo(photo, std::nullopt, false, std::nullopt); }},
        {"document", [&] { screen->sending().sendDocument(photo, QStringLiteral("photo.png"), QStringLiteral("image/png")); }},
        {"voice", [&] { screen->sending().sendVoiceNote(photo, QStringLiteral("0:05"), {0.2, 0.4}); }},
        {"file", [&] { screen->sending().sendFile(photo); }},
        {"sticker", [&] { screen->sending().sendSticker(QStringLiteral("s1"), photo); }},
    };
    // Each round replies to a message with a new number, so an id left over from the round before
    // would not match.
    int n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // A picture of Ben's is quoted with its file as the quote's picture.
        auto picture = ChatDbFixture::message(n, kChat1, kOwnerB);
        picture.type = QStringLiteral("image");
        picture.content = QStringLiteral("the class photo");
        picture.mediaPath = quotedPicture;
        db().insert(picture);
        screen->replyEdit().handleReply(*db().getMessageById(testId('m', n)));
        ASSERT_TRUE(reply()->state().replyingTo);
        const size_t before = media.size();
        c.send();
        pump();
        ASSERT_EQ(media.size(), before + 1);
        const Quoted& q = media.back();
        EXPECT_EQ(q.kind, QString::fromLatin1(c.kind));
        EXPECT_EQ(q.conversationId, kChat1);
        EXPECT_EQ(q.id, testId('m', n));
        EXPECT_TRUE(q.preview && !q.preview->isEmpty());
        // The quote carries the resolved path, not the relative one in the replied row.
        EXPECT_EQ(q.mediaPath, chat::MediaPathResolver::resolve(quotedPicture));
        EXPECT_EQ(q.type, QStringLiteral("image"));
        // The sticker fake records no recipient, so there is nothing to compare for it.
        if (q.kind != u"sticker") {
            EXPECT_EQ(q.recipient, kOwnerB);
        }
        EXPECT_FALSE(reply()->state().replyingTo) << "the banner goes with the send";
        ++n;
    }
    type(QStringLiteral("and now a text"));
    screen->composer().submit();
    pump();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].options.replyToMessageId, std::nullopt) << "the next text quotes nothing";
}

// A first picture, file or voice note to a contact without a conversation makes the
// conversation (behind the waiting dialog) and goes to it.
TEST_F(ChatScreenActionsTest, AFirstPictureToAContactWithoutAChatMakesTheConversation) {
    int creations = 0;
    services.createDirectChat = [&](QString peer) {
        ++creations;
        EXPECT_EQ(peer, kOwnerB);
        db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
        return madeChat(kChat1);
    };
    QStringList pictures;
    services.sendImage = [&](QString cid, QString path, std::optional<QString>, chat::MessageService::MediaMessageOptions o) {
        // Chat, file name and recipient in one string, with "-" for a missing recipient, so a
        // single comparison checks all three.
        pictures << cid + "|" + QFileInfo(path).fileName() + "|" + o.recipientId.value_or("-");
        return answered(true);
    };
    open(direct(false));
    ASSERT_EQ(screen->currentChatId(), std::nullopt);
    screen->sending().sendImage(pngFile(QStringLiteral("first.png")), std::nullopt, false);
    pump();
    EXPECT_EQ(creations, 1);
    EXPECT_EQ(pictures, QStringList{kChat1 + "|first.png|" + kOwnerB});
    EXPECT_EQ(screen->currentChatId(), kChat1);
    // This is the notice that files have to wait for the chat to start. It must not appear at any
    // time, not only be absent at the end, so the whole history of bars is searched.
    EXPECT_FALSE(snacks.shown().contains(QStringLiteral("Files can be sent once this chat has started")));
}

// A picture, a picked video, a document and a voice note show at once as their optimistic
// copies, before the message service answers (the video before its thumbnail is made); a
// picture keeps its file's type, and the service's answer turns each copy "sent".
TEST_F(ChatScreenActionsTest, MediaSendsShowTheirCopyAtOnceAndTheAnswerTurnsItSent) {
    using Options = chat::MessageService::MediaMessageOptions;
    db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
    // All four sends wait on this one gate, so none is answered until every copy has been checked.
    auto gate = std::make_shared<core::Completer<bool>>();
    int calls = 0;
    services.sendImage = [&, gate](QString, QString, std::optional<QString>, Options) {
        ++calls;
        return waitThenAnswer(gate);
    };
    services.sendFile = [&, gate](QString, QString, Options) {
        ++calls;
        return waitThenAnswer(gate);
    };
    services.sendDocument = [&, gate](QString, QString, QString, QString, std::optional<QString>, Options) {
        ++calls;
        return waitThenAnswer(gate);
    };
    services.sendVoice = [&, gate](QString, QString, std::chrono::milliseconds, QList<double>, Options) {
        ++calls;
        return waitThenAnswer(gate);
    };
    open(direct());
    struct Case {
        const char* kind;
        std::function<void()> send;
        QString type, mime, status;
        // An absent content and an empty one are different here: the picked video is expected with
        // an empty text, the voice note with none at all.
        std::optional<QString> content;
        std::optional<qint64> size, duration;
        std::optional<QString> waveform;
    };
    const QString photo = pngFile(QStringLiteral("shot.png"));
    // PNG data under an .mp4 name. That it is shown as a video with "video/mp4" means that the
    // picked file's kind is taken from its name.
    const QString clip = pngFile(QStringLiteral("clip.mp4"));
    const Case cases[] = {
        {"picture", [&] { screen->sending().sendImage(photo, QStringLiteral("look"), false); }, "image", "image/png",
         "uploading", QStringLiteral("look"), std::nullopt, std::nullopt, std::nullopt},
        {"picked video", [&] { screen->sending().sendFile(clip); }, "video", "video/mp4", "sending", QString(),
         std::nullopt, std::nullopt, std::nullopt},
        {"document", [&] { screen->sending().sendDocument(photo, "plan.png", "image/png", QStringLiteral("the plan")); },
         "document", "image/png", "uploading", QStringLiteral("the plan"), QFileInfo(photo).size(), std::nullopt,
         std::nullopt},
        {"voice note", [&] { screen->sending().sendVoiceNote(clip, QStringLiteral("1:05"), {0.25, 1}); }, "voice",
         "audio/m4a", "uploading", std::nullopt, std::nullopt, 65000, QStringLiteral("0.25,1.0")},
    };
    QStringList ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const int before = calls;
        c.send();
        // A single round, enough for the copy to appear. The gate is still closed, so the status
        // checked below is the one from before any answer.
        pump(1);
        // The earlier copies are still waiting and stay in the list, so it grows by one each time
        // and the newest is at the end. In the voice case "1:05" becomes 65000 ms, and the samples
        // 0.25 and 1 are written as "0.25,1.0".
        ASSERT_EQ(pending()->state()->size(), size_t(ids.size() + 1)) << "its copy shows before any answer";
        const chat::Message& shown = pending()->state()->back();
        ids << shown.id;
        EXPECT_EQ(shown.type, c.type);
        EXPECT_EQ(shown.conversationId, kChat1);
        EXPECT_EQ(shown.mediaMimeType, c.mime);
        EXPECT_EQ(shown.status, c.status);
        EXPECT_EQ(shown.content, c.content);
        EXPECT_EQ(shown.mediaSize, c.size);
        EXPECT_EQ(shown.mediaDuration, c.duration);
        EXPECT_EQ(shown.waveformData, c.waveform);
        EXPECT_EQ(calls, before + 1) << "handed on, not answered yet";
    }
    gate->complete(true);
    pump();
    for (const chat::Message& m : *pending()->state()) {
        if (ids.contains(m.id)) {
            EXPECT_EQ(m.status, QStringLiteral("sent")) << m.type.toStdString();
        }
    }
    // A voice note whose length does not read shows nothing and sends nothing.
    const qsizetype shownBefore = pending()->state()->size();
    // "65" has no colon between minutes and seconds and so is not a length. The number of calls
    // stays at the 4 made by the cases above.
    screen->sending().sendVoiceNote(clip, QStringLiteral("65"), {0.5});
    pump();
    EXPECT_EQ(pending()->state()->size(), shownBefore);
    EXPECT_EQ(calls, 4);
}

// A first file to a contact without a conversation shows at once under a temporary id and
// moves to the conversation once it is made, also when the user left the chat before that;
// when the making fails the copy fails with its reason, and after a sign-out meanwhile it
// fails too: the file never reaches the message service.
TEST_F(ChatScreenActionsTest, AFirstFileToAContactShowsUnderATemporaryIdUntilTheChatIsMade) {
    struct Case {
        const char* name;
        bool made;
        bool leftBefore;
        bool signedOutBefore = false;
    };
    for (const Case c : {Case{"made", true, false}, Case{"refused", false, false},
                         Case{"made after the screen closed", true, true},
                         Case{"made after a sign-out", true, true, true}}) {
        SCOPED_TRACE(c.name);
        // A new gate for each round, as the one before has already been completed or failed.
        auto chatGate = std::make_shared<core::Completer<QString>>();
        services.createDirectChat = [chatGate](QString) { return chatWhenGiven(chatGate); };
        QStringList handedTo;
        services.sendImage = [&](QString cid, QString, std::optional<QString>, chat::MessageService::MediaMessageOptions) {
            handedTo << cid;
            return answered(true);
        };
        open(direct(false));
        // The copies outlive the screen: the send holds them.
        const std::shared_ptr<chat::PendingMessages> shown = pending();
        screen->sending().sendImage(pngFile(QStringLiteral("first.png")), std::nullopt, false);
        pump(1);
        ASSERT_FALSE(shown->state()->empty());
        // The copy's own id stays the same while its conversation id changes, so this is what
        // finds it again at the end.
        const QString id = shown->state()->back().id;
        EXPECT_TRUE(shown->state()->back().conversationId.startsWith("temp_" + kOwnerB + "_"));
        EXPECT_TRUE(handedTo.isEmpty());
        if (c.leftBefore) {
            screen.reset();
            pump();
        }
        // The sign-out comes while the conversation is still being made. The send then goes on
        // with a valid chat id but without the account it was started for.
        if (c.signedOutBefore) signOut();
        if (c.made) {
            if (!c.signedOutBefore) db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
            chatGate->complete(kChat1);
        } else {
            // The text of this exception is expected again at the end of the copy's failure
            // reason: "Chat creation failed: no network".
            chatGate->fail(std::make_exception_ptr(std::runtime_error("no network")));
        }
        pump();
        const auto copy = std::find_if(shown->state()->begin(), shown->state()->end(),
                                       [&](const chat::Message& m) { return m.id == id; });
        ASSERT_NE(copy, shown->state()->end());
        if (c.signedOutBefore) {
            EXPECT_TRUE(handedTo.isEmpty()) << "sent after its account signed out";
            EXPECT_EQ(copy->status, QStringLiteral("failed"));
            // Signs the account in again, since the cleanup at the end of the round uses its
            // session database.
            run(chat::ChatSession::install(chat::AccountId(kOwnerA), chat::SessionOwner::host));
        } else if (c.made) {
            EXPECT_EQ(copy->conversationId, kChat1) << "the copy stayed under its temporary id";
            EXPECT_EQ(handedTo, QStringList{kChat1}) << "the file was never sent";
            EXPECT_EQ(copy->status, QStringLiteral("sent"));
        } else {
            EXPECT_EQ(copy->status, QStringLiteral("failed"));
            EXPECT_EQ(copy->failureReason, QStringLiteral("Chat creation failed: no network"));
            // Many more rounds than usual, to give a later attempt time to show itself. The file
            // must still not have been handed over.
            pump(150);
            EXPECT_TRUE(handedTo.isEmpty()) << "never handed to the message service";
        }
        // The copies outlive the screen, so they are cleared by hand after it. The conversations
        // go too, because each round has to start with a contact who has none.
        screen.reset();
        shown->clearAll();
        db().execute("DELETE FROM chats");
    }
}

// The notes chat opened as such is the notes chat before its id is known; its voice notes
// are kept as "audio/mp4", its videos with a thumbnail, and a note answering a picture keeps
// the quote's picture.
TEST_F(ChatScreenActionsTest, NotesKeepVoiceAsMp4AVideosThumbnailAndTheQuotedPicture) {
    ChatScreenConfig c = notes();
    QStringList thumbnails;
    const QString thumbnail = pngFile(QStringLiteral("thumb.jpg"));
    services.videoThumbnail = [&](QString, std::optional<QString>, QString video) {
        thumbnails << QFileInfo(video).fileName();
        return madeThumbnail(thumbnail);
    };
    // Without an id, only the isNoteToSelf mark of the config can tell that this is the notes
    // chat.
    c.chatId.reset();
    // Built here and not through open(), which would pump and let the id be loaded before the
    // check on the next line.
    screen = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames, &dialogs}, c,
                                               services);
    EXPECT_TRUE(screen->sending().isNoteToSelf(kOwnerA)) << "before its id is known";
    pump();
    run(chat::MediaPathResolver::ensureInitialized());
    auto picture = ChatDbFixture::message(1, kOwnerA, kOwnerA);
    picture.type = QStringLiteral("image");
    picture.mediaPath = QStringLiteral("cached_images/trip.png");
    db().insert(picture);
    screen->replyEdit().handleReply(*db().getMessageById(testId('m', 1)));
    // The file is called note.wav, yet "audio/mp4" is expected in the row: for a voice note the
    // stored type does not follow the name. The length "0:07" becomes 7000 ms.
    screen->sending().sendVoiceNote(pngFile(QStringLiteral("note.wav")), QStringLiteral("0:07"), {0.1, 0.5});
    pump();
    screen->sending().sendVideo(pngFile(QStringLiteral("clip.mp4")), std::nullopt, false, std::nullopt);
    pump();
    // Leaves out the picture stored above and sorts by sequence number, so row 0 is the voice note
    // and row 1 the video sent after it.
    const auto rows = db().select(QStringLiteral("SELECT type, media_mime_type, reply_media_path, video_thumbnail_path, "
                                                 "media_duration FROM messages WHERE id <> ? ORDER BY sequence_number"),
                                  {testId('m', 1)});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at(0).toText(), QStringLiteral("voice"));
    EXPECT_EQ(rows[0].at(1).toText(), QStringLiteral("audio/mp4"));
    EXPECT_EQ(rows[0].at(2).toText(), chat::MediaPathResolver::resolve(QStringLiteral("cached_images/trip.png")));
    EXPECT_EQ(rows[0].at(4).toInteger(), 7000);
    EXPECT_EQ(rows[1].at(0).toText(), QStringLiteral("video"));
    EXPECT_EQ(rows[1].at(3).toText(), thumbnail);
    EXPECT_EQ(thumbnails, QStringList{QStringLiteral("clip.mp4")});
    EXPECT_TRUE(sent.empty());
}

// The notes chat keeps its own copy of a file under the kind's folder and never sends it;
// a note that is not stored leaves no copy and says so.
TEST_F(ChatScreenActionsTest, TheNotesChatStoresACopyOfItsFilesLocallyAndAFailedNoteSaysSoAndLeavesNothing) {
    services.sendFile = [](QString, QString, chat::MessageService::MediaMessageOptions) {
        ADD_FAILURE() << "a note never reaches the message service";
        return answered(false);
    };
    open(notes());
    // The upper-case extension is deliberate input: the copy's name is checked for ".PNG" exactly,
    // so an extension turned to lower case would fail.
    const QString photo = pngFile(QStringLiteral("photo.PNG"));
    ASSERT_TRUE(screen->composer().attachFile(QUrl::fromLocalFile(photo)));
    pump();
    const QStringList images = copiesIn(QStringLiteral("cached_images"));
    ASSERT_EQ(images.size(), 1);
    EXPECT_TRUE(images[0].endsWith(QLatin1String(".PNG"))) << "the extension as written";
    EXPECT_TRUE(QFileInfo::exists(photo)) << "the picked file stays";
    const auto rows = db().select(QStringLiteral("SELECT type, media_path, media_size, status FROM messages"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at(0).toText(), QStringLiteral("image"));
    // The row holds a path relative to the support folder, while the copy itself has a name of its
    // own. This ties the one to the other.
    EXPECT_EQ(rows[0].at(1).toText(), QStringLiteral("cached_images/") + images[0]);
    EXPECT_EQ(rows[0].at(2).toInteger(), QFileInfo(photo).size());
    EXPECT_EQ(rows[0].at(3).toText(), QStringLiteral("sent"));
    EXPECT_TRUE(sent.empty());

    // Storing fails only after the file has been copied, so the screen has to remove the copy
    // again. Otherwise the folder would keep a file that no note refers to.
    services.storeNote = [](const QString&, const chat::NoteToSelf&) -> chat::Message {
        throw std::runtime_error("disk full");
    };
    screen.reset();
    open(notes());
    ASSERT_TRUE(screen->composer().attachFile(QUrl::fromLocalFile(pngFile(QStringLiteral("second.png")))));
    pump();
    // The one file left belongs to the first note, which was stored. The cleanup may remove the
    // failed note's copy and nothing else.
    EXPECT_EQ(copiesIn(QStringLiteral("cached_images")).size(), 1) << "the failed note's copy is gone";
    EXPECT_EQ(snacks.text(), QStringLiteral("❌ Could not save the note: disk full"));
    type(QStringLiteral("a text note"));
    screen->composer().submit();
    pump();
    EXPECT_EQ(db().select(QStringLiteral("SELECT id FROM messages")).size(), 1u);
    // A text note has no file to go back to, so the typed text itself has to return to the
    // composer when it cannot be stored.
    EXPECT_EQ(screen->composer().text(), QStringLiteral("a text note")) << "the text comes back";
    EXPECT_TRUE(screen->rows().rowCount() == 1) << "no copy of an unstored note stays in the list";
}

// A voice note of the notes chat keeps its length and waveform, as a sent one does, so its
// bubble shows how long it is.
TEST_F(ChatScreenActionsTest, AVoiceNoteInTheNotesChatKeepsItsLengthAndWaveform) {
    VoiceDraftService::instance().init(chat::AccountId(kOwnerA));
    const QString recording = supportDir.file(QStringLiteral("voice_note.wav"));
    QFile file(recording);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // These bytes are no real recording, so nothing could be measured from the file. The 65000 ms
    // and the waveform in the row can only have come from the saved draft.
    file.write(QByteArray(4096, '\1'));
    file.close();
    // Saved before the screen opens, as the composer takes up a waiting draft while it is being
    // set up; hasDraft() below depends on it.
    VoiceDraftService::instance().saveDraft(kOwnerA, chat::VoiceDraft{recording, 65000, {0.1, 0.5}});
    open(notes());
    auto* extras = qobject_cast<ComposerExtras*>(screen->property("composerExtras").value<QObject*>());
    ASSERT_NE(extras, nullptr);
    ASSERT_TRUE(extras->voice().hasDraft());
    extras->voice().sendDraft();
    pump();
    const auto rows = db().select(QStringLiteral("SELECT type, media_duration, waveform_data, media_path FROM messages"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at(0).toText(), QStringLiteral("voice"));
    ASSERT_FALSE(rows[0].at(1).isNull()) << "the note keeps its length";
    EXPECT_EQ(rows[0].at(1).toInteger(), 65000);
    // The notes chat stores the waveform as a JSON list in brackets. The optimistic copy of a sent
    // voice note, checked in another test here, has the numbers without brackets.
    EXPECT_EQ(rows[0].at(2).toText(), QStringLiteral("[0.1,0.5]"));
    EXPECT_TRUE(rows[0].at(3).toText().startsWith(QLatin1String("cached_voices/"))) << rows[0].at(3).toText().toStdString();
    EXPECT_TRUE(sent.empty());
    // The voice draft service is one shared instance, so the account set at the start is taken out
    // again and does not reach the next test.
    VoiceDraftService::instance().init(std::nullopt);
}

TEST_F(ChatScreenActionsTest, ANotesChatKeepsTheFilesKindAndItsExtension) {
    struct Case {
        const char* path;
        const char* ext;
    };
    // The extension is looked for in the last part of the path only: "/a.dir/photo" has a dot in
    // its folder and still gives an empty extension. The letters keep their case.
    for (const Case& c : {Case{"/a/photo.PNG", ".PNG"}, Case{"/a.dir/photo", ""}, Case{"photo", ""},
                          Case{"/x/voice.m4a", ".m4a"}}) {
        EXPECT_EQ(note_to_self_media::extensionOf(QString::fromUtf8(c.path)), QString::fromUtf8(c.ext)) << c.path;
    }
    EXPECT_EQ(note_to_self_media::folderFor("sticker"), QStringLiteral("cached_images"));
    EXPECT_EQ(note_to_self_media::folderFor("video"), QStringLiteral("cached_videos"));
    EXPECT_EQ(note_to_self_media::folderFor("document"), QStringLiteral("cached_documents"));
    EXPECT_EQ(note_to_self_media::folderFor("voice"), QStringLiteral("cached_voices"));
    // A source that does not exist throws instead of returning an empty path, and no part of a
    // copy may remain in the folder.
    EXPECT_THROW(note_to_self_media::persist(QStringLiteral("/no/such/file.png"), QStringLiteral("cached_images"),
                                             supportDir.path()),
                 std::runtime_error);
    EXPECT_TRUE(copiesIn(QStringLiteral("cached_images")).isEmpty());
}

// In the notes chat a user holds one emoji per message, set and taken back locally.
TEST_F(ChatScreenActionsTest, ReactionsInTheNotesChatToggleLocallyOneEmojiAtATime) {
    open(notes());
    stored(1, kOwnerA, "sent", 60, kOwnerA);
    services.messageActions.toggleReaction = [](QString, QString, std::optional<QString>) {
        ADD_FAILURE() << "no reaction of the notes chat reaches the server";
        return answered(false);
    };
    // Reads the row anew at every call, so each check sees what was stored and not what the screen
    // holds.
    const auto reactions = [this]() { return db().getMessageById(testId('m', 1))->reactions; };
    screen->messageActions().react(testId('m', 1), QStringLiteral("👍"));
    pump();
    // Reactions are stored as a JSON object from emoji to the list of user ids. Changing the emoji
    // has to remove the old key, not only add a new one.
    EXPECT_EQ(reactions(), QStringLiteral("{\"👍\":[\"") + kOwnerA + "\"]}");
    screen->messageActions().react(testId('m', 1), QStringLiteral("❤️"));
    pump();
    EXPECT_EQ(reactions(), QStringLiteral("{\"❤️\":[\"") + kOwnerA + "\"]}") << "the second replaces the first";
    screen->messageActions().react(testId('m', 1), QStringLiteral("❤️"));
    pump();
    // Nothing stored and an empty object both mean that there are no reactions, so either is
    // accepted.
    EXPECT_TRUE(reactions().isEmpty() || reactions() == u"{}") << reactions().toStdString();
}

// The notes chat's visibility bar closes after 4 s, but never a bar shown after it.
TEST_F(ChatScreenActionsTest, TheNotesVisibilityTimerClosesOnlyItsOwnBar) {
    open(notes());
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "alone");
        screen->toggleNoteToSelfHidden();
        ASSERT_TRUE(snacks.visible());
        // Halfway through the 4000 ms. With the 2100 ms below the clock reaches 4100, just past
        // the closing time. A bar put up here for 30000 ms is then only 2100 ms old and has to
        // remain.
        settle(2000);
        if (replaced) snacks.show(QStringLiteral("Message copied"), 30000);
        settle(2100);
        EXPECT_EQ(snacks.visible(), replaced);
        if (replaced) {
            EXPECT_EQ(snacks.text(), QStringLiteral("Message copied"));
        }
        // Takes down the bar that remains in the second round; in the first it is already gone.
        snacks.hide();
    }
}

// While the peer is blocked every way of reacting says why nothing is sent; once the peer
// is unblocked the same tap sends.
TEST_F(ChatScreenActionsTest, WhileThePeerIsBlockedAReactionSaysWhyAndSendsNothing) {
    recordReactions();
    services.unblockUser = [](QString) { return answered(true); };
    services.safety.isMessagesBlocked = [](QString) { return answered(true); };
    const chat::Message m = stored(1, kOwnerB);
    ChatScreenConfig c = direct();
    // Set in the config, so the screen is blocked from its first moment and does not need to look
    // the state up.
    c.initiallyBlocked = true;
    open(c);
    const QString refused = QStringLiteral("You blocked Ben. Unblock to react.");
    MessageBubbleViewModel* bubble = bubbleOf(m.id);
    ASSERT_NE(bubble, nullptr);
    bubble->quickReaction();
    pump();
    EXPECT_EQ(snacks.text(), refused) << "a double tap";
    // The first refusal is taken away, so the same text found below has to come from the menu's
    // own refusal.
    snacks.hide();
    screen->messageActions().openMenu(m, false, QRectF(10, 300, 200, 40), QSizeF(800, 900));
    MessageContextMenu& menu = screen->messageActions().menu();
    ASSERT_TRUE(menu.showReactions()) << "the quick reactions stay in the menu";
    menu.react(QStringLiteral("🔥"));
    pump();
    EXPECT_EQ(snacks.text(), refused) << "the menu's quick row";
    EXPECT_TRUE(toggled.isEmpty());

    screen->unblock();
    pump();
    screen->messageActions().react(m.id, QStringLiteral("👍"));
    pump();
    // Exactly one entry: the two reactions refused earlier were dropped and are not sent later,
    // once the peer is unblocked.
    EXPECT_EQ(toggled, QStringList{m.id + QStringLiteral(" 👍")});
}

// The who-reacted sheet names the user "You", the peer by the conversation's name, and in a
// group each member by the name looked up for them, "Member" when none is known.
TEST_F(ChatScreenActionsTest, TheWhoReactedSheetNamesEveryoneAndTakesTheUsersOwnReactionBack) {
    recordReactions();
    // Neither is known on this device; the server names one of them.
    const QString sam = testId('u', 9);
    const QString stranger = testId('u', 8);
    services.profileLabels = [sam](QStringList ids) {
        return labelsOf({{sam, QStringLiteral("Sam")}}, std::move(ids));
    };
    struct Case {
        const char* name;
        bool group;
        QStringList users;
        QStringList titles;
    };
    // The titles are given in the order of the users in the stored reaction. In the group, Ben has
    // a user row, Sam is known only to the lookup, the stranger to neither, and the user is always
    // "You".
    const QList<Case> cases{{"one-to-one", false, {kOwnerA, kOwnerB}, {"You", "Ben"}},
                            {"group", true, {kOwnerB, sam, stranger, kOwnerA}, {"Ben", "Sam", "Member", "You"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db().execute("DELETE FROM messages");
        db().execute("DELETE FROM chats");
        chat::Message m = stored(1, kOwnerB);
        QStringList quoted;
        for (const QString& u : c.users) quoted << QLatin1Char('"') + u + QLatin1Char('"');
        // Builds an object such as {"👍":["a","b"]} from the ids. The update has no WHERE because
        // the table holds only the message just stored.
        db().execute(QStringLiteral("UPDATE messages SET reactions = '{\"👍\":[%1]}'").arg(quoted.join(',')));
        open(c.group ? group() : direct());
        MessageBubbleViewModel* bubble = bubbleOf(m.id);
        ASSERT_NE(bubble, nullptr);
        ASSERT_TRUE(bubble->canShowReactors());
        bubble->showWhoReacted();
        pump();
        ReactorsBottomSheet& sheet = screen->messageActions().reactors();
        ASSERT_TRUE(sheet.isOpen());
        EXPECT_FALSE(sheet.loading());
        EXPECT_EQ(reactorTitles(), c.titles);
        EXPECT_EQ(sheet.allLabel(), QStringLiteral("All: ") + QString::number(c.users.size()));
        // The user's own row is 0 in the one-to-one case and 3 in the group, so its place is
        // looked up in the list of users.
        sheet.tapRow(int(c.users.indexOf(kOwnerA)));
        pump();
        EXPECT_FALSE(sheet.isOpen());
        // Both rounds add to the same record, so the last entry is the one made by this tap.
        EXPECT_EQ(toggled.last(), m.id + QStringLiteral(" 👍")) << "the user's own row takes the reaction back";
        screen.reset();
        pump();
    }
}

// The menu's "+" closes the menu and opens the full emoji sheet; a pick there closes the
// sheet and reacts to the message the menu was opened for.
TEST_F(ChatScreenActionsTest, TheMenusPlusOpensTheFullEmojiSheetWhosePickReacts) {
    recordReactions();
    const chat::Message m = stored(1, kOwnerB);
    open(direct());
    screen->messageActions().openMenu(m, false, QRectF(10, 300, 200, 40), QSizeF(800, 900));
    MessageContextMenu& menu = screen->messageActions().menu();
    ASSERT_TRUE(menu.showMoreReactions());
    menu.moreReactions();
    EXPECT_FALSE(menu.isOpen());
    ReactionEmojiSheet& sheet = screen->messageActions().emojiSheet();
    ASSERT_TRUE(sheet.isOpen());
    // The menu is closed by now, so the sheet has to keep the id itself for the pick that follows.
    EXPECT_EQ(sheet.messageId(), m.id);
    sheet.emoji().pick(QStringLiteral("🦒"));
    pump();
    EXPECT_FALSE(sheet.isOpen());
    EXPECT_EQ(toggled, QStringList{m.id + QStringLiteral(" 🦒")});
    EXPECT_EQ(sheet.emoji().recent(), QStringList{"🦒"}) << "the pick is a recent emoji of the sheet";
    // The sheet's model still exists after closing, so a late pick can reach it. It must not react
    // again to the old message.
    sheet.emoji().pick(QStringLiteral("🐢"));
    EXPECT_EQ(toggled.size(), 1) << "a closed sheet reacts to nothing";
}

// "Start chat" looks the user up once: the spinner shows from the tap until the lookup
// fails or the opened screen is closed, a tap meanwhile starts nothing, and later taps
// reuse what was found.
TEST_F(ChatScreenActionsTest, StartChatLooksTheUserUpOnceAndSpinsUntilTheOpenedScreenCloses) {
    int lookups = 0;
    // Each lookup puts a new gate here, and the test completes the latest one. The earlier lookups
    // keep their own.
    std::shared_ptr<core::Completer<std::optional<std::pair<QString, QString>>>> gate;
    services.messageActions.findUsername = [&](QString) {
        ++lookups;
        gate = std::make_shared<core::Completer<std::optional<std::pair<QString, QString>>>>();
        return lookUpWhenGiven(gate);
    };
    services.messageActions.isFriend = [](const QString& id) { return id == kOwnerB; };
    auto share = ChatDbFixture::message(1, kChat1, kOwnerB);
    // A message of this form is shown with a button for the shared user. The username in brackets
    // is what gets looked up.
    share.content = QStringLiteral("velm user: Ben (@ben)");
    db().insert(share);
    auto own = ChatDbFixture::message(2, kChat1, kOwnerB);
    own.content = QStringLiteral("velm user: Me (@me)");
    db().insert(own);
    // Gives the stack a page below the chats opened here, so that closing one returns to something
    // and the last check can expect exactly one route.
    navigator.push(QStringLiteral("home"));
    open(direct());
    MessageBubbleViewModel* bubble = bubbleOf(testId('m', 1));
    ASSERT_NE(bubble, nullptr);
    auto* button = qobject_cast<SharedUserButtonState*>(bubble->sharedUser());
    ASSERT_NE(button, nullptr);

    bubble->startSharedChat();
    // The second tap comes before the lookup is answered, so only the busy state can stop it.
    bubble->startSharedChat();
    EXPECT_TRUE(button->busy());
    EXPECT_EQ(lookups, 1) << "a tap while it works starts nothing";
    // The pair holds the id of the user found and a name for them. The opened chat does not end
    // the busy state; closing it does.
    gate->complete(std::make_pair(kOwnerB, QStringLiteral("Ben B.")));
    pump();
    ASSERT_EQ(navigator.currentName(), QStringLiteral("chat"));
    EXPECT_TRUE(button->busy()) << "busy while the opened chat shows";
    navigator.pop();
    EXPECT_FALSE(button->busy());
    // The second opening gets by without a gate: the user found before is kept by the button, and
    // the count of lookups stays at 1.
    bubble->startSharedChat();
    pump();
    EXPECT_EQ(lookups, 1) << "the found user is reused";
    EXPECT_EQ(navigator.currentName(), QStringLiteral("chat"));
    navigator.pop();

    // Nobody found: the spinner stops, and the next tap asks again.
    MessageBubbleViewModel* mine = bubbleOf(testId('m', 2));
    ASSERT_NE(mine, nullptr);
    auto* ownButton = qobject_cast<SharedUserButtonState*>(mine->sharedUser());
    ASSERT_NE(ownButton, nullptr);
    mine->startSharedChat();
    // No value means that nobody has this username. This result is not kept, unlike a user who was
    // found.
    gate->complete(std::nullopt);
    pump();
    EXPECT_FALSE(ownButton->busy());
    EXPECT_EQ(snacks.text(), QStringLiteral("No user @me found."));
    // The signed-in user's own username: the spinner stops and nothing opens.
    mine->startSharedChat();
    // One lookup for Ben and two for "@me": the failed one did not stop the next tap from asking
    // again.
    EXPECT_EQ(lookups, 3);
    gate->complete(std::make_pair(kOwnerA, QString()));
    pump();
    EXPECT_FALSE(ownButton->busy());
    // Only "home" is left, so no chat was opened for the user's own id.
    EXPECT_EQ(navigator.routes().size(), size_t(1)) << navigator.routeNames().join(',').toStdString();
}

}  // namespace chat_screen_actions_test
