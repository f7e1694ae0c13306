// Blocking, reporting and the two banners of the conversation screen, over a real session
// database with the backend's side scripted: the block dialog's scope and chat action, the
// report texts that reach the support account and what stops them, the chat request banner
// and the invitation back into a group.
#include "velm_rodavuz/screens/chat/chat_screen_state.h"

#include "core/providers.h"
#include "velm_login/providers/auth_provider.h"
#include "velm_rodavuz/providers/auth_providers.h"
#include "tests/support/task_runner.h"
#include "velm_chat/providers/database_provider.h"
#include "tests/support/jwt_fixture.h"
#include "tests/support/fake_http_transport.h"
#include "supabase/supabase_client.h"
#include "platform/secure_store.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/friendship/version_notifier.h"
#include "velm_chat/providers/messaging_providers.h"
#include "velm_chat/services/messaging/messaging_facade.h"
#include "velm_rodavuz/screens/chat/block_user_dialog.h"
#include "velm_rodavuz/screens/chat/friendship_banner.h"
#include "velm_rodavuz/screens/chat/group_reinvite_banner.h"
#include "velm_rodavuz/screens/chat/report_dialog.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/widgets/block_scope_choice.h"

#include <QJsonDocument>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace velm;
using namespace velm::app;
using test::ChatDbFixture;
using test::kChat1;
using test::kOwnerA;
using test::kOwnerB;
using test::testId;

namespace chat_safety_test {

// Number 77 keeps the support account and its chat apart from the users and chats the fixture
// makes.
const QString kSupport = testId('u', 77);
const QString kSupportChat = testId('c', 77);

QCoro::Task<bool> answered(bool value) { co_return value; }
QCoro::Task<int> counted(int value) { co_return value; }
// Fails the way a backend call does. The co_return behind the throw is never reached, but it makes
// this a coroutine: the exception is held in the task and appears where the task is awaited, not
// at the call itself.
QCoro::Task<> refused(QString error) {
    throw std::runtime_error(error.toStdString());
    co_return;
}
// Stays unfinished until the test completes the gate, which opens a window for a second tap or an
// account switch. The gate is passed by value, so the waiting coroutine keeps it alive.
QCoro::Task<> gated(std::shared_ptr<core::Completer<void>> gate) { co_await gate->wait(); }
QCoro::Task<bool> gatedAnswer(std::shared_ptr<core::Completer<void>> gate, bool value) {
    co_await gate->wait();
    co_return value;
}
QCoro::Task<std::optional<QString>> idOf(std::optional<QString> id) { co_return id; }
QCoro::Task<QString> textOf(QString text) { co_return text; }
// The pair is username first, display name second.
QCoro::Task<std::pair<QString, QString>> supportProfile() { co_return std::pair<QString, QString>{"support", "Support"}; }
QCoro::Task<std::pair<QString, QString>> gatedProfile(std::shared_ptr<core::Completer<void>> gate) {
    co_await gate->wait();
    co_return std::pair<QString, QString>{"support", "Support"};
}

// The messaging façade's report sends: recipient and text, in order.
class SentTexts final : public chat::MessagingFacade {
public:
    // Reports use the sending half of the façade, so there is no conversation stream to offer.
    std::shared_ptr<chat::LiveQuery<std::vector<chat::Chat>>> conversationsStream() override { return nullptr; }
    // Notes the send as "recipient: text" and answers with the support chat's id, the same id that
    // services.safety.directChatId gives in the fixture.
    QCoro::Task<chat::MessageResult> sendTextMessage(QString text, QString recipientUserId) override {
        sent << recipientUserId + QStringLiteral(": ") + text;
        co_return chat::MessageResult::succeeded(kSupportChat);
    }
    void invalidateOwnJoinedAtCache(const QString&) override {}
    QCoro::Task<> dispose() override { co_return; }
    QStringList sent;
};

// Opens the conversation screen on services scripted by plain members. Their functions log what
// they were asked in calls and read flags such as blockAnswer or relationship when they run, so a
// test may change a flag while the screen is open. A test that replaces a whole function does so
// before open(). Dialogs are answered by a script set beforehand.
class ChatSafetyTest : public test::ProviderTest {
protected:
    ChatSafetyTest() {
        FrameScheduler::install(&frames);
        db().upsertUser(chat::UsersCompanion::insert(kOwnerB, "ben", "Ben", "system"));
        db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
        services.markConversationAsRead = [](QString) { return answered(true); };
        // Fixed to kOwnerA, also after a test calls switchTo(). Code that must notice another
        // account has to learn of it from somewhere else.
        services.currentUserId = []() -> std::optional<QString> { return kOwnerA; };
        services.unblockUser = [this](QString id) {
            calls << "unblock " + id;
            return answered(true);
        };
        auto& s = services.safety;
        s.isMessagesBlocked = [this](QString) { return answered(serverBlocked); };
        // Logged as "block", the id and the scope's name, so a test can compare the whole line.
        // With blockAnswer false the call completes normally but reports a refusal.
        s.blockUser = [this](QString id, chat::BlockScope scope) {
            calls << "block " + id + " " + BlockScopeChoice::nameOf(scope);
            return answered(blockAnswer);
        };
        // The 3 answered here is the number that the snack bar later names as messages cleared.
        s.clearMessagesBySender = [this](QString chat, QString sender) {
            calls << "clear " + chat + " " + sender;
            return counted(3);
        };
        s.deleteChat = [this](QString chat) {
            calls << "delete " + chat;
            return counted(1);
        };
        s.refreshChatList = [] {};
        // No reporter stands for nobody being signed in; "Ada" and "ada" come back in the report
        // as "Ada (@ada)".
        s.reporter = [this]() -> std::optional<ChatSafetyServices::Reporter> {
            if (!signedIn) return std::nullopt;
            return ChatSafetyServices::Reporter{"Ada", "ada"};
        };
        s.supportUserId = [this]() { return idOf(supportId); };
        s.supportProfile = [](QString) { return supportProfile(); };
        s.storeSupportUser = [this](QString name, QString id, QString) { calls << "store " + name + " " + id; };
        s.directChatId = [](QString) { return textOf(kSupportChat); };
        // Asked anew on each read, so a test can let the service appear while a report is already
        // waiting for it.
        s.messaging = [this]() -> std::shared_ptr<chat::MessagingFacade> {
            return messagingReady ? messaging : nullptr;
        };
        s.supportEmail = QStringLiteral("help@school.example");
        // The friendship cache counts as loaded from the start, so the relationship below decides
        // at once which bar is shown.
        s.friendshipLoaded = [] { return true; };
        // Derived from the same string as relationshipFor, so the two answers cannot contradict
        // each other.
        s.isFriend = [this](QString) { return relationship == "friend"; };
        s.relationshipFor = [this](QString) { return relationship; };
        s.hasPendingInvite = [this](QString id) { return invitedBack && id == kChat1; };
        // Text is ready to be forwarded and any other type is not, which lets an image stand for
        // media that has not been downloaded.
        services.forwarding.mediaReady = [](const chat::Message& m, const std::optional<QString>&) {
            return m.type == QLatin1String("text");
        };
        services.forwarding.forwardMessage = [this](chat::Message m, QStringList targets,
                                                    chat::MessageService::ForwardOptions) {
            calls << "forward " + m.id + " " + targets.join(',');
            return forwarded(targets, forwardGoes);
        };
    }
    // The screen borrows members of this fixture, so it goes first. The pump then lets work it had
    // under way finish while the scheduler is still installed, and the scheduler is withdrawn
    // last.
    ~ChatSafetyTest() override {
        screen.reset();
        pump();
        FrameScheduler::install(nullptr);
    }
    // Gives the same result for each target. It is static and takes its arguments by value, so the
    // coroutine needs nothing of the fixture once it has been called.
    static QCoro::Task<std::vector<std::pair<QString, bool>>> forwarded(QStringList targets, bool goes) {
        std::vector<std::pair<QString, bool>> out;
        for (const QString& t : targets) out.emplace_back(t, goes);
        co_return out;
    }

