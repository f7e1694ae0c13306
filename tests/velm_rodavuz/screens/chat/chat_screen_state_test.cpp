// The conversation screen over a real session database: opening (unread count, divider,
// read marking, active chat), sending texts through the serial queue with optimistic rows,
// creating a conversation on the first text, failures that give the text back, live
// arrivals, the reading position across a reopening, and group sender names.
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/screens/chat/send_previews.h"
#include "velm_rodavuz/screens/contacts/nickname_dialog.h"
#include "velm_rodavuz/screens/conversations/chat_list_person_actions.h"
#include "velm_rodavuz/screens/chat/bubbles/media_item_view_model.h"
#include "tests/support/event_wait.h"
#include "tests/support/task_runner.h"
#include "velm_chat/services/transfer/media_path_resolver.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QFile>
#include <QFileInfo>

#include "core/completer.h"
#include "tests/support/log_capture.h"
#include "tests/velm_rodavuz/support/url_open_recorder.h"
#include "platform/preferences.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "velm_chat/providers/avatar_provider.h"
#include "velm_chat/providers/chat_input.h"
#include "velm_chat/providers/message_input.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/providers/pending_messages_provider.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/media/voice_message_manager.h"
#include "tests/velm_chat/services/media/fake_audio_engine.h"
#include "velm_chat/utils/group_sender_cache.h"
#include "velm_rodavuz/screens/chat/avatar_actions_sheet.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/bubbles/text_body.h"
#include "velm_rodavuz/screens/chat/composer/composer_extras.h"
#include "velm_rodavuz/screens/chat/composer/composer_voice.h"
#include "velm_rodavuz/screens/chat/composer/mention_text_editing_controller.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/screens/chat/recent_status_sync.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/widgets/user_avatar.h"

#include <QAbstractItemModelTester>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;
using test::ChatDbFixture;
using test::kChat1;
using test::kOwnerA;
using test::kOwnerB;
using test::testId;

namespace {

const QString kCem = QStringLiteral("33333333-3333-4333-8333-333333333333");

// What the screen handed to the message service.
struct SentText {
    QString content;
    QString conversationId;
    chat::MessageService::SendOptions options;
};

QCoro::Task<bool> storeAsSent(chat::ChatDatabase* db, std::vector<SentText>* sent,
                              std::vector<std::shared_ptr<core::Completer<void>>>* gates, SentText text) {
    sent->push_back(text);
    const size_t at = sent->size() - 1;
    if (at < gates->size() && (*gates)[at]) co_await (*gates)[at]->wait();
    // The message service stores the row under the id it was given.
    auto row = chat::MessagesCompanion::insert(*text.options.providedMessageId, text.conversationId, kOwnerA, "text",
                                               "sent", "{}", "[]", "[]");
    row.content = text.content;
    row.sequenceNumber = 1000 + qint64(at);
    db->insert(row);
    co_return true;
}

QCoro::Task<QString> waitForChat(std::shared_ptr<core::Completer<QString>> made) {
    const QString id = co_await made->wait();
    co_return id;
}

QCoro::Task<bool> throwing(QString error) {
    throw std::runtime_error(error.toStdString());
    co_return false;
}

QCoro::Task<bool> answered(bool value) { co_return value; }
QCoro::Task<QStringList> idsOf(QStringList ids) { co_return ids; }
QCoro::Task<QMap<QString, bool>> refreshedOf(QStringList ids, QStringList* asked) {
    *asked = ids;
    QMap<QString, bool> out;
    for (const QString& id : ids) out.insert(id, id == kCem);
    co_return out;
}

QCoro::Task<QHash<QString, QString>> serverSays(QHash<QString, QString> statuses) { co_return statuses; }
QCoro::Task<> record(QStringList* applied, QString id, QString status) {
    applied->append(id + "=" + status);
    co_return;
}

QCoro::Task<> finished() { co_return; }
QCoro::Task<int> movedNone() { co_return 0; }

QCoro::Task<QString> chatMadeWith(QString peerId, QStringList* asked, bool fail) {
    asked->append(peerId);
    if (fail) throw std::runtime_error("SocketFailure: offline");
    co_return QStringLiteral("direct-") + peerId.left(4);
}

QCoro::Task<QHash<QString, QString>> labels(QHash<QString, QString> names, bool fail) {
    if (fail) throw std::runtime_error("SocketFailure: offline");
    co_return names;
}

QCoro::Task<> noteWhenInitialized(ChatScreenState* screen, bool* finished) {
    auto waiting = screen->initialized();
    co_await std::move(waiting);
    *finished = true;
}

class ChatScreenStateTest : public test::ProviderTest {
protected:
    ChatScreenStateTest() {
        FrameScheduler::install(&frames);
        DraftService::instance().init(chat::AccountId(kOwnerA));
        scroll_anchor::forgetAll();
        forgetCleanLinkDecisions();
        for (const QString& id : {kOwnerB, kCem}) chat::GroupSenderCache::evictUser(id);
        db().upsertUser(chat::UsersCompanion::insert(kOwnerB, "ben", "Ben", "system"));
        services.sendText = [this](QString content, QString conversationId, chat::MessageService::SendOptions options) {
            return storeAsSent(&db(), &sent, &gates, SentText{content, conversationId, options});
        };
        services.markConversationAsRead = [this](QString id) {
            markedOnServer << id;
            return answered(true);
        };
        services.reencryptInPlace = [this](QString id, QString type) {
            rewrapped << id + " " + type;
            return answered(true);
        };
    }
    ~ChatScreenStateTest() override {
        screen.reset();
        pump();
        DraftService::instance().init(std::nullopt);
        FrameScheduler::install(nullptr);
    }

    void addDirectChat(int unread = 0) {
        auto chat = ChatDbFixture::direct(kChat1, kOwnerB);
        chat.unreadCount = unread;
        db().createChat(chat);
    }
    void addMessages(int from, int to, const QString& sender = kOwnerB) {
        for (int n = from; n <= to; ++n) {
            auto m = ChatDbFixture::message(n, kChat1, sender);
            m.createdAt = core::DateTime::now().addSeconds(-3600 + n);
            db().insert(m);
        }
    }
    ChatScreenConfig direct() const {
        ChatScreenConfig c;
        c.contactName = QStringLiteral("Ben");
        c.chatId = kChat1;
        c.contactId = kOwnerB;
        return c;
    }
    // The group kChat1 open, its members' direct chats made on a mention's tap (noted in
    // `made`; `failing`'s fails).
    void openGroupForMentions(QStringList* made, const QString& failing = QString()) {
        services.createDirectChat = [made, failing](QString peerId) {
            return chatMadeWith(peerId, made, !failing.isEmpty() && peerId == failing);
        };
        services.profileLabels = [](QStringList) { return labels({}, false); };
        ChatScreenConfig c;
        c.chatId = kChat1;
        c.groupId = kChat1;
        c.isGroup = true;
        c.contactName = QStringLiteral("Group");
        open(c);
    }
    void open(ChatScreenConfig config) {
        screen = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames},
                                                   std::move(config), services);
        tester = std::make_unique<QAbstractItemModelTester>(&screen->rows(),
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
        pump();
    }
    void close() {
        tester.reset();
        screen.reset();
        pump();
    }
    // Reads, live-query re-runs, timers and frames.
    void pump(int rounds = 6) {
        for (int i = 0; i < rounds; ++i) {
            settle();
            frames.frameDrawn();
        }
    }
    void type(const QString& text) { screen->composer().fieldEdited(text, int(text.size())); }
    MessageBubbleViewModel* bubble(int row) {
        return qobject_cast<MessageBubbleViewModel*>(screen->rows().bubbleAt(row));
    }
    QStringList rowKeys() {
        QStringList out;
        for (int i = 0; i < screen->rows().rowCount(); ++i) out << screen->rows().keyAt(i);
        return out;
    }
    std::shared_ptr<chat::PendingMessages> pending() { return scope.read(chat::pendingMessagesProvider); }
    // The group of A and B (Cem is no member) opened on its first message; the server names
    // Cem, and the ids it is asked for are kept in `asked`.
    void openGroupOfAAndBWith(const chat::MessagesCompanion& first, const QString& cemName) {
        db().createChat(chat::ChatsCompanion::insert(kChat1, "group", chat::idListJson({kOwnerA, kOwnerB}), "{}", "[]", "{}"));
        db().insert(first);
        services.profileLabels = [this, cemName](QStringList ids) {
            asked << ids;
            return labels({{kCem, cemName}}, false);
        };
        ChatScreenConfig c;
        c.chatId = kChat1;
        c.groupId = kChat1;
        c.isGroup = true;
        c.contactName = QStringLiteral("Group");
        open(c);
        pump();
    }