    ChatScreenConfig direct() const {
        ChatScreenConfig c;
        c.contactName = QStringLiteral("Ben");
        c.chatId = kChat1;
        c.contactId = kOwnerB;
        return c;
    }
    // A group the user is in, or left.
    ChatScreenConfig group(bool member, const QString& name = QStringLiteral("Class 3B")) {
        // The constructor already stored a direct chat under kChat1, the id the group uses as
        // well, so the table is emptied before the group is inserted.
        db().execute("DELETE FROM chats");
        // Leaving kOwnerA out of the members is what makes the group one the user has left.
        const QStringList members = member ? QStringList{kOwnerA, kOwnerB} : QStringList{kOwnerB};
        auto g = chat::ChatsCompanion::insert(kChat1, "group", chat::idListJson(members), "{}", chat::idListJson({kOwnerB}),
                                              "{}");
        g.name = name;
        db().createChat(g);
        ChatScreenConfig c;
        c.contactName = name;
        c.chatId = kChat1;
        c.groupId = kChat1;
        c.isGroup = true;
        return c;
    }
    // Replaces the open screen. The new one is fully built before the assignment destroys the old,
    // and references into the old screen, such as a banner, are invalid afterwards.
    void open(ChatScreenConfig config) {
        screen = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames, &dialogs},
                                                   std::move(config), services);
        pump();
    }
    // Alternates finishing pending work with reporting a drawn frame, since either can start more
    // of the other. No window is drawn here, so no frame would be reported otherwise.
    void pump(int rounds = 6) {
        for (int i = 0; i < rounds; ++i) {
            settle();
            frames.frameDrawn();
        }
    }
    // Stores a message from kOwnerB and reads it back, so a test passes on the row as the database
    // holds it. The number becomes the id, so it must not have been used before in the same test.
    chat::Message stored(int n, const QString& type, const QString& content) {
        auto m = ChatDbFixture::message(n, kChat1, kOwnerB);
        m.type = type;
        m.content = content;
        db().insert(m);
        return *db().getMessageById(testId('m', n));
    }
    // Answers the block dialog with this scope and chat action.
    void answerBlock(const QString& scope, int action, const char* answer = "Block") {
        // The script stays in place for later dialogs until another is set. It makes the choices
        // on the dialog's own object first and then returns the label of the button pressed, in
        // the order a person would act.
        dialogs.setScript([scope, action, answer](const DialogRequest& r) -> std::optional<QString> {
            if (auto* d = qobject_cast<BlockUserDialog*>(r.content.data())) {
                EXPECT_EQ(d->scopeChoice().scope(), chat::BlockScope::all) << "the dialog opens on Everything";
                EXPECT_EQ(d->chatAction(), 0);
                d->scopeChoice().choose(scope);
                d->setChatAction(action);
            }
            // With "Cancel" the scope and the action have been chosen all the same, which checks
            // that the choices alone start nothing.
            return QString::fromUtf8(answer);
        });
    }
    // Answers a report dialog with a reason and details, and the closing dialog with OK.
    void answerReport(const QString& reason, const QString& details = {}) {
        // One script answers both dialogs of a report: the one with a ReportDialog as content gets
        // the reason and "Send Report", the closing notice after it gets "OK".
        dialogs.setScript([reason, details](const DialogRequest& r) -> std::optional<QString> {
            if (auto* d = qobject_cast<ReportDialog*>(r.content.data())) {
                EXPECT_EQ(d->detailsLabel(), "Additional details (optional)");
                EXPECT_EQ(d->detailsHint(), "Provide more context about your report...");
                d->chooseReason(reason);
                d->setDetails(details);
                return QStringLiteral("Send Report");
            }
            return QStringLiteral("OK");
        });
    }
    // The server's answer to a request's accept or cancel: a refusal, or the relationship it
    // leaves, which the forced refresh of the friendship cache then tells the screen.
    QCoro::Task<> settleRequest(QString refusal, QString then) {
        // Thrown before anything is changed, so a refused request leaves the relationship as it
        // was and the banner stays.
        if (!refusal.isEmpty()) throw std::runtime_error(refusal.toStdString());
        // Must come before the version is raised: the listeners read the relationship again on
        // that signal and would otherwise find the old one.
        relationship = then;
        chat::FriendshipService::cacheVersion().increment();
        co_return;
    }
    QCoro::Task<> endInvitation() {
        invitedBack = false;
        chat::FriendshipService::cacheVersion().increment();
        co_return;
    }
    // Lists the titles from the start of the test, in the order asked; opening another screen does
    // not empty the list.
    QStringList titlesAsked() const {
        QStringList out;
        for (const DialogRequest& r : dialogs.asked()) out << r.title;
        return out;
    }

    FrameScheduler frames;
    Navigator navigator;
    SnackBarHost snacks;
    // Refers to the navigator, so it has to be declared after it.
    DialogService dialogs{navigator};
    ChatScreenServices services;
    std::shared_ptr<SentTexts> messaging = std::make_shared<SentTexts>();
    QStringList calls;
    // These flags start out so that things go well: not blocked, blocks accepted, signed in,
    // service present, no invitation, forwards delivered. A test turns the one it is about.
    bool serverBlocked = false;
    bool blockAnswer = true;
    bool signedIn = true;
    bool messagingReady = true;
    bool invitedBack = false;
    bool forwardGoes = true;
    QString relationship = QStringLiteral("friend");
    std::optional<QString> supportId = kSupport;
    std::unique_ptr<ChatScreenState> screen;
};