    FrameScheduler frames;
    Navigator navigator;
    SnackBarHost snacks;
    ChatScreenServices services;
    std::vector<SentText> sent;
    QStringList rewrapped;
    std::vector<std::shared_ptr<core::Completer<void>>> gates;
    QStringList markedOnServer;
    QStringList asked;
    std::unique_ptr<ChatScreenState> screen;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(ChatScreenStateTest, OpensAtTheUnreadDividerAndMarksTheChatRead) {
    addDirectChat(2);
    addMessages(1, 5);
    open(direct());
    EXPECT_EQ(screen->currentChatId(), kChat1);
    EXPECT_EQ(screen->unreadCountAtOpen(), 2);
    EXPECT_EQ(screen->rows().rowCount(), 5);
    EXPECT_EQ(screen->unreadDividerMessageId(), testId('m', 4)) << "the second newest is the oldest unread";
    EXPECT_EQ(screen->unreadDividerRow(), 1);
    EXPECT_TRUE(screen->rows().data(screen->rows().index(1), ChatMessageRows::UnreadDividerRole).toBool());
    EXPECT_EQ(db().getChatById(kChat1)->unreadCount, 0);
    EXPECT_EQ(markedOnServer, QStringList{kChat1});
    EXPECT_EQ(chat::ActiveChatManager::instance().currentChatId(), kChat1);
    EXPECT_EQ(screen->title(), QStringLiteral("Ben"));
    EXPECT_EQ(screen->messageArea(), QStringLiteral("list"));
    EXPECT_EQ(screen->bottomSlot(), QStringLiteral("composer"));
    // The oldest row carries its day.
    EXPECT_FALSE(screen->rows().data(screen->rows().index(4), ChatMessageRows::DaySeparatorRole).toString().isEmpty());

    // The divider stays while the screen shows the chat, though it is read now.
    addMessages(6, 6);
    pump();
    EXPECT_EQ(screen->unreadDividerRow(), 2);

    // A view the split view keeps for later is not the open chat while it is not drawn.
    screen->listAttached(false);
    EXPECT_EQ(chat::ActiveChatManager::instance().currentChatId(), std::nullopt);
    // Shown again after two more arrived unread: they get the divider, as at an opening.
    addMessages(7, 8);
    db().execute("UPDATE chats SET unread_count = 2");
    pump();
    screen->listAttached(true);
    pump();
    EXPECT_EQ(chat::ActiveChatManager::instance().currentChatId(), kChat1);
    EXPECT_EQ(screen->unreadCountAtOpen(), 2);
    EXPECT_EQ(screen->unreadDividerMessageId(), testId('m', 7));
    EXPECT_EQ(screen->unreadDividerRow(), 1);
    EXPECT_EQ(db().getChatById(kChat1)->unreadCount, 0);

    close();
    EXPECT_EQ(chat::ActiveChatManager::instance().currentChatId(), std::nullopt);
    EXPECT_EQ(markedOnServer.size(), 3) << "read when shown again with unread messages, and once more on the way out";
}

// Read is said only for a chat the user can see: not behind an inactive window, and not by
// a view the split view kept off screen when it is disposed (the window narrowed).
// A friend's new or removed picture stamps the refresh map; the header's disc reloads.
TEST_F(ChatScreenStateTest, TheHeaderDiscReloadsWhenThePeersPictureIsRefreshed) {
    addDirectChat();
    open(direct());
    auto* avatar = qobject_cast<UserAvatarState*>(screen->property("peerAvatar").value<QObject*>());
    ASSERT_NE(avatar, nullptr);
    const QString before = avatar->imageKey();
    scope.read(chat::avatarRefreshProvider)->refreshAvatar(kOwnerB);
    const QString stamp = scope.read(chat::avatarRefreshProvider)->state().value(kOwnerB);
    ASSERT_FALSE(stamp.isEmpty());
    EXPECT_NE(avatar->imageKey(), before);
    EXPECT_TRUE(avatar->imageKey().endsWith(QLatin1Char('_') + stamp)) << avatar->imageKey().toStdString();
}

TEST_F(ChatScreenStateTest, OnlyAChatOnScreenInAnActiveWindowIsMarkedRead) {
    addDirectChat(1);
    addMessages(1, 3);
    chat::ActiveChatManager::instance().setWindowActive(false);
    open(direct());
    screen->listAttached(true);
    EXPECT_TRUE(markedOnServer.isEmpty()) << "opened behind an inactive window";
    screen->windowActivated();
    EXPECT_EQ(markedOnServer, QStringList{kChat1});

    screen->listAttached(false);
    pump();
    close();
    EXPECT_EQ(markedOnServer, QStringList{kChat1}) << "a view kept off screen marks nothing when disposed";

    // Closing a shown chat still reads it, whichever of the view and its state goes first.
    open(direct());
    screen->listAttached(true);
    pump();
    screen->listAttached(false);
    close();
    EXPECT_EQ(markedOnServer.size(), 3);
}

// The split view keeps several conversation views alive; when a voice note ends, the next
// one comes from the chat on screen, whichever view was built last or closed since.
TEST_F(ChatScreenStateTest, AutoPlayContinuesInTheChatOnScreen) {
    auto engines = test::FakeAudioEngine::install();
    chat::VoiceMessageManager& player = chat::VoiceMessageManager::instance();
    player.resetForTests();
    std::vector<chat::VoiceMessageState> states;
    QObject::connect(&player, &chat::VoiceMessageManager::stateChanged, &player,
                     [&states](const chat::VoiceMessageState& s) { states.push_back(s); });
    db().upsertUser(chat::UsersCompanion::insert(kCem, "cem", "Cem", "system"));
    addDirectChat();
    db().createChat(ChatDbFixture::direct(test::kChat2, kCem));
    const auto addVoice = [this](int n, const QString& chatId) {
        auto m = ChatDbFixture::message(n, chatId, kOwnerB);
        m.type = QStringLiteral("voice");
        const QString path = dirs.file(QStringLiteral("voice%1.m4a").arg(n));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("voice");
        m.mediaPath = chat::Value<QString>::of(path);
        db().insert(m);
        return path;
    };
    const QString first = addVoice(1, kChat1);
    addVoice(2, kChat1);
    addVoice(11, test::kChat2);
    addVoice(12, test::kChat2);
    // What the player announces after the note `n` of `path` ends.
    const auto nextAfter = [&](int n, const QString& path) -> std::optional<QString> {
        run(player.playMessage(testId('m', n), path));
        states.clear();
        engines->made.back()->report(false, chat::AudioProcessing::completed);
        pump();
        for (const auto& s : states)
            if (s.type == chat::VoiceMessageStateType::autoPlayNext) return s.nextMessageId;
        return std::nullopt;
    };

    open(direct());
    screen->listAttached(true);
    ChatScreenConfig other;
    other.contactName = QStringLiteral("Cem");
    other.chatId = test::kChat2;
    other.contactId = kCem;
    auto second = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames},
                                                    std::move(other), services);
    pump();
    // The user switches to the second chat and back to the first.
    screen->listAttached(false);
    second->listAttached(true);
    pump();
    EXPECT_EQ(nextAfter(11, dirs.file("voice11.m4a")), testId('m', 12));
    second->listAttached(false);
    screen->listAttached(true);
    pump();
    EXPECT_EQ(nextAfter(1, first), testId('m', 2)) << "the first chat is on screen again";

    // The hidden view goes (the cache drops it): the chat on screen keeps auto-play.
    second.reset();
    pump();
    EXPECT_EQ(nextAfter(1, first), testId('m', 2));

    // Closing the shown chat ends auto-play.
    screen->listAttached(false);
    close();
    EXPECT_EQ(nextAfter(1, first), std::nullopt);

    QObject::disconnect(&player, &chat::VoiceMessageManager::stateChanged, &player, nullptr);
    player.resetForTests();
    chat::AudioEngine::setFactory(nullptr);
}

// The split view keeps a closed conversation's view; shown again in an active window, it
// reads what arrived meanwhile, as a fresh opening would.
TEST_F(ChatScreenStateTest, AKeptViewShownAgainReadsWhatArrivedWhileItWasAway) {
    addDirectChat();
    addMessages(1, 3);
    open(direct());
    screen->listAttached(true);
    pump();
    const qsizetype before = markedOnServer.size();
    screen->listAttached(false);
    pump();
    addMessages(4, 5);
    db().execute("UPDATE chats SET unread_count = 2");
    pump();
    EXPECT_EQ(markedOnServer.size(), before) << "nothing is read while the view is away";

    screen->listAttached(true);
    pump();
    EXPECT_EQ(markedOnServer.size(), before + 1);
    EXPECT_EQ(db().getChatById(kChat1)->unreadCount, 0);

    // Shown again behind an inactive window it waits for the window.
    screen->listAttached(false);
    db().execute("UPDATE chats SET unread_count = 1");
    chat::ActiveChatManager::instance().setWindowActive(false);
    screen->listAttached(true);
    pump();
    EXPECT_EQ(markedOnServer.size(), before + 1);
    close();
}

TEST_F(ChatScreenStateTest, AGroupTextWithAMentionHebrewAndAnEmojiSendsAndBecomesTheStoredRow) {
    db().upsertUser(chat::UsersCompanion::insert(kCem, "cem", "Cem", "system"));
    auto group = chat::ChatsCompanion::insert(kChat1, "group", chat::idListJson({kOwnerA, kOwnerB, kCem}), "{}", "[]", "{}");
    group.name = QStringLiteral("Class 3B");
    db().createChat(group);
    ChatScreenConfig c;
    c.contactName = QStringLiteral("Class 3B");
    c.chatId = kChat1;
    c.groupId = kChat1;
    c.isGroup = true;
    open(c);
    EXPECT_EQ(screen->messageArea(), QStringLiteral("empty"));
    EXPECT_EQ(screen->memberCount(), 3);

    type(QStringLiteral("@"));
    ASSERT_TRUE(screen->composer().mentionPickerVisible());
    screen->composer().selectMention(0);  // Ben, sorted by name
    type(screen->composer().text() + QStringLiteral("שלום 🙂"));
    ASSERT_TRUE(screen->composer().submit());
    pump(1);

    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].content, QStringLiteral("@[") + kOwnerB + QStringLiteral("] שלום 🙂"));
    EXPECT_EQ(sent[0].conversationId, kChat1);
    EXPECT_EQ(sent[0].options.recipientId, std::nullopt);
    EXPECT_EQ(screen->composer().text(), QString()) << "the field is cleared";
    EXPECT_EQ(DraftService::instance().getDraft(kChat1), std::nullopt);

    // One row: the stored one under the optimistic id.
    pump();
    ASSERT_EQ(rowKeys(), QStringList{QStringLiteral("display_") + *sent[0].options.providedMessageId});
    EXPECT_EQ(bubble(0)->message().status, QStringLiteral("sent"));
    EXPECT_TRUE(bubble(0)->isMe());
    EXPECT_TRUE(pending()->state()->empty()) << "the confirmed copy left the pending list";
}

// A link's tracking parameters go before the text is sent; asked about and dismissed, the
// text stays in the field, unsent.
TEST_F(ChatScreenStateTest, LinksLoseTheirTrackersBeforeTheTextIsSent) {
    addDirectChat();
    open(direct());
    type(QStringLiteral("see https://a.example/p?id=1&utm_source=mail"));
    ASSERT_TRUE(screen->composer().submit());
    pump(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].content, QStringLiteral("see https://a.example/p?id=1"));
    close();

    test::runTask(platform::AsyncPreferences::instance().setString("link_tracker_sender_preference", "ask"));
    DialogService dialogs(navigator);
    dialogs.setScript([](const DialogRequest&) { return std::nullopt; });
    screen = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames, &dialogs}, direct(),
                                               services);
    pump();
    type(QStringLiteral("again https://a.example/p?fbclid=2"));
    screen->composer().submit();
    pump(1);
    EXPECT_EQ(sent.size(), 1u) << "nothing more was sent";
    ASSERT_EQ(dialogs.asked().size(), 1u);
    EXPECT_EQ(dialogs.asked()[0].title, QStringLiteral("Link contains trackers"));
    EXPECT_EQ(screen->composer().text(), QStringLiteral("again https://a.example/p?fbclid=2"));
    screen.reset();
    pump();
}

TEST_F(ChatScreenStateTest, TheOptimisticRowShowsAtOnceAndTurnsFailedWhenTheServiceSaysNo) {
    addDirectChat();
    addMessages(1, 2);
    services.sendText = [this](QString content, QString conversationId, chat::MessageService::SendOptions options) {
        sent.push_back(SentText{content, conversationId, options});
        return answered(false);
    };
    run(chat::MediaPathResolver::ensureInitialized());
    auto picture = ChatDbFixture::message(3, kChat1, kOwnerB);
    picture.type = QStringLiteral("image");
    picture.mediaPath = QStringLiteral("image_messages/class.png");
    picture.createdAt = core::DateTime::now().addSeconds(-3000);
    db().insert(picture);
    open(direct());
    // A reply to a picture: the optimistic copy shows the quote's picture as the stored row will.
    screen->replyEdit().handleReply(*db().getMessageById(testId('m', 3)));
    type(QStringLiteral("  see you at 8  "));
    ASSERT_TRUE(screen->composer().submit());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].content, QStringLiteral("see you at 8"));
    EXPECT_EQ(sent[0].options.recipientId, kOwnerB);
    pump(2);
    ASSERT_EQ(screen->rows().rowCount(), 4);
    EXPECT_EQ(bubble(0)->messageId(), *sent[0].options.providedMessageId);
    EXPECT_EQ(bubble(0)->message().replyMediaPath, sent[0].options.replyMediaPath);
    EXPECT_EQ(bubble(0)->message().replyMediaPath, chat::MediaPathResolver::resolve(QStringLiteral("image_messages/class.png")));
    EXPECT_EQ(bubble(0)->message().status, QStringLiteral("failed"));
    EXPECT_EQ(bubble(0)->message().failureReason, QStringLiteral("Failed to send"));
    EXPECT_EQ(bubble(0)->message().sequenceNumber, 4) << "after the newest shown message";
    EXPECT_EQ(bubble(0)->message().mentions, QString());
}

// Ben answers the user's picture of long ago, far outside the loaded window: the quote reads
// the picture's row once and names the user, with the picture's type and address.
TEST_F(ChatScreenStateTest, AQuoteOfAMessageOutsideTheWindowIsReadOnceAndNamesItsWriter) {
    addDirectChat();
    auto picture = ChatDbFixture::message(1, kChat1, kOwnerA);
    picture.type = QStringLiteral("image");
    picture.mediaPath = QStringLiteral("https://cdn.example/class.png");
    picture.createdAt = core::DateTime::now().addSeconds(-7200);
    db().insert(picture);
    addMessages(2, 70);
    auto reply = ChatDbFixture::message(71, kChat1, kOwnerB);
    reply.replyToMessageId = testId('m', 1);
    reply.replyMessageType = QStringLiteral("text");  // what the reply's sender stored about it
    reply.createdAt = core::DateTime::now();
    db().insert(reply);
    QStringList reads;
    services.forwarding.messageById = [&reads](const QString& id) {
        reads << id;
        return chat::DatabaseService::instance().getMessageById(id);
    };
    open(direct());
    ASSERT_LT(screen->rows().rowCount(), 71) << "the picture is outside the loaded window";
    ASSERT_EQ(bubble(0)->messageId(), testId('m', 71));
    EXPECT_EQ(bubble(0)->quoteSender(), QStringLiteral("You"));
    EXPECT_EQ(bubble(0)->quoteType(), QStringLiteral("image"));
    EXPECT_EQ(bubble(0)->quoteThumbnail(), QStringLiteral("https://cdn.example/class.png"));
    // A new arrival builds the rows again: the quote comes from the cache.
    auto later = ChatDbFixture::message(72, kChat1, kOwnerB);
    later.createdAt = core::DateTime::now().addSeconds(1);
    db().insert(later);
    pump();
    ASSERT_EQ(bubble(1)->messageId(), testId('m', 71));
    EXPECT_EQ(bubble(1)->quoteSender(), QStringLiteral("You"));
    EXPECT_EQ(reads, QStringList{testId('m', 1)}) << "read once";
}

TEST_F(ChatScreenStateTest, QuickSendsReachTheServiceOneAtATimeInOrderAndKeepGoingAfterClose) {
    addDirectChat();
    gates = {std::make_shared<core::Completer<void>>()};
    open(direct());
    for (const char* text : {"one", "two", "three"}) {
        type(QString::fromLatin1(text));
        screen->composer().submit();
    }
    pump(1);
    ASSERT_EQ(sent.size(), 1u) << "the second waits for the first";
    close();
    gates[0]->complete();
    pump();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].content, QStringLiteral("two"));
    EXPECT_EQ(sent[2].content, QStringLiteral("three"));
    EXPECT_TRUE(db().getMessageById(*sent[2].options.providedMessageId).has_value());
}

// Texts queued under account A, with the k-th held at its send while A signs out and B,
// who shares the chat's id, signs in: for every k the held text and those behind it fail
// without reaching any messaging service, nothing lands in B's rows or drafts, and the
// texts before k stay sent in A's database.
TEST_F(ChatScreenStateTest, QueuedTextsOfAnAccountThatSignedOutNeverLeaveThroughTheNextOne) {
    const QStringList texts{"one", "two", "three"};
    for (int k = 1; k <= int(texts.size()); ++k) {
        SCOPED_TRACE(k);
        switchTo(kOwnerA);
        DraftService::instance().init(chat::AccountId(kOwnerA));
        db().execute("DELETE FROM messages");
        db().execute("DELETE FROM chats");
        addDirectChat();
        sent.clear();
        gates.assign(size_t(k), nullptr);
        gates[size_t(k - 1)] = std::make_shared<core::Completer<void>>();
        open(direct());
        for (const QString& text : texts) {
            type(text);
            screen->composer().submit();
        }
        pump(1);
        ASSERT_EQ(int(sent.size()), k) << "held at the k-th send";
        close();

        switchTo(kOwnerB);
        DraftService::instance().init(chat::AccountId(kOwnerB));
        db().createChat(ChatDbFixture::direct(kChat1, kOwnerA));
        const QStringList barsBefore = snacks.shown();
        gates[size_t(k - 1)]->complete();
        pump();

        EXPECT_EQ(int(sent.size()), k) << "no text went out after the switch";
        EXPECT_EQ(snacks.shown(), barsBefore) << "B is told nothing of A's failed sends";
        EXPECT_TRUE(db().select("SELECT id FROM messages").empty()) << "B's rows are untouched";
        EXPECT_FALSE(DraftService::instance().getDraft(kChat1));
        EXPECT_TRUE(platform::Preferences::instance().keysWithPrefix(DraftService::kKeyPrefix + kOwnerB).isEmpty());

        switchTo(kOwnerA);
        QStringList kept;
        for (const auto& row : db().select("SELECT content FROM messages ORDER BY sequence_number"))
            kept << row.value("content").toText();
        EXPECT_EQ(kept, texts.mid(0, k - 1)) << "A's sends before the switch completed for A";
    }
    // Names read while B was signed in are not A's.
    for (const QString& id : {kOwnerA, kOwnerB}) chat::GroupSenderCache::evictUser(id);
}