TEST(BlockScopeChoiceTest, StartsOnEverythingAndATapOnTheMarkedRowChangesNothing) {
    BlockScopeChoice choice;
    QSignalSpy changed(&choice, &BlockScopeChoice::changed);
    EXPECT_EQ(choice.scopeName(), "all");
    QStringList titles;
    for (const QVariant& row : BlockScopeChoice::options()) titles << row.toMap()["title"].toString();
    EXPECT_EQ(titles, (QStringList{"Everything", "Messages only", "Calls only"}));
    choice.choose("callsOnly");
    EXPECT_EQ(choice.scope(), chat::BlockScope::callsOnly);
    choice.choose("callsOnly");
    choice.choose("nothing at all");
    // One signal stands for the first "callsOnly". The second is the row already marked and the
    // last is no known scope, so neither may signal or change the choice.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(choice.scopeName(), "callsOnly");
}

// Each scope is stored as chosen; a block of calls only leaves the composer, the others
// show the blocked bar, whose "Unblock" brings the composer back.
TEST_F(ChatSafetyTest, EachScopeIsStoredAndOnlyAMessagesBlockShowsTheBlockedBar) {
    struct Case {
        const char* scope;
        const char* slot;
    };
    // A messages-only block hides the composer just as a full one does; for calls only the
    // composer stays, because writing is still allowed.
    for (const Case& c : {Case{"all", "blocked"}, Case{"messagesOnly", "blocked"}, Case{"callsOnly", "composer"}}) {
        SCOPED_TRACE(c.scope);
        calls.clear();
        open(direct());
        answerBlock(c.scope, 0);
        screen->showBlockUserDialog();
        pump();
        // Compares the whole log, so it also shows that chat action 0 clears and deletes nothing.
        // The log is emptied at the top of the loop because "Unblock" writes to it too.
        EXPECT_EQ(calls, QStringList{"block " + kOwnerB + " " + c.scope});
        EXPECT_EQ(screen->bottomSlot(), c.slot);
        EXPECT_EQ(snacks.text(), "Ben has been blocked");
        EXPECT_EQ(snacks.tone(), SnackTone::Success);
        EXPECT_EQ(dialogs.asked().back().message, "Block Ben?");
        if (QString(c.slot) == "blocked") {
            screen->unblock();
            pump();
            EXPECT_EQ(screen->bottomSlot(), "composer");
            EXPECT_EQ(snacks.text(), "Ben has been unblocked");
        }
    }
}

// Clearing the peer's messages and deleting the chat run after the block; deleting closes
// the screen. Cancelling, a refused block and a group do nothing more than say so.
TEST_F(ChatSafetyTest, TheChatActionFollowsASuccessfulBlockAndAnythingElseChangesNothing) {
    // Two routes are pushed so that closing the chat has one to take away and one to return to.
    navigator.push("home");
    navigator.push("chat");
    open(direct());
    // Action 1 clears the peer's messages and action 2, used further down, deletes the chat. The
    // order in the expected list shows that the block comes first.
    answerBlock("all", 1);
    screen->showBlockUserDialog();
    pump();
    EXPECT_EQ(calls, (QStringList{"block " + kOwnerB + " all", "clear " + kChat1 + " " + kOwnerB}));
    EXPECT_EQ(snacks.text(), "Ben blocked and 3 of their messages cleared");

    calls.clear();
    open(direct());
    answerBlock("all", 2);
    // Taken before the dialog, so the check compares against the depth with the chat still open:
    // "home" and "chat" become "home" alone.
    const int depth = int(navigator.routes().size());
    screen->showBlockUserDialog();
    pump();
    EXPECT_EQ(calls, (QStringList{"block " + kOwnerB + " all", "delete " + kChat1}));
    EXPECT_EQ(snacks.text(), "Ben blocked and chat deleted");
    EXPECT_EQ(int(navigator.routes().size()), depth - 1) << "the screen closes";

    // Beside the list no route stands for the chat: the split view is asked to close it.
    calls.clear();
    ChatScreenConfig beside = direct();
    beside.inSplitView = true;
    open(beside);
    // Bound to this screen object, so it has to be made after open() and before the block is
    // started.
    QSignalSpy closing(screen.get(), &ChatScreenState::closeRequested);
    answerBlock("all", 2);
    const int besideDepth = int(navigator.routes().size());
    screen->showBlockUserDialog();
    pump();
    EXPECT_EQ(calls, (QStringList{"block " + kOwnerB + " all", "delete " + kChat1}));
    EXPECT_EQ(closing.count(), 1);
    EXPECT_EQ(int(navigator.routes().size()), besideDepth) << "the list's route stays";

    calls.clear();
    open(direct());
    // Deleting is chosen and then cancelled, so neither the block nor the delete may run.
    answerBlock("all", 2, "Cancel");
    screen->showBlockUserDialog();
    pump();
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_EQ(screen->bottomSlot(), "composer");

    // The screen is still open; the flag is read when the block is asked for. The composer must
    // stay although messagesOnly was chosen, because nothing was blocked.
    blockAnswer = false;
    answerBlock("messagesOnly", 1);
    screen->showBlockUserDialog();
    pump();
    EXPECT_EQ(calls, QStringList{"block " + kOwnerB + " messagesOnly"}) << "no chat action after a refusal";
    EXPECT_EQ(snacks.text(), "Failed to block user");
    EXPECT_EQ(snacks.tone(), SnackTone::Error);
    EXPECT_EQ(screen->bottomSlot(), "composer");

    // For a group the refusal comes before any dialog, which the unchanged number of dialogs
    // shows.
    const size_t asked = dialogs.asked().size();
    open(group(true));
    screen->showBlockUserDialog();
    pump();
    EXPECT_EQ(snacks.text(), "Cannot block this user");
    EXPECT_EQ(dialogs.asked().size(), asked);
}