TEST_F(ChatScreenStateTest, AFirstTextToAContactCreatesTheConversationOnce) {
    auto made = std::make_shared<core::Completer<QString>>();
    int creations = 0;
    services.createDirectChat = [&](QString peer) {
        ++creations;
        EXPECT_EQ(peer, kOwnerB);
        return waitForChat(made);
    };
    ChatScreenConfig c;
    c.contactName = QStringLiteral("Ben");
    c.contactId = kOwnerB;
    open(c);
    EXPECT_EQ(screen->currentChatId(), std::nullopt);
    EXPECT_TRUE(markedOnServer.isEmpty()) << "nothing to mark read yet";
    EXPECT_EQ(screen->emptyText(), QStringLiteral("Send a message to Ben"));

    type(QStringLiteral("hello"));
    screen->composer().submit();
    EXPECT_EQ(screen->waitingText(), QStringLiteral("Creating encrypted chat with Ben..."));
    ASSERT_EQ(navigator.routes().size(), 1u);
    EXPECT_EQ(navigator.routes().back().name, QStringLiteral("creating_chat"));
    // A second press while it is being made is ignored and keeps what was typed.
    type(QStringLiteral("again"));
    screen->composer().submit();
    EXPECT_EQ(screen->composer().text(), QStringLiteral("again"));
    EXPECT_EQ(creations, 1);

    db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
    made->complete(kChat1);
    pump();
    EXPECT_TRUE(navigator.routes().empty()) << "the waiting dialog closed";
    EXPECT_EQ(screen->currentChatId(), kChat1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].content, QStringLiteral("hello"));
    EXPECT_EQ(sent[0].conversationId, kChat1);
    EXPECT_EQ(screen->rows().rowCount(), 1);
}