// A block that answers after another account signed in leaves that account's chats alone:
// the chat action was the blocker's, and the other account may hold a chat of the same id.
TEST_F(ChatSafetyTest, ABlockAnsweredAfterAnAccountSwitchRunsNoChatAction) {
    // Runs once for clearing (1) and once for deleting (2), as both would touch the other
    // account's rows.
    for (const int action : {1, 2}) {
        SCOPED_TRACE(action);
        calls.clear();
        auto gate = std::make_shared<core::Completer<void>>();
        // The block is logged when it is asked and answered when the gate opens, so the account
        // can change in between. It is replaced before open(), which hands the services to the
        // screen.
        services.safety.blockUser = [this, gate](QString id, chat::BlockScope) {
            calls << "block " + id;
            return gatedAnswer(gate, true);
        };
        open(direct());
        answerBlock("all", action);
        screen->showBlockUserDialog();
        pump();
        ASSERT_EQ(calls, QStringList{"block " + kOwnerB});
        // The block is now under way, as the assertion above has made sure. The successful answer
        // that follows reaches a screen whose account is no longer the one signed in.
        switchTo(kOwnerB);
        gate->complete();
        pump();
        EXPECT_EQ(calls, QStringList{"block " + kOwnerB}) << "no clear or delete in the other account";
        // Back to the first account, so that the second pass starts as the first did.
        switchTo(kOwnerA);
    }
}

// A stale cached block is corrected by the server's answer, either way.
TEST_F(ChatSafetyTest, TheBlockCheckCorrectsTheCachedFlag) {
    // With the flag cached as true the server answers false and the composer must appear; with
    // false it answers true and the blocked bar must. The pump inside open() lets the check
    // finish.
    for (const bool cached : {true, false}) {
        serverBlocked = !cached;
        ChatScreenConfig c = direct();
        c.initiallyBlocked = cached;
        open(c);
        EXPECT_EQ(screen->bottomSlot(), cached ? "composer" : "blocked");
    }
}

// A user report is one text to the support account; a message report adds the header line
// and forwards the message into the support chat.
TEST_F(ChatSafetyTest, AReportReachesTheSupportAccountAsTextAndAReportedMessageIsForwarded) {
    open(direct());
    // The spaces around the details are there to be trimmed: the report below carries "keeps
    // sending links" without them.
    answerReport("Spam or scam", "  keeps sending links  ");
    screen->showReportUserDialog();
    pump();
    ASSERT_EQ(messaging->sent.size(), 1);
    const QString report = messaging->sent[0];
    // Compared as a beginning because the time of the report follows, which differs from run to
    // run.
    EXPECT_TRUE(report.startsWith(kSupport + ": 📢 USER REPORT\n\nReporter: Ada (@ada)\nReported User: Ben (ID: " +
                                  kOwnerB + ")\nReason: Spam or scam\nDetails: keeps sending links\n\nReported at: "))
        << report.toStdString();
    EXPECT_TRUE(calls.contains("store Support " + kSupport));
    EXPECT_EQ(titlesAsked(), (QStringList{"Report User", "Report Submitted"}));
    EXPECT_EQ(dialogs.asked()[0].message, "Why are you reporting Ben?");

    // The sent texts are emptied, but the list of dialogs goes on: entries 0 and 1 belong to the
    // report on the user, so the message report's dialog is entry 2.
    messaging->sent.clear();
    const chat::Message text = stored(5, "text", "buy cheap pills at this address");
    answerReport("Other", "   ");
    // Through the message menu's "Report", which another person's message offers.
    screen->messageActions().openMenu(text, false, QRectF(10, 300, 200, 40), QSizeF(800, 900));
    screen->messageActions().menu().choose(QStringLiteral("report"));
    pump();
    // Two texts go out for a message: the report itself and the line that announces the forwarded
    // message.
    ASSERT_EQ(messaging->sent.size(), 2);
    EXPECT_FALSE(messaging->sent[0].contains("Details:")) << "blank details send no line";
    EXPECT_EQ(messaging->sent[1], kSupport + ": 📩 Reported message (forwarded below):");
    EXPECT_TRUE(calls.contains("forward " + text.id + " " + kSupportChat));
    EXPECT_EQ(dialogs.asked()[2].message, "Why are you reporting this message from Ben?");
    EXPECT_EQ(dialogs.asked().back().title, "Report Submitted");
}

// What stops a report, and what it says: the image not on this device (after the two
// texts), no support account, nobody signed in, no messaging service, a group.
// A report whose account is left while it runs stores and sends nothing more: it would go
// out under the name of the account signed in since.
TEST_F(ChatSafetyTest, AReportLeftByItsAccountStoresAndSendsNothingMore) {
    // Stored once outside the loop, since a second insert would use the same id again.
    const chat::Message text = stored(5, "text", "buy cheap pills at this address");
    for (const bool ofMessage : {false, true}) {
        SCOPED_TRACE(ofMessage);
        calls.clear();
        auto gate = std::make_shared<core::Completer<void>>();
        // Holds the report at the reading of the support profile, before the account is stored and
        // before a text is sent, so both steps still lie ahead when the account changes.
        services.safety.supportProfile = [gate](QString) { return gatedProfile(gate); };
        open(direct());
        answerReport("Spam or scam");
        if (ofMessage)
            screen->reportMessage(text);
        else
            screen->showReportUserDialog();
        pump();
        switchTo(kOwnerB);
        gate->complete();
        pump();
        // Storing the support account would be logged here as "store", so an empty log rules that
        // out as well as a forward.
        EXPECT_TRUE(calls.isEmpty()) << calls.join("; ").toStdString();
        EXPECT_TRUE(messaging->sent.isEmpty()) << messaging->sent.join("; ").toStdString();
        switchTo(kOwnerA);
    }
}

TEST_F(ChatSafetyTest, AReportThatCannotGoOutSaysWhyInItsSnackBar) {
    open(direct());
    // The fixture counts anything but text as not ready, so this image stands for a picture that
    // is not on the device yet.
    const chat::Message image = stored(6, "image", "");
    answerReport("Inappropriate content");
    screen->reportMessage(image);
    pump();
    EXPECT_EQ(messaging->sent.size(), 2) << "the report and its header went before the check";
    EXPECT_FALSE(calls.join(' ').contains("forward"));
    EXPECT_EQ(snacks.text(), "Failed to submit report: Exception: Wait for the media to finish downloading before "
                             "reporting with this message.");
    EXPECT_EQ(snacks.tone(), SnackTone::Error);

    // A forward the backend refused is not thanked for.
    forwardGoes = false;
    const size_t shown = dialogs.asked().size();
    answerReport("Spam or scam");
    screen->reportMessage(stored(7, "text", "cheap pills"));
    pump();
    EXPECT_TRUE(calls.join(' ').contains("forward " + testId('m', 7)));
    EXPECT_EQ(snacks.text(), "Failed to submit report: Exception: The reported message could not be forwarded. Please "
                             "try again.");
    // A successful report asks two dialogs, the report and the thanks; a refused forward must stop
    // after the first.
    EXPECT_EQ(dialogs.asked().size(), shown + 1) << "only the report dialog, no \"Report Submitted\"";
    forwardGoes = true;

    // Each case breaks one condition through arrange and names the whole text expected in the
    // snack bar.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString snack;
    };
    const QList<Case> cases{
        {"no support account", [this] { supportId.reset(); },
         "Failed to submit report: Exception: Support user not found. Please contact help@school.example directly."},
        {"signed out", [this] { signedIn = false; },
         "Failed to submit report: Exception: Not authenticated"},
        {"no messaging", [this] { messagingReady = false; },
         "Failed to submit report: Exception: Messaging service not available. Please try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Put back before each case, so that the flag turned by the last one does not stop the
        // next report for the wrong reason.
        supportId = kSupport;
        signedIn = true;
        messagingReady = true;
        messaging->sent.clear();
        c.arrange();
        answerReport("Other");
        screen->showReportUserDialog();
        pump();
        // With no messaging service the report keeps looking for a while before it gives up. The
        // longer wait lets those reads run out; the other cases have failed by then.
        settle(1500);
        pump();
        EXPECT_TRUE(messaging->sent.isEmpty());
        EXPECT_EQ(snacks.text(), c.snack);
    }

    const size_t asked = dialogs.asked().size();
    open(group(true));
    screen->showReportUserDialog();
    pump();
    EXPECT_EQ(snacks.text(), "Cannot report this user");
    EXPECT_EQ(dialogs.asked().size(), asked);
}

// The messaging façade that appears within the three reads takes the report.
TEST_F(ChatSafetyTest, AReportWaitsForTheMessagingServiceToAppear) {
    // The service is absent for the first read and appears before a later one. The report must
    // still be waiting at that point and not have failed.
    messagingReady = false;
    open(direct());
    answerReport("Impersonation");
    screen->showReportUserDialog();
    pump();
    messagingReady = true;
    // Long enough for another read to find the service, and shorter than the wait that uses up the
    // reads in the test of failing reports.
    settle(500);
    pump();
    EXPECT_EQ(messaging->sent.size(), 1);
    EXPECT_EQ(dialogs.asked().back().title, "Report Submitted");
}