TEST_F(ChatScreenStateTest, TypedTextComesBackWhenCreatingTheConversationOrSendingFails) {
    const struct {
        const char* error;
        bool creationFails;
        const char* snack;
        SnackTone tone;
    } cases[] = {
        {"Authentication not ready - please wait a moment and try again", true,
         "⏱️ Authentication still loading - please wait and try again", SnackTone::Warning},
        {"SocketFailure: connection refused", false, "❌ Failed to send message: SocketFailure: connection refused",
         SnackTone::Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const QString error = QString::fromUtf8(c.error);
        auto made = std::make_shared<core::Completer<QString>>();
        services.createDirectChat = [made, error, c](QString) {
            if (c.creationFails) made->fail(std::make_exception_ptr(std::runtime_error(error.toStdString())));
            else made->complete(kChat1);
            return waitForChat(made);
        };
        services.sendText = [error](QString, QString, chat::MessageService::SendOptions) { return throwing(error); };
        if (!c.creationFails) db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
        ChatScreenConfig config;
        config.contactName = QStringLiteral("Ben");
        config.contactId = kOwnerB;
        open(config);
        type(QStringLiteral("@[all] meeting moved to 9"));
        screen->composer().submit();
        pump();
        EXPECT_EQ(screen->textController().wireText(), QStringLiteral("@[all] meeting moved to 9"));
        ASSERT_FALSE(snacks.shown().isEmpty());
        EXPECT_EQ(snacks.shown().back(), QString::fromUtf8(c.snack));
        EXPECT_EQ(snacks.tone(), c.tone) << "a sign-in still loading is a wait, not a failure";
        EXPECT_EQ(screen->rows().rowCount(), 0) << "no bubble beside the restored text";
        EXPECT_FALSE(screen->isSending());
        close();
        if (!c.creationFails) {
            EXPECT_EQ(DraftService::instance().getDraft(kChat1), QStringLiteral("@[all] meeting moved to 9"))
                << "kept as the draft when the screen closes";
            db().execute("DELETE FROM chats", {});
        }
    }
}

TEST_F(ChatScreenStateTest, ArrivalsWhileReadingOlderMessagesAreCountedShownAtTheBottomAndReadThere) {
    addDirectChat();
    addMessages(1, 12);
    open(direct());
    screen->listAttached(true);
    const QStringList before = rowKeys();
    // Reading older messages: rows 5 to 9 on screen.
    screen->reportPositions({QVariantList{5, 0.0, 0.2}, QVariantList{6, 0.2, 0.4}, QVariantList{9, 0.8, 1.0}});
    ASSERT_TRUE(screen->showScrollToBottomButton());

    addMessages(13, 13);
    pump();
    EXPECT_EQ(screen->unseenCount(), 1);
    EXPECT_EQ(screen->unseenBadge(), QStringLiteral("1"));
    EXPECT_EQ(rowKeys(), before) << "the list holds still";
    for (int n = 14; n <= 23; ++n) {
        addMessages(n, n);
        pump();
    }
    EXPECT_EQ(screen->unseenBadge(), QStringLiteral("9+"));
    // Below the visible area nothing is read: not on arrival, not when the window comes
    // back to the front, not when the chat closes.
    const qsizetype marked = markedOnServer.size();
    EXPECT_EQ(chat::ActiveChatManager::instance().chatReadOnArrival(), std::nullopt);
    screen->windowActivated();
    pump();
    EXPECT_EQ(markedOnServer.size(), marked);

    // Back at the newest row: everything shows, the count is gone and the chat is read.
    screen->reportPositions({QVariantList{0, 0.0, 0.1}, QVariantList{1, 0.1, 0.2}});
    pump();
    EXPECT_EQ(screen->unseenCount(), 0);
    EXPECT_EQ(screen->rows().rowCount(), 23);
    EXPECT_FALSE(screen->showScrollToBottomButton());
    EXPECT_EQ(markedOnServer.size(), marked + 1);
    EXPECT_EQ(chat::ActiveChatManager::instance().chatReadOnArrival(), std::optional<QString>(kChat1));

    // The user's own message from another device shows at once, uncounted.
    screen->reportPositions({QVariantList{6, 0.0, 0.2}});
    addMessages(24, 24, kOwnerA);
    pump();
    EXPECT_EQ(screen->unseenCount(), 0);
    EXPECT_EQ(screen->rows().rowCount(), 24);
}

// The newest message is deleted for everyone while the user reads older ones: an older row
// is newest now, nothing arrived, so nothing is counted and the list does not hold still;
// a message arriving after that is counted as the one it is.
TEST_F(ChatScreenStateTest, TheNewestMessageDeletedWhileReadingOlderOnesIsNoArrival) {
    addDirectChat();
    addMessages(1, 12);
    open(direct());
    screen->listAttached(true);
    screen->reportPositions({QVariantList{5, 0.0, 0.2}, QVariantList{6, 0.2, 0.4}, QVariantList{9, 0.8, 1.0}});
    ASSERT_TRUE(screen->showScrollToBottomButton());

    db().execute("DELETE FROM messages WHERE id = ?", {testId('m', 12)});
    db().markTablesUpdated({QStringLiteral("messages")});
    // As the realtime delete does for the open chat: its loaded window is read again.
    auto refreshing = scope.read(chat::paginatedMessagesProvider(kChat1))->refreshPreservingLoadedWindow();
    pump(40);
    test::runTask(std::move(refreshing));
    pump();
    EXPECT_EQ(screen->unseenCount(), 0);
    EXPECT_EQ(screen->unseenBadge(), QString());
    EXPECT_EQ(screen->rows().rowCount(), 11);

    addMessages(13, 13);
    pump();
    EXPECT_EQ(screen->unseenCount(), 1);
    EXPECT_EQ(screen->rows().rowCount(), 11) << "the list holds still for the arrival";
}

TEST_F(ChatScreenStateTest, TheReadingPositionSurvivesClosingAndReopening) {
    addDirectChat();
    addMessages(1, 30);
    open(direct());
    screen->listAttached(true);
    screen->reportPositions({QVariantList{7, -0.1, 0.1}, QVariantList{8, 0.1, 0.3}, QVariantList{9, 0.3, 0.5}});
    const QString anchored = testId('m', 30 - 8);
    EXPECT_EQ(scroll_anchor::remembered(kChat1), anchored);
    close();
    scroll_anchor::forgetAll();  // as after a restart: only the store knows

    std::vector<std::pair<int, double>> jumps;
    std::vector<bool> hiddenAtJump;
    open(direct());
    EXPECT_TRUE(screen->listHidden()) << "not drawn at the newest rows before it goes to the position";
    QObject::connect(screen.get(), &ChatScreenState::jumpRequested, [&](int index, double alignment, bool) {
        jumps.emplace_back(index, alignment);
        hiddenAtJump.push_back(screen->listHidden());
    });
    screen->listAttached(true);
    pump(8);
    ASSERT_FALSE(jumps.empty());
    EXPECT_EQ(jumps.back(), std::make_pair(8, 0.12));
    EXPECT_TRUE(hiddenAtJump.back()) << "placed while hidden";
    EXPECT_FALSE(screen->listHidden()) << "shown two frames after its row was placed";
    EXPECT_TRUE(logs.contains("BLINK_DEBUG_REVEAL: deferReveal cleared — list revealed"));

    // Left at the newest message, it opens there next time.
    screen->reportPositions({QVariantList{0, 0.0, 0.1}});
    EXPECT_EQ(scroll_anchor::remembered(kChat1), std::nullopt);
    close();
    EXPECT_EQ(scroll_anchor::read(kChat1), std::nullopt);
}

TEST_F(ChatScreenStateTest, GroupSenderNamesComeFromLocalRowsThenProfilesAndFailuresAreRetried) {
    auto group = chat::ChatsCompanion::insert(kChat1, "group", chat::idListJson({kOwnerA, kOwnerB, kCem}), "{}", "[]", "{}");
    db().createChat(group);
    addMessages(1, 1, kOwnerB);
    addMessages(2, 2, kCem);
    int queried = 0;
    bool offline = true;
    services.profileLabels = [&](QStringList ids) {
        ++queried;
        EXPECT_EQ(ids, QStringList{kCem}) << "only ids without a local row";
        return labels({{kCem, QStringLiteral("Cem Y.")}}, offline);
    };
    ChatScreenConfig c;
    c.chatId = kChat1;
    c.contactName = QStringLiteral("Group");  // opened without the group flag: the row says so
    open(c);
    EXPECT_TRUE(screen->isGroupChat());
    EXPECT_EQ(screen->groupSenderNames().value(kOwnerB), QStringLiteral("Ben"));
    EXPECT_FALSE(screen->groupSenderNames().contains(kCem));
    EXPECT_EQ(bubble(0)->senderName(), QStringLiteral("Member"));
    EXPECT_TRUE(logs.contains("profiles_fetch_failed"));

    offline = false;
    addMessages(3, 3, kCem);
    pump();
    EXPECT_EQ(bubble(0)->senderName(), QStringLiteral("Cem Y."));
    EXPECT_EQ(chat::GroupSenderCache::get(kChat1).value(kCem), QStringLiteral("Cem Y."));
    const int calls = queried;
    addMessages(4, 4, kOwnerB);
    pump();
    EXPECT_EQ(queried, calls) << "named senders are not looked up again";

    // A nickname given on this device renames the sender at once, here and in the cache.
    db().setContactNickname(kOwnerB, QStringLiteral("Benny"));
    NicknameRevisionProvider::instance().bump(kOwnerB);
    pump();
    EXPECT_EQ(screen->groupSenderNames().value(kOwnerB), QStringLiteral("Benny"));
    EXPECT_EQ(chat::GroupSenderCache::get(kChat1).value(kOwnerB), QStringLiteral("Benny"));
    EXPECT_EQ(bubble(0)->senderName(), QStringLiteral("Benny"));
}

// A sender the server names no better than "Member" is shown so, and that stand-in is no
// name the group's notifications or notices may read back.
TEST_F(ChatScreenStateTest, ASenderTheServerCannotNameIsNeverRememberedAsMember) {
    db().createChat(chat::ChatsCompanion::insert(kChat1, "group", chat::idListJson({kOwnerA, kOwnerB, kCem}), "{}", "[]", "{}"));
    addMessages(1, 1, kCem);
    QStringList made;
    openGroupForMentions(&made);  // the server names nobody
    EXPECT_EQ(bubble(0)->senderName(), QStringLiteral("Member"));
    EXPECT_FALSE(chat::GroupSenderCache::get(kChat1).contains(kCem))
        << chat::GroupSenderCache::get(kChat1).value(kCem).toStdString();
}

// After a restart the names kept in memory are gone and a removed member is in no member
// list: the notice of his removal still names him, looked up like any sender.
TEST_F(ChatScreenStateTest, ARemovalNoticeNamesTheRemovedMemberWithNothingKeptInMemory) {
    auto m = ChatDbFixture::message(1, kChat1, kOwnerB);
    m.type = QStringLiteral("system");
    m.isSystemMessage = true;
    m.content = QStringLiteral(R"({"v":1,"k":"group_member_removed","by":"%1","removed":["%2"]})").arg(kOwnerB, kCem);
    openGroupOfAAndBWith(m, QStringLiteral("Cem Aydin"));
    EXPECT_EQ(asked, QStringList{kCem});
    EXPECT_EQ(bubble(0)->notice().value("text").toString(), QStringLiteral("Ben removed Cem Aydin"));
}

// A mention names whoever it mentions, the reader too and people who are no longer members,
// once their names are looked up; only "all" needs none.
TEST_F(ChatScreenStateTest, AMentionOfTheReaderOrOfAFormerMemberReadsTheirName) {
    db().upsertUser(chat::UsersCompanion::insert(kOwnerA, "ada", "Ada", "system"));
    auto m = ChatDbFixture::message(1, kChat1, kOwnerB);
    m.content = QStringLiteral("@[") + kOwnerA + "] and @[" + kCem + "] and @[all], look";
    openGroupOfAAndBWith(m, QStringLiteral("Cem Y."));
    EXPECT_EQ(bubble(0)->bodyPlain(), QStringLiteral("@Ada and @Cem Y. and @everyone, look"));
    EXPECT_EQ(asked, QStringList{kCem}) << "the reader's own row names the reader";
    addMessages(2, 2, kOwnerB);
    pump();
    EXPECT_EQ(asked, QStringList{kCem}) << "a named mention is not looked up again";
}

// A scroll asked for just before the screen closed finds it gone after the frame: it
// touches nothing of it and says so.
TEST_F(ChatScreenStateTest, AScrollToTheBottomAskedAsTheScreenClosedOnlySaysSo) {
    addDirectChat();
    addMessages(1, 3);
    open(direct());
    test::LogCapture logs;
    screen->scrollToBottom(false);
    tester.reset();
    screen.reset();
    frames.frameDrawn();
    EXPECT_TRUE(logs.contains("⚠️ ScrollToBottom: Widget disposed, skipping scroll"));
}

// A tapped mention of another member opens that person's sheet over their direct
// conversation, named as the chat names them; "Message" opens that conversation.
TEST_F(ChatScreenStateTest, ATappedMentionOpensThePersonsSheetOverTheirDirectChat) {
    test::LogCapture logs;
    const QString dan = QStringLiteral("44444444-4444-4444-8444-444444444444");
    const QString eve = QStringLiteral("55555555-5555-4555-8555-555555555555");
    db().upsertUser(chat::UsersCompanion::insert(kOwnerA, "ada", "Ada", "system"));
    // A display name that is only an identifier is never shown: the username stands in.
    db().upsertUser(chat::UsersCompanion::insert(dan, "dan_k", dan, "system"));
    db().createChat(chat::ChatsCompanion::insert(kChat1, "group", chat::idListJson({kOwnerA, kOwnerB, kCem, dan}), "{}",
                                                 "[]", "{}"));
    auto m = ChatDbFixture::message(1, kChat1, kOwnerB);
    m.content = QStringLiteral("@[") + kOwnerB + "] @[" + kCem + "] @[" + dan + "] @[" + kOwnerA + "] @[" + eve + "]";
    db().insert(m);
    QStringList made;
    openGroupForMentions(&made, eve);
    ASSERT_EQ(screen->rows().rowCount(), 1);
    EXPECT_TRUE(bubble(0)->bodyHtml().contains(QStringLiteral("href=\"mention:") + kCem)) << "a mention is tappable";

    struct Case {
        QString userId;
        QString label;
        std::optional<QString> username;
    };
    const std::vector<Case> cases{{kOwnerB, "Ben", "ben"}, {kCem, "Member", std::nullopt}, {dan, "dan_k", "dan_k"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        bubble(0)->activateLink(QStringLiteral("mention:") + c.userId);
        pump();
        ChatAvatarActionsSheet& sheet = screen->avatarActions();
        ASSERT_TRUE(sheet.isOpen());
        EXPECT_EQ(sheet.displayName(), c.label);
        EXPECT_EQ(sheet.opening().contactId, c.userId);
        EXPECT_EQ(sheet.opening().username, c.username);
        EXPECT_EQ(sheet.opening().conversationId, QStringLiteral("direct-") + c.userId.left(4));
        sheet.dismiss();
    }
    EXPECT_EQ(made, (QStringList{kOwnerB, kCem, dan}));

    // One's own mention opens nothing.
    bubble(0)->activateLink(QStringLiteral("mention:") + kOwnerA);
    pump();
    EXPECT_FALSE(screen->avatarActions().isOpen());
    EXPECT_EQ(made.size(), 3);

    // A direct chat that cannot be had: said, logged, no sheet.
    bubble(0)->activateLink(QStringLiteral("mention:") + eve);
    pump();
    EXPECT_FALSE(screen->avatarActions().isOpen());
    EXPECT_EQ(snacks.text(), QStringLiteral("Could not open this contact."));
    EXPECT_TRUE(logs.contains(QStringLiteral("Mention tap failed for ") + eve + QStringLiteral(": ")));

    bubble(0)->activateLink(QStringLiteral("mention:") + kOwnerB);
    pump();
    screen->avatarActions().openChat();
    EXPECT_FALSE(screen->avatarActions().isOpen());
    ASSERT_FALSE(navigator.routes().empty());
    EXPECT_EQ(navigator.routes().back().name, QStringLiteral("chat"));
    EXPECT_EQ(navigator.routes().back().arguments.value("chatId").toString(), QStringLiteral("direct-") + kOwnerB.left(4));
    EXPECT_EQ(navigator.routes().back().arguments.value("peerUserId").toString(), kOwnerB);
    EXPECT_EQ(navigator.routes().back().arguments.value("displayName").toString(), QStringLiteral("Ben"));
}

// A mentioned person's sheet has the doors a list row's has: "Forward" the person's card,
// "Add to group", "Set nickname" over the stored nickname, and the picture opens the profile.
TEST_F(ChatScreenStateTest, AMentionedPersonsSheetForwardsSetsANicknameAndOpensTheProfile) {
    auto ben = chat::UsersCompanion::insert(kOwnerB, "ben", "Ben", "system");
    ben.nickname = QStringLiteral(" Benny ");
    db().upsertUser(ben);
    db().createChat(chat::ChatsCompanion::insert(kChat1, "group", chat::idListJson({kOwnerA, kOwnerB}), "{}", "[]", "{}"));
    auto m = ChatDbFixture::message(1, kChat1, kOwnerB);
    m.content = QStringLiteral("@[") + kOwnerB + "] hi";
    db().insert(m);
    QStringList made;
    openGroupForMentions(&made);
    ASSERT_EQ(screen->rows().rowCount(), 1);
    ChatAvatarActionsSheet& sheet = screen->avatarActions();
    auto openSheet = [&] {
        bubble(0)->activateLink(QStringLiteral("mention:") + kOwnerB);
        pump();
        ASSERT_TRUE(sheet.isOpen());
    };
    openSheet();
    QStringList keys;
    for (const QVariant& v : sheet.quickActions()) keys << v.toMap().value("key").toString();
    for (const QVariant& v : sheet.listActions()) keys << v.toMap().value("key").toString();
    EXPECT_EQ(keys, (QStringList{"message", "call", "forward", "add_to_group", "nickname"}));

    ASSERT_NE(screen->personActions(), nullptr);
    sheet.trigger(QStringLiteral("forward"));
    pump();
    ForwardSheet& picker = screen->personActions()->forwardSheet();
    EXPECT_TRUE(picker.isOpen());
    EXPECT_TRUE(sheet.isOpen()) << "the forward sheet opens over the person's sheet";
    picker.dismiss();
    pump();

    sheet.trigger(QStringLiteral("nickname"));
    EXPECT_FALSE(sheet.isOpen());
    NicknameDialogModel* dialog = screen->personActions()->nicknameDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(), QStringLiteral("Benny"));
    EXPECT_EQ(dialog->subtitle(), QStringLiteral("@ben"));
    screen->personActions()->closeNicknameDialog();

    openSheet();
    sheet.openProfile();
    EXPECT_FALSE(sheet.isOpen());
    ASSERT_FALSE(navigator.routes().empty());
    EXPECT_EQ(navigator.routes().back().name, QStringLiteral("ContactInfoScreen"));
}

// "Read more" shows the whole text as its bubble does: the mentions by the names the bubble
// has (the reader's, a looked-up former member's), in its colours and direction, and a
// tapped link goes the bubble's way.
TEST_F(ChatScreenStateTest, TheWholeTextOfALongMessageIsShownAsItsBubbleShowsIt) {
    db().upsertUser(chat::UsersCompanion::insert(kOwnerA, "ada", "Ada", "system"));
    db().createChat(chat::ChatsCompanion::insert(kChat1, "group", chat::idListJson({kOwnerA, kOwnerB}), "{}", "[]", "{}"));
    const QString hebrew = QStringLiteral("שלום לכולם ");
    const QString rest = QString(1200, QChar(0x05D0)) + QStringLiteral(" www.example.org/plan");
    auto m = ChatDbFixture::message(1, kChat1, kOwnerB);
    m.content = hebrew + QStringLiteral("@[") + kOwnerA + "] @[" + kCem + "] " + rest;
    db().insert(m);
    services.profileLabels = [](QStringList) { return labels({{kCem, QStringLiteral("Cem Y.")}}, false); };
    ChatScreenConfig c;
    c.chatId = kChat1;
    c.groupId = kChat1;
    c.isGroup = true;
    c.contactName = QStringLiteral("Group");
    DialogService dialogs(navigator);
    dialogs.setScript([](const DialogRequest& r) -> std::optional<QString> {
        if (r.title == QLatin1String("Open Link")) return QStringLiteral("Open Link");
        return std::nullopt;
    });
    screen = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames, &dialogs},
                                               std::move(c), services);
    pump();
    pump();
    ASSERT_EQ(screen->rows().rowCount(), 1);
    MessageBubbleViewModel* row = bubble(0);
    ASSERT_EQ(row->bodyMode(), QStringLiteral("veryLong"));
    ASSERT_TRUE(row->bodyPlain().startsWith(hebrew + QStringLiteral("@Ada @Cem Y. ")));
    ASSERT_TRUE(row->bodyRightToLeft());
    row->readMore();
    EXPECT_EQ(screen->longMessageText(), hebrew + QStringLiteral("@Ada @Cem Y. ") + rest);
    EXPECT_EQ(screen->longMessageForeground(), row->foreground());
    EXPECT_EQ(screen->longMessageBackground(), row->background());
    EXPECT_TRUE(screen->longMessageRightToLeft());

    // The link opens as the bubble's links do: after the tracker check, through the launcher.
    test::UrlOpenRecorder launcher;
    screen->longMessageLinkActivated(QStringLiteral("link:www.example.org/plan"));
    pump();
    ASSERT_EQ(dialogs.asked().size(), 1u) << "asked first, as a bubble's link";
    EXPECT_EQ(dialogs.asked()[0].detail, QStringLiteral("https://www.example.org/plan"));
    EXPECT_EQ(launcher.opened, QList<QUrl>{QUrl(QStringLiteral("https://www.example.org/plan"))});
    screen->closeLongMessage();
    screen->longMessageLinkActivated(QStringLiteral("link:www.example.org/plan"));
    pump();
    EXPECT_EQ(launcher.opened.size(), 1) << "a closed sheet opens nothing";
    screen.reset();
    pump();
}