// What a screen opened without test services reaches: each step of a block and a report
// does its work, on this device or on the backend (scripted here), and answers what it found.
TEST_F(ChatSafetyTest, TheDefaultServicesDoEveryStepOfAReportAndABlock) {
    platform::InMemorySecureStore store;
    auto transport = std::make_shared<test::FakeHttpTransport>();
    transport->handler = [](const supabase::HttpRequest& r) {
        // Wraps an object or an array as a successful JSON answer.
        const auto json = [](const QJsonValue& v) {
            const QByteArray body = v.isArray() ? QJsonDocument(v.toArray()).toJson() : QJsonDocument(v.toObject()).toJson();
            return supabase::HttpResponse{200, {{"Content-Type", "application/json"}}, body};
        };
        const QString path = r.url.path();
        if (path.endsWith("/auth/v1/token"))
            return json(QJsonObject{{"access_token", test::jwtExpiringIn(3600, kOwnerA.toUtf8())},
                                    {"token_type", "bearer"},
                                    {"expires_in", 3600},
                                    {"refresh_token", "refresh"},
                                    {"user", QJsonObject{{"id", kOwnerA},
                                                         {"email", "ada@users.velm.chat"},
                                                         {"user_metadata", QJsonObject{{"username", "ada"},
                                                                                       {"display_name", "Ada Lovelace"}}}}}});
        if (path.endsWith("/rpc/set_block")) return supabase::HttpResponse{200, {}, "null"};
        if (path.endsWith("/rest/v1/profiles")) {
            // The same table is asked in two ways. The search by username needs the id alone; the
            // read by id gets the username and display name.
            if (r.url.query().contains("username=eq.support")) return json(QJsonObject{{"id", kSupport}});
            return json(QJsonObject{{"id", kSupport}, {"username", "support"}, {"display_name", "Help Desk"}});
        }
        // Any other request fails, so a step that calls something unexpected does not pass by
        // accident.
        return supabase::HttpResponse{500, {}, R"({"message":"unexpected"})"};
    };
    supabase::SupabaseClientOptions options;
    options.secureStore = &store;
    options.transport = transport;
    // Cleans up in its destructor so that this also happens when a failed assertion leaves the
    // test early. The auth provider is dropped before the client it was made from, and both before
    // the secure store, which is declared earlier and therefore lives longer.
    struct ClientEnd {
        ~ClientEnd() {
            setSharedAuthProviderForTesting(nullptr);
            supabase::SupabaseClient::dispose();
        }
    } clientEnd;
    test::runTask(supabase::SupabaseClient::initialize(QUrl("http://127.0.0.1:9"), "anon-key", options));
    test::runTask(supabase::SupabaseClient::instance().auth().signInWithPassword("ada@users.velm.chat", "secret"));
    // Lets the shared auth provider take up the session just opened; the default reporter needs a
    // signed-in account.
    test::runTask(initializeSharedAuthProvider(supabase::SupabaseClient::instance()).recheckAuthState());
    // Returns the body of the first request whose path ends as given. If there was none it returns
    // an object that matches no expectation, so the comparison fails and says "not asked".
    const auto asked = [&transport](const char* path) {
        for (const supabase::HttpRequest& r : transport->requests)
            if (r.url.path().endsWith(QLatin1String(path))) return QJsonDocument::fromJson(r.body).object();
        return QJsonObject{{"not", "asked"}};
    };

    // Starts from empty services, so the functions used below are the default ones.
    const ChatScreenServices filled = withDefaultServices({}, &scope);
    const ChatSafetyServices& s = filled.safety;
    // The block goes to the backend with its scope.
    EXPECT_TRUE(test::runTask(s.blockUser(kOwnerB, chat::BlockScope::messagesOnly)));
    // The scope travels as two flags: messagesOnly sets the one for messages and leaves the one
    // for calls off.
    EXPECT_EQ(asked("/rpc/set_block"),
              (QJsonObject{{"p_target", kOwnerB}, {"p_blocks_messages", true}, {"p_blocks_calls", false}}));
    // The chat actions work on this device's rows.
    for (int n = 1; n <= 3; ++n) stored(n, "text", QStringLiteral("from Ben"));
    // A message of the user's own beside the three from Ben, so that clearing by sender has
    // something to leave behind: 3 rows go, m4 stays.
    auto own = ChatDbFixture::message(4, kChat1, kOwnerA);
    db().insert(own);
    EXPECT_EQ(test::runTask(s.clearMessagesBySender(kChat1, kOwnerB)), 3);
    EXPECT_FALSE(db().getMessageById(testId('m', 1)));
    EXPECT_TRUE(db().getMessageById(testId('m', 4))) << "only the blocked sender's go";
    // The chat list is built again: what watches it is too.
    int listBuilds = 0;
    // A provider of the test's own that depends on the chat list and counts how often it is built,
    // which makes a refresh of the list visible from outside.
    const core::Provider<int> watchingList([&listBuilds](const core::ProviderRef& ref) {
        ref.watch(chat::chatsStreamProvider);
        return ++listBuilds;
    });
    // The subscription is kept in a variable so that the provider stays in use until the end of
    // the test.
    auto watching = scope.listen(watchingList);
    const int builtBefore = listBuilds;
    s.refreshChatList();
    // Reading the provider makes a pending rebuild happen now, before the counter is compared.
    scope.read(watchingList);
    EXPECT_GT(listBuilds, builtBefore) << "the chat list is read again";
    test::runTask(s.deleteChat(kChat1));
    EXPECT_FALSE(db().getChatById(kChat1));

    // The report: the reporter by the account's display name, the support account found by
    // its username, its profile read and stored.
    const std::optional<ChatSafetyServices::Reporter> reporter = s.reporter();
    ASSERT_TRUE(reporter);
    EXPECT_EQ(reporter->name, "Ada Lovelace");
    EXPECT_EQ(reporter->username, "ada");
    EXPECT_EQ(test::runTask(s.supportUserId()), std::optional<QString>(kSupport));
    EXPECT_EQ(test::runTask(s.supportProfile(kSupport)), (std::pair<QString, QString>{"support", "Help Desk"}));
    // The arguments are display name, id and username, in that order; the two names are checked
    // separately below, so a mix-up would show.
    s.storeSupportUser(QStringLiteral("Help Desk"), kSupport, QStringLiteral("support"));
    const std::optional<chat::User> support = db().getUserById(kSupport);
    ASSERT_TRUE(support);
    EXPECT_EQ(support->displayName, "Help Desk");
    EXPECT_EQ(support->username, "support");
    EXPECT_FALSE(s.supportEmail.isEmpty());
    auto facade = std::make_shared<SentTexts>();
    chat::setGlobalMessagingServiceForProviders(facade);
    EXPECT_EQ(s.messaging(), facade);
    // The façade is held globally for the whole process, so it is taken out again and does not
    // reach the tests that follow.
    chat::setGlobalMessagingServiceForProviders(nullptr);
    // A reported text is ready to forward; a picture not on this device is not.
    EXPECT_TRUE(filled.forwarding.mediaReady(stored(5, "text", "cheap pills"), std::nullopt));
    EXPECT_FALSE(filled.forwarding.mediaReady(stored(6, "image", ""), std::nullopt));
}

// A report's default messaging façade is the one the shell stored for the providers, also
// when a read before found none.
TEST_F(ChatSafetyTest, TheDefaultMessagingIsTheProvidersOnceTheShellStoredIt) {
    // The services are built once, before the shell stores its façade. The second read has to find
    // it all the same, so the function must look it up on each call and not keep the first null.
    const ChatSafetyServices s = withDefaultSafety({}, &scope);
    EXPECT_EQ(s.messaging(), nullptr);
    auto stored = std::make_shared<SentTexts>();
    chat::setGlobalMessagingServiceForProviders(stored);
    EXPECT_EQ(s.messaging(), stored);
    chat::setGlobalMessagingServiceForProviders(nullptr);
}

TEST(ReportDialogTest, PreviewsByTypeAndSendWaitsForAReason) {
    // Fifty characters are the longest text shown whole. With one more, the preview is the first
    // fifty followed by "...".
    const QString fifty(50, QLatin1Char('a'));
    struct Case {
        const char* type;
        QString content;
        QString preview;
    };
    // Voice and audio share one label, and a type without a label of its own, here "sticker",
    // falls back to "Message".
    for (const Case& c : {Case{"text", fifty, fifty}, Case{"text", fifty + "b", fifty + "..."},
                          Case{"image", "", "📷 Image"}, Case{"video", "", "🎥 Video"},
                          Case{"voice", "", "🎤 Voice message"}, Case{"audio", "", "🎤 Voice message"},
                          Case{"document", "", "📄 Document"}, Case{"sticker", "", "Message"}})
        EXPECT_EQ(ReportDialog::previewOf(c.type, c.content), c.preview) << c.type;
    ReportDialog dialog;
    dialog.reset("Ben");
    EXPECT_FALSE(dialog.canSend());
    // A reason that is not on the list is ignored, so the dialog still cannot be sent. Below, a
    // second valid choice replaces the first.
    dialog.chooseReason("not a reason");
    EXPECT_FALSE(dialog.canSend());
    dialog.chooseReason("Spam or scam");
    dialog.chooseReason("Other");
    EXPECT_EQ(dialog.reason(), "Other");
    EXPECT_TRUE(dialog.canSend());
}

// A stranger's chat shows the banner in place of the composer; its button sends the
// request once however often it is tapped, and a refusal names its reason.
TEST_F(ChatSafetyTest, TheFriendshipBannerStandsForTheComposerAndActsOnce) {
    relationship = "stranger";
    // Keeps the first request unanswered while the second tap comes, which is the moment the busy
    // flag has to guard.
    auto gate = std::make_shared<core::Completer<void>>();
    int sends = 0;
    services.safety.sendRequest = [&sends, gate](QString) {
        ++sends;
        return gated(gate);
    };
    open(direct());
    EXPECT_EQ(screen->bottomSlot(), "friendship");
    EXPECT_FALSE(screen->property("callOffered").toBool()) << "no call button for a stranger";
    // The banner belongs to the screen, so this reference ends with it; after the next open() the
    // test fetches the banner again.
    auto& banner = *qobject_cast<FriendshipBanner*>(screen->property("friendshipBanner").value<QObject*>());
    EXPECT_EQ(banner.text(), "You can chat once they accept your chat request.");
    banner.send();
    banner.send();
    EXPECT_TRUE(banner.busy());
    gate->complete();
    pump();
    EXPECT_EQ(sends, 1);
    EXPECT_FALSE(banner.busy());
    // Changed behind the banner's back without a signal from the cache, so refresh() is called to
    // make it read the relationship again.
    relationship = "outgoing";
    banner.refresh();
    EXPECT_EQ(banner.text(), "Request sent. Waiting for them to accept.");

    relationship = "stranger";
    // The code "BLOCKED" inside a longer error text must be recognised and turned into a sentence
    // for the user.
    services.safety.sendRequest = [](QString) { return refused("PostgrestError: BLOCKED"); };
    open(direct());
    auto& again = *qobject_cast<FriendshipBanner*>(screen->property("friendshipBanner").value<QObject*>());
    again.send();
    pump();
    EXPECT_EQ(snacks.text(), "You can't send a chat request to this user.");
    relationship = "friend";
    open(direct());
    EXPECT_TRUE(screen->property("callOffered").toBool()) << "a friend can be called";
    // Two known codes get a sentence of their own; "timeout" stands for anything unknown and gets
    // the general one.
    for (const auto& [error, text] :
         {std::pair<QString, QString>{"user_not_found", "User not found."},
          {"cannot_friend_self", "You can't send a request to yourself."},
          {"timeout", "Couldn't send request. Please try again."}})
        EXPECT_EQ(FriendshipBanner::sendFailureText(error), text);

    relationship = "friend";
    open(direct());
    EXPECT_EQ(screen->bottomSlot(), "composer");
}