TEST_F(ChatScreenStateTest, DraftsAreSavedOnCloseAndRestoredOnOpen) {
    addDirectChat();
    open(direct());
    type(QStringLiteral("half a thought"));
    close();
    EXPECT_EQ(DraftService::instance().getDraft(kChat1), QStringLiteral("half a thought"));
    open(direct());
    EXPECT_EQ(screen->composer().text(), QStringLiteral("half a thought"));
}

// The composer's text side and voice side read one state: the field's text is its has-text
// flag, Enter sends nothing while a recording runs, and a send empties the field.
TEST_F(ChatScreenStateTest, TheComposersTextAndVoiceSidesShareOneState) {
    addDirectChat();
    open(direct());
    chat::MessageInput& composer = screen->sending().extras->voice().state();
    type(QStringLiteral("hello"));
    EXPECT_TRUE(composer.state().hasText);
    composer.startRecording();
    EXPECT_FALSE(screen->composer().enterPressed(false, 5, 5)) << "a recording runs";
    EXPECT_TRUE(sent.empty());
    composer.stopRecording();
    EXPECT_TRUE(screen->composer().enterPressed(false, 5, 5));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(screen->sending().input->state().text, QString());
    EXPECT_FALSE(composer.state().hasText);
}

// The own rows' marks catch up at once on opening and resuming, not at the next 30 s pass;
// focus back after more than 2 s joins the channel again before the status pull.
TEST_F(ChatScreenStateTest, OpeningAndResumingReconcileAndRegainedFocusResubscribesFirst) {
    QStringList calls;
    services.reconcileStatuses = [&calls]() {
        calls << "reconcile";
        return finished();
    };
    services.quickRefreshSubscription = [&calls]() {
        calls << "resubscribe";
        return finished();
    };
    services.syncRecentStatuses = [&calls](QString chatId, QString) {
        calls << "statuses " + chatId;
        return movedNone();
    };
    addDirectChat();
    open(direct());
    EXPECT_EQ(calls, QStringList{"reconcile"});

    calls.clear();
    screen->appResumed();
    pump();
    EXPECT_TRUE(calls.contains("reconcile"));
    EXPECT_TRUE(calls.contains("statuses " + kChat1));

    struct Away {
        qint64 ms;
        QStringList calls;
    };
    for (const Away& away : {Away{2000, {}}, Away{3000, {"resubscribe", "statuses " + kChat1}}}) {
        calls.clear();
        screen->focusChanged(false);
        settle(away.ms);
        screen->focusChanged(true);
        pump();
        EXPECT_EQ(calls, away.calls) << away.ms << " ms away";
    }
}

// A screen closed while its opening waits still counts its opening as finished: what
// waits for it (the unread scroll, mention tracking) is not left waiting for ever.
TEST_F(ChatScreenStateTest, AnOpeningCutShortByTheClosingStillFinishes) {
    addDirectChat();
    addMessages(1, 3);
    screen = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames}, direct(),
                                               services);
    bool finished = false;
    core::start(noteWhenInitialized(screen.get(), &finished), QStringLiteral("test waiter"));
    EXPECT_FALSE(finished) << "the opening waits for its window's refresh";
    close();
    EXPECT_TRUE(finished);
}

// Ctrl+V of a picture stages it as "pasted_<ms>.png" in the account's own temporary folder
// and opens its preview; a clipboard of text is left to the field's own paste.
TEST_F(ChatScreenStateTest, APastedPictureReachesItsPreviewAndTextIsLeftToTheField) {
    run(chat::MediaPathResolver::initialize());
    addDirectChat();
    open(direct());
    QGuiApplication::clipboard()->setText(QStringLiteral("just words"));
    EXPECT_FALSE(screen->composer().pasteImage());
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QGuiApplication::clipboard()->setImage(picture);
    EXPECT_TRUE(screen->composer().pasteImage());
    ASSERT_TRUE(test::waitUntil(
        [&] {
            pump(1);
            return screen->sharedMedia().previews().page() != nullptr;
        },
        5000))
        << snacks.shown().join(" | ").toStdString();
    auto* preview = qobject_cast<ImagePreviewScreen*>(screen->sharedMedia().previews().page());
    ASSERT_TRUE(preview);
    const QFileInfo staged(preview->imagePath());
    EXPECT_TRUE(staged.fileName().startsWith("pasted_") && staged.fileName().endsWith(".png")) << staged.fileName().toStdString();
    EXPECT_EQ(staged.absolutePath(), QFileInfo(chat::MediaPathResolver::cachePath()).absoluteFilePath());
    EXPECT_EQ(QImage(staged.filePath()).size(), QSize(40, 30));
    EXPECT_EQ(staged.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    QGuiApplication::clipboard()->clear();
}

TEST_F(ChatScreenStateTest, TheRecentStatusPullChecksTheTwentyNewestOwnRowsOfTheHourAndOnlyMovesForward) {
    EXPECT_TRUE(recent_status_sync::shouldUpdateStatus("sending", "read"));
    EXPECT_TRUE(recent_status_sync::shouldUpdateStatus("bogus", "sent"));
    EXPECT_FALSE(recent_status_sync::shouldUpdateStatus("sent", "failed"));
    EXPECT_FALSE(recent_status_sync::shouldUpdateStatus("delivered", "delivered"));

    QStringList applied;
    int asked = 0;
    auto hooks = recent_status_sync::liveHooks([&applied](QString id, QString status) { return record(&applied, id, status); });
    QStringList checked;
    hooks.serverStatuses = [&](QStringList ids) {
        ++asked;
        checked = ids;
        return serverSays({{testId('m', 25), "read"}, {testId('m', 24), "failed"}, {testId('m', 23), "sent"}});
    };
    EXPECT_EQ(run(recent_status_sync::run(kChat1, kOwnerA, hooks)), 0);
    EXPECT_EQ(asked, 0) << "nothing to check, nothing asked";

    for (int n = 1; n <= 25; ++n) {
        auto m = ChatDbFixture::message(n, kChat1, kOwnerA);
        m.createdAt = core::DateTime::nowUtc().addSeconds(-1800 + n);
        db().insert(m);
    }
    auto old = ChatDbFixture::message(30, kChat1, kOwnerA);
    old.createdAt = core::DateTime::nowUtc().addSeconds(-2 * 3600);
    db().insert(old);
    auto theirs = ChatDbFixture::message(31, kChat1, kOwnerB);
    theirs.createdAt = core::DateTime::nowUtc();
    db().insert(theirs);

    EXPECT_EQ(run(recent_status_sync::run(kChat1, kOwnerA, hooks)), 1);
    ASSERT_EQ(checked.size(), 20);
    EXPECT_EQ(checked.front(), testId('m', 25)) << "newest first";
    EXPECT_EQ(checked.back(), testId('m', 6));
    EXPECT_EQ(applied, QStringList{testId('m', 25) + "=read"});
}

TEST_F(ChatScreenStateTest, AGroupFollowsItsServerRowsForNameMembersAndMembership) {
    auto group = chat::ChatsCompanion::insert(kChat1, "group", chat::idListJson({kOwnerA, kOwnerB}), "{}", "[]", "{}");
    group.name = QStringLiteral("Old name");
    group.avatarUrl = QStringLiteral("https://example.org/a.png");
    db().createChat(group);
    std::map<QString, std::function<void(const QJsonArray&)>> streams;
    services.watchRows = [&](const QString&, const QString& table, const QString& column, const QString& value,
                             std::function<void(const QJsonArray&)> deliver) -> std::shared_ptr<void> {
        EXPECT_EQ(value, kChat1);
        EXPECT_EQ(column, table == QLatin1String("conversations") ? QStringLiteral("id") : QStringLiteral("conversation_id"));
        streams[table] = std::move(deliver);
        return std::make_shared<int>(0);
    };
    // The server's lists, as the opening's sync writes them into the local row.
    QStringList synced;
    services.syncParticipantIds = [&](QString id) {
        synced << id;
        chat::ChatsCompanion change;
        change.participantIds = chat::idListJson({kOwnerA, kOwnerB, kCem});
        db().update(change, chat::Filter::raw(QStringLiteral("id = ?"), {id}));
        return finished();
    };
    ChatScreenConfig c;
    c.contactName = QStringLiteral("Old name");
    c.chatId = kChat1;
    c.groupId = kChat1;
    c.isGroup = true;
    open(c);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(screen->bottomSlot(), QStringLiteral("composer"));
    EXPECT_EQ(synced, QStringList{kChat1});
    EXPECT_EQ(screen->memberCount(), 3) << "the local list is read again once the server's is written into it";

    auto participant = [](const QString& user, const QJsonValue& leftAt, const QJsonValue& status) {
        return QJsonObject{{"conversation_id", kChat1}, {"user_id", user}, {"left_at", leftAt}, {"invite_status", status}};
    };
    streams["participants"](QJsonArray{participant(kOwnerA, QJsonValue::Null, "accepted"),
                                       participant(kOwnerB, QJsonValue::Null, QJsonValue::Undefined),
                                       participant(kCem, QJsonValue::Null, "accepted"), participant("", QJsonValue::Null, "accepted"),
                                       participant(testId('u', 9), QJsonValue::Null, "pending")});
    EXPECT_EQ(screen->memberCount(), 3) << "pending invitations and empty ids do not count";
    streams["participants"](QJsonArray{participant(kOwnerA, "2026-12-15T10:00:00Z", "accepted"),
                                       participant(kOwnerB, QJsonValue::Null, "accepted")});
    EXPECT_FALSE(screen->isGroupMember());
    EXPECT_EQ(screen->bottomSlot(), QStringLiteral("left"));
    EXPECT_EQ(screen->bottomText(), QStringLiteral("You can no longer send messages to this group."));
    EXPECT_EQ(screen->memberCount(), 1);
    EXPECT_TRUE(logs.contains("🚫 User was removed from group: " + kChat1));

    streams["conversations"](QJsonArray{QJsonObject{{"id", kChat1}, {"name", "Class 3B parents"}, {"avatar_url", QJsonValue::Null}}});
    EXPECT_EQ(screen->title(), QStringLiteral("Class 3B parents"));
    EXPECT_EQ(db().getChatById(kChat1)->avatarUrl, QStringLiteral("https://example.org/a.png")) << "no avatar given: kept";
}

TEST_F(ChatScreenStateTest, OpeningChecksThePublicKeysOfThePeopleInTheConversation) {
    QStringList asked;
    bool hasKeys = true;
    services.hasOwnKeys = [&](QString user) {
        EXPECT_EQ(user, kOwnerA);
        return answered(hasKeys);
    };
    services.serverParticipantIds = [](QString) { return idsOf({kOwnerA, kOwnerB, kCem, QString()}); };
    services.refreshPublicKeys = [&](QStringList ids) { return refreshedOf(ids, &asked); };
    services.watchRows = [](const QString&, const QString&, const QString&, const QString&,
                            std::function<void(const QJsonArray&)>) -> std::shared_ptr<void> { return nullptr; };

    db().createChat(chat::ChatsCompanion::insert(kChat1, "group", chat::idListJson({kOwnerA, kOwnerB}), "{}", "[]", "{}"));
    ChatScreenConfig group;
    group.chatId = kChat1;
    group.groupId = kChat1;
    group.isGroup = true;
    open(group);
    EXPECT_EQ(asked, (QStringList{kOwnerB, kCem})) << "every server participant but me";
    EXPECT_TRUE(logs.contains("🔄 CHAT ENTRY: Refreshed public keys for: " + kCem));
    close();

    asked.clear();
    ChatScreenConfig toBen;
    toBen.contactId = kOwnerB;
    open(toBen);
    EXPECT_EQ(asked, QStringList{kOwnerB});
    close();

    asked.clear();
    hasKeys = false;
    open(toBen);
    EXPECT_TRUE(asked.isEmpty()) << "no identity key here: nothing to check";
}

// The notes chat opened from the split view knows neither the notes flag nor a contact;
// a direct chat opened without a contact has its peer on the chat row; with neither a
// conversation nor a contact the user is told why nothing was sent.
TEST_F(ChatScreenStateTest, SendsThatNeedAContactTheScreenWasNotGivenStillGoOrSayWhy) {
    db().createChat(ChatDbFixture::direct(kOwnerA, kOwnerA));
    ChatScreenConfig notes;
    notes.contactName = QStringLiteral("my notes");
    notes.chatId = kOwnerA;
    notes.inSplitView = true;
    open(notes);
    type(QStringLiteral("buy milk"));
    ASSERT_TRUE(screen->composer().submit());
    pump();
    EXPECT_TRUE(sent.empty()) << "a note never goes to the server";
    const auto stored = db().getMessagesForChat(kOwnerA, 10);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().content, QStringLiteral("buy milk"));
    close();

    addDirectChat();
    ChatScreenConfig noContact;
    noContact.contactName = QStringLiteral("Ben");
    noContact.chatId = kChat1;
    open(noContact);
    type(QStringLiteral("hello"));
    ASSERT_TRUE(screen->composer().submit());
    pump();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front().conversationId, kChat1);
    EXPECT_EQ(sent.front().options.recipientId, kOwnerB) << "the chat row names the peer";
    close();

    ChatScreenConfig nothing;
    nothing.contactName = QStringLiteral("Someone");
    open(nothing);
    type(QStringLiteral("anyone?"));
    screen->composer().submit();
    pump();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_TRUE(snacks.shown().contains(QStringLiteral("Cannot send: this chat has no contact to send to")));
}