// An incoming request's "Accept" makes the peer a friend: the composer takes the banner's
// place once the friendship cache moves; a refusal names itself and keeps the banner. An
// outgoing one's "Cancel request" goes back to the stranger's banner, and a failed cancel
// tells nothing and gives the buttons back.
TEST_F(ChatSafetyTest, TheFriendshipBannersAcceptAndCancelActOnTheRequest) {
    struct Case {
        const char* name;
        const char* before;
        bool accept;
        const char* refusal;  // empty: the server agrees
        const char* after;    // the bottom slot, or the banner's text while it stays
        const char* snack;
    };
    // Success and refusal for both buttons. A refused accept is told in a snack bar, while a
    // failed cancel shows nothing and leaves the text of the sent request.
    const Case cases[] = {
        {"accepted", "incoming", true, "", "composer", ""},
        {"accept refused", "incoming", true, "PostgrestError: no_pending_request", "They sent you a chat request.",
         "Could not accept: PostgrestError: no_pending_request"},
        {"cancelled", "outgoing", false, "", "You can chat once they accept your chat request.", ""},
        {"cancel failed", "outgoing", false, "SocketFailure: offline", "Request sent. Waiting for them to accept.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relationship = QString::fromLatin1(c.before);
        QStringList asked;
        const QString refusal = QString::fromLatin1(c.refusal);
        services.safety.acceptRequest = [this, refusal, &asked](QString id) {
            asked << "accept " + id;
            return settleRequest(refusal, QStringLiteral("friend"));
        };
        services.safety.cancelRequest = [this, refusal, &asked](QString id) {
            asked << "cancel " + id;
            return settleRequest(refusal, QStringLiteral("stranger"));
        };
        // The snack bar keeps its last text, so after the refused accept the text alone could not
        // prove that a later case stayed silent. The number shown is compared instead.
        const qsizetype snacksBefore = snacks.shown().size();
        open(direct());
        ASSERT_EQ(screen->bottomSlot(), "friendship");
        auto& banner = *qobject_cast<FriendshipBanner*>(screen->property("friendshipBanner").value<QObject*>());
        if (c.accept) banner.accept();
        else banner.cancel();
        pump();
        EXPECT_EQ(asked, QStringList{QString::fromLatin1(c.accept ? "accept " : "cancel ") + kOwnerB});
        // Checked in all four cases: also after a failure the buttons must be usable again.
        EXPECT_FALSE(banner.busy());
        if (QByteArray(c.after) == "composer") EXPECT_EQ(screen->bottomSlot(), "composer");
        else EXPECT_EQ(banner.text(), QString::fromUtf8(c.after));
        if (QByteArray(c.snack).isEmpty()) EXPECT_EQ(snacks.shown().size(), snacksBefore) << "nothing told";
        else EXPECT_EQ(snacks.text(), QString::fromUtf8(c.snack));
    }
}

// "Decline" of an invitation back into a group declines it; the chat then says the
// group can no longer be written to. A failed decline names itself and keeps the banner.
TEST_F(ChatSafetyTest, TheReinviteBannersDeclineEndsTheInvitation) {
    invitedBack = true;
    QStringList asked;
    // endInvitation() clears the invitation and then raises the cache version, which makes the
    // screen look again and fall back to the bar for a group that was left.
    services.safety.declineGroupInvite = [this, &asked](QString id) {
        asked << "decline " + id;
        return endInvitation();
    };
    open(group(false));
    ASSERT_EQ(screen->bottomSlot(), "reinvite");
    auto& banner = *qobject_cast<GroupReinviteBanner*>(screen->property("reinviteBanner").value<QObject*>());
    banner.decline();
    pump();
    EXPECT_EQ(asked, QStringList{"decline " + kChat1});
    EXPECT_EQ(screen->bottomSlot(), "left");

    invitedBack = true;
    // Fails without touching invitedBack, so the invitation is still pending and the banner must
    // remain, no longer busy.
    services.safety.declineGroupInvite = [](QString) { return refused("PostgrestError: no_invitation"); };
    open(group(false));
    auto& failing = *qobject_cast<GroupReinviteBanner*>(screen->property("reinviteBanner").value<QObject*>());
    failing.decline();
    pump();
    EXPECT_EQ(snacks.text(), "Could not decline invite: PostgrestError: no_invitation");
    EXPECT_EQ(screen->bottomSlot(), "reinvite");
    EXPECT_FALSE(failing.busy());
}

// A group the user left shows the invitation back when one is pending: "Join" joins,
// re-reads the membership (the composer comes back) and posts the joined notice.
TEST_F(ChatSafetyTest, TheReinviteBannerJoinsTheGroupAgain) {
    invitedBack = true;
    QStringList steps;
    auto gate = std::make_shared<core::Completer<void>>();
    // Writes the membership at once and then waits for the gate, so the banner can be caught busy
    // with the join under way.
    services.safety.acceptGroupInvite = [this, &steps, gate](QString id) {
        steps << "join " + id;
        // Sets the members as a JSON array of both ids. No condition is needed, because group()
        // leaves one chat in the table.
        db().execute("UPDATE chats SET participant_ids = '[\"" + kOwnerA + "\",\"" + kOwnerB + "\"]'");
        return gated(gate);
    };
    // Answers that the notice could not be sent. The composer is still expected below, so the join
    // does not depend on the notice.
    services.safety.sendJoinedNotice = [&steps](QString id) {
        steps << "notice " + id;
        return answered(false);
    };
    // A name of nothing but spaces counts as no name, so the banner says "this group". Further
    // down "Class 3B" is quoted in the text.
    open(group(false, "   "));
    ASSERT_EQ(screen->bottomSlot(), "reinvite");
    auto& banner = *qobject_cast<GroupReinviteBanner*>(screen->property("reinviteBanner").value<QObject*>());
    EXPECT_EQ(banner.text(), "You've been invited to rejoin this group.");
    banner.accept();
    // The second tap falls into the busy time and must be ignored; the expected steps hold a
    // single "join".
    banner.accept();
    EXPECT_TRUE(banner.busy());
    gate->complete();
    pump();
    // The order matters as well: the notice is posted after the join.
    EXPECT_EQ(steps, (QStringList{"join " + kChat1, "notice " + kChat1}));
    EXPECT_EQ(screen->bottomSlot(), "composer");

    services.safety.acceptGroupInvite = [](QString) { return refused("PostgrestError: invitation expired"); };
    services.safety.sendJoinedNotice = [](QString) { return answered(true); };
    open(group(false, "Class 3B"));
    auto& failing = *qobject_cast<GroupReinviteBanner*>(screen->property("reinviteBanner").value<QObject*>());
    EXPECT_EQ(failing.text(), "You've been invited to rejoin \"Class 3B\".");
    failing.accept();
    pump();
    EXPECT_EQ(snacks.text(), "Could not accept invite: PostgrestError: invitation expired");
    EXPECT_EQ(screen->bottomSlot(), "reinvite");

    // Without a pending invitation the same group shows the bar for one that was left, so the
    // banner depends on the invitation and not on the missing membership alone.
    invitedBack = false;
    open(group(false));
    EXPECT_EQ(screen->bottomSlot(), "left");
}

}  // namespace chat_safety_test