TEST_F(ChatScreenStateTest, TheBlockedBarUnblocksThePeer) {
    addDirectChat();
    QStringList unblocked;
    bool answer = false;
    services.unblockUser = [&](QString id) {
        unblocked << id;
        return answered(answer);
    };
    // The server agrees with the cached block.
    services.safety.isMessagesBlocked = [](QString) { return answered(true); };
    ChatScreenConfig c = direct();
    c.initiallyBlocked = true;
    open(c);
    ASSERT_EQ(screen->bottomSlot(), QStringLiteral("blocked"));
    screen->unblock();
    pump();
    EXPECT_EQ(screen->bottomSlot(), QStringLiteral("blocked")) << "a refusal keeps the bar";
    EXPECT_TRUE(snacks.shown().contains(QStringLiteral("Failed to unblock user")));
    answer = true;
    screen->unblock();
    pump();
    EXPECT_EQ(unblocked, (QStringList{kOwnerB, kOwnerB}));
    EXPECT_EQ(screen->bottomSlot(), QStringLiteral("composer"));
    EXPECT_EQ(snacks.text(), QStringLiteral("Ben has been unblocked"));
}

// RESEND repairs the undecryptable row in place (the same id, encrypted again); it never
// sends it anew, which the server would answer as a duplicate of the row the peer cannot read.
TEST_F(ChatScreenStateTest, ReadMoreOpensTheWholeTextAndResendRepairsAnUndecryptableRowInPlace) {
    addDirectChat();
    const QString whole = QString(3000, QChar('w')) + QStringLiteral(" the end");
    auto longRow = ChatDbFixture::message(1, kChat1, kOwnerB);
    longRow.content = whole;
    db().insert(longRow);
    auto mine = ChatDbFixture::message(2, kChat1, kOwnerA);
    mine.content = QStringLiteral("can you read this?");
    mine.status = QStringLiteral("decryption_failed");
    db().insert(mine);
    open(direct());
    ASSERT_EQ(screen->rows().rowCount(), 2);

    MessageBubbleViewModel* own = bubble(0);
    ASSERT_EQ(own->statusMark(), QStringLiteral("RESEND"));
    EXPECT_TRUE(own->retryEnabled());
    own->retry();
    pump();
    EXPECT_TRUE(sent.empty()) << "nothing is sent anew";
    EXPECT_EQ(rewrapped, QStringList{testId('m', 2) + " text"});

    MessageBubbleViewModel* other = bubble(1);
    ASSERT_EQ(other->bodyMode(), QStringLiteral("veryLong"));
    EXPECT_TRUE(screen->longMessageText().isEmpty());
    other->readMore();
    EXPECT_EQ(screen->longMessageText(), whole);
    screen->closeLongMessage();
    EXPECT_TRUE(screen->longMessageText().isEmpty());
}

}  // namespace

namespace {

// In a run of pictures a recipient could not decrypt, RESEND on a tile repairs that tile's
// own message, not the run's.
TEST_F(ChatScreenStateTest, ResendOnATileOfARunOfPicturesRepairsThatTile) {
    addDirectChat();
    test::runTask(chat::MediaPathResolver::ensureInitialized());
    for (int n : {1, 2}) {
        // The pictures are on this device, as the sender's are.
        const QString file = chat::MediaPathResolver::resolve(QStringLiteral("image_messages/picture%1.jpg").arg(n));
        QDir().mkpath(QFileInfo(file).path());
        QFile picture(file);
        ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
        picture.write("jpeg");
        picture.close();
        auto m = ChatDbFixture::message(n, kChat1, kOwnerA);
        m.type = QStringLiteral("image");
        m.status = QStringLiteral("decryption_failed");
        m.content = QString();
        m.mediaPath = QStringLiteral("image_messages/picture%1.jpg").arg(n);
        m.createdAt = core::DateTime::now().addSeconds(-100 + n);
        db().insert(m);
    }
    open(direct());
    ASSERT_EQ(screen->rows().rowCount(), 1) << "one run of two pictures";
    const QList<QObject*> tiles = bubble(0)->mediaBubbles();
    ASSERT_EQ(tiles.size(), 2);
    QStringList tapped;
    for (QObject* tile : tiles) {
        auto* item = qobject_cast<MediaItemViewModel*>(tile);
        ASSERT_TRUE(item);
        tapped << item->messageId() + " image";
        item->resend();
        pump();
    }
    EXPECT_EQ(rewrapped, tapped);
    EXPECT_TRUE(sent.empty());
}

// A failed own GIF or contact card goes out again as what it is (its content is not a text
// to send); an unreadable GIF, contact card or sticker is repaired in place under its type; a
// failed sticker's chip sends nothing as text. A text whose link carries no tracker says
// "Cleaned for privacy", and a tap there explains it.
TEST_F(ChatScreenStateTest, GifsAndCardsResendAsThemselvesUnreadableOnesAreRepairedAndCleanLinksExplainThemselves) {
    addDirectChat();
    const QString gif = QStringLiteral(R"({"url":"https://gifs.example/a.gif","w":200,"h":100})");
    const QString card = QStringLiteral(R"({"name":"Ana Day","phones":["+49 1"]})");
    struct Row { int n; const char* type; const char* status; QString content; };
    const Row rows[] = {{1, "gif", "failed", gif},
                        {2, "gif", "decryption_failed", gif},
                        {3, "sticker", "failed", QStringLiteral("/support/stickers/wave.webp")},
                        {4, "text", "read", QStringLiteral("Plan: https://schule.example/plan?woche=3")},
                        {5, "contact", "failed", card},
                        {6, "contact", "decryption_failed", card},
                        {7, "sticker", "decryption_failed", QString()}};
    for (const Row& r : rows) {
        auto m = ChatDbFixture::message(r.n, kChat1, kOwnerA);
        m.type = QString::fromLatin1(r.type);
        m.status = QString::fromLatin1(r.status);
        m.content = r.content;
        m.createdAt = core::DateTime::now().addSeconds(-100 + r.n);
        db().insert(m);
    }
    DialogService dialogs(navigator);
    dialogs.setScript([](const DialogRequest&) { return std::optional<QString>(QStringLiteral("Got it")); });
    screen = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames, &dialogs}, direct(),
                                               services);
    pump();
    auto byId = [this](int n) -> MessageBubbleViewModel* {
        for (int r = 0; r < screen->rows().rowCount(); ++r)
            if (auto* b = bubble(r); b && b->messageId() == testId('m', n)) return b;
        return nullptr;
    };
    for (int n : {1, 2, 3, 5, 6, 7}) {
        ASSERT_TRUE(byId(n)) << n;
        byId(n)->retry();
        pump();
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].options.providedMessageId, testId('m', 1));
    EXPECT_EQ(sent[0].options.messageType, QStringLiteral("gif"));
    EXPECT_EQ(sent[0].content, gif);
    EXPECT_EQ(sent[1].options.providedMessageId, testId('m', 5));
    EXPECT_EQ(sent[1].options.messageType, QStringLiteral("contact")) << "a card arrives as a card";
    EXPECT_EQ(sent[1].content, card);
    EXPECT_EQ(rewrapped, (QStringList{testId('m', 2) + " gif", testId('m', 6) + " contact", testId('m', 7) + " sticker"}));

    MessageBubbleViewModel* text = byId(4);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->cleanLinksNote());
    EXPECT_FALSE(byId(1)->cleanLinksNote()) << "only text bubbles carry the note";
    text->explainCleanedLinks();
    pump();
    ASSERT_EQ(dialogs.asked().size(), 1u);
    EXPECT_EQ(dialogs.asked()[0].title, QStringLiteral("Cleaned for privacy"));
    EXPECT_EQ(dialogs.asked()[0].actions, QStringList{QStringLiteral("Got it")});
    EXPECT_TRUE(dialogs.asked()[0].message.startsWith(QStringLiteral("This link had tracking parameters removed")));
}

}  // namespace
