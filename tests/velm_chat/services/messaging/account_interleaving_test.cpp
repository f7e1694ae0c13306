/*
 * Checks that work begun for account A keeps off account B when the two change places halfway. Two
 * tests list flows, from sends and group changes to clears, repairs and call records, and hand
 * them to the fixture's runner, which starts a flow anew for each place it can be held. The
 * derived fixture supplies what the repair and the call record need. The last two tests take the
 * steps by hand, as one needs rows of its own around the switch and the other a start without a
 * signed-in account.
 */
#include "tests/velm_chat/services/messaging/account_interleaving_fixture.h"

#include "supabase/storage_client.h"
#include "tests/support/scripted_server.h"
#include "velm_chat/providers/account_call_backend.h"
#include "velm_chat/services/call/call_backend.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/messaging/own_message_repair.h"
#include "velm_chat/services/messaging/pending_message_queue.h"
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_chat/services/transfer/transfer_facility.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace account_interleaving {

namespace {

// Both arguments are ignored, since the other side of A's seeded direct chat is B. It answers
// without a server call or a worker hop, so it adds no stop to the flow's count.
QCoro::Task<std::optional<QString>> theOtherOfTheChat(QString, QString) { co_return kOwnerB; }

// The stored object's replacement as far as this device's server sees it: the old object is
// removed through the client (the new one streams to storage over a connection of its own).
QCoro::Task<> removeStoredObject(QString storagePath, QString) {
    QStringList paths{storagePath};  // named: the GCC 12 workaround (core/async.h)
    // A local of the coroutine, so the storage client lives until the awaited removal is over,
    // also while its request is held across the switch.
    const supabase::StorageClient storage = supabase::SupabaseClient::instance().storage();
    // The removal goes through the shared client, so it is one of the requests the runner can
    // hold. Sent late with B's token, it would be listed among the writes made as B.
    co_await storage.remove(QStringLiteral("media_files"), paths);
}

}  // namespace

// The flows of the repair, the friendships and the call records, over A's own services.
class AccountServicesInterleaving : public AccountInterleaving {
protected:
    // The repair of A's picture that B reported undecryptable: in their direct chat, or in
    // their group (B's copy of the message keeps its row and its file either way).
    QCoro::Task<> rewrapPicture(bool inGroup) {
        // Message 5 is the picture that seedMedia stores with A as its sender. Each round seeds
        // the table anew in kChat1, so the failed status and, for the group, the other
        // conversation have to be set again here, while A's database is still the installed one.
        db().execute("UPDATE messages SET status = 'decryption_failed', conversation_id = ? WHERE id = ?",
                     {inGroup ? kGroup : kChat1, testId('m', 5)});
        chat::OwnMessageRepair::Deps d;
        // Reads the fixture's user at each call and not once at the start, so after the switch the
        // repair is told that B is signed in.
        d.signedIn = [this] { return user; };
        // Asks accountA whoever is signed in: the repair goes on with A's encryption after the
        // switch, and only its own checks keep it off B's data.
        d.encryption = [this] { return std::shared_ptr<chat::EncryptionService>(accountA->freshService()); };
        d.isGroup = [this](QString id) { return service->isGroupConversation(std::move(id)); };
        d.recipientOf = theOtherOfTheChat;
        d.prepareMedia = [this](QString conversationId, QString userId, std::optional<QString> peerId, QString source,
                                QString messageId, std::optional<QString> preview, QString work,
                                std::optional<QString> caption) {
            return service->prepareOutgoingMediaFile(std::move(conversationId), std::move(userId), std::move(peerId),
                                                     std::move(source), std::move(messageId), std::move(preview),
                                                     std::move(work), std::move(caption));
        };
        d.replaceObject = removeStoredObject;
        repair = std::make_unique<chat::OwnMessageRepair>(d);
        // This function is no coroutine: all of the set-up above has run by the time the task is
        // returned. settled drops the repair's result, so that the task fits Flow::start.
        return settled(repair->reencryptMediaMessageInPlaceAfterDecryptFailure(testId('m', 5)));
    }
    // The call of A's the engine followed to its end, recorded through the account's backend.
    QCoro::Task<> recordTheCall() {
        chat::Call call;
        call.id = kCall;
        call.conversationId = kChat1;
        call.peerId = kOwnerB;
        call.direction = chat::CallDirection::outgoing;
        const QDateTime connected = QDateTime::fromString("2026-12-01T00:00:00Z", Qt::ISODate);
        call.connectedAt = connected;
        // 65 seconds after 00:00:00 is 00:01:05, the same end that the scripted server gives for
        // this call, so the engine's record and the backfilled one describe the same call.
        call.endedAt = connected.addSecs(65);
        const chat::CallBackend backend = chat::accountCallBackend(supabase::SupabaseClient::instance());
        // Bound at the flow's start, while A is still signed in; the record itself may be held and
        // go on after B has come.
        const chat::CallBackend::RecordCall record = backend.bindRecords();
        return record(call, QStringLiteral("ended"));
    }

    // A member, because the repair's task is still suspended when rewrapPicture has returned; a
    // local would be destroyed under it. The next round replaces it after the earlier round's task
    // has left its scope.
    std::unique_ptr<chat::OwnMessageRepair> repair;
    chat::FriendshipService friendships;
};

TEST_F(AccountServicesInterleaving, ARepairAFriendRequestOrACallRecordStoppedAtAnyServerCallActsOnlyForItsAccount) {
    // No entry names a stop, so each is held at its server requests and then, in a second series,
    // at its worker hops.
    const std::vector<Flow> flows{
        {"rewrap a picture of the chat", [this] { return rewrapPicture(false); }},
        {"rewrap a picture of the group", [this] { return rewrapPicture(true); }},
        {"a friend request with a note",
         [this] {
             // The scripted answer names kChat1, a chat B holds too, and kIntroMessage, which
             // neither seed inserts. A note stored after the switch would therefore show up as an
             // extra row among B's.
             return settled(friendships.sendRequest(kNewcomer, chat::IntroNote{"c2VhbGVk", "aXY=", {}, "Hallo"}));
         }},
        {"a call's record at its end", [this] { return recordTheCall(); }},
        {"the call records' backfill",
         [] { return settled(chat::accountCallBackend(supabase::SupabaseClient::instance()).backfillRecords()); }},
    };
    runEachStoppedAtEverySuspension(flows);
}

TEST_F(AccountInterleaving, AFlowStoppedAtAnyServerCallActsOnlyForTheAccountThatStartedIt) {
    // A flow's lambda runs again in every round, right after startAsA, so it has to prepare its
    // own files and extra rows. A flow with three requests is held at k = 1, 2 and 3; at k = 4 it
    // ends with nothing held, which closes the series and records 3. The clears name fileRemoval
    // because they make no server call to count.
    const std::vector<Flow> flows{
        {"send a text", [this] { return settled(service->sendMessage(QStringLiteral("hello"), kChat1)); }},
        {"send a text to the group", [this] { return settled(service->sendMessage(QStringLiteral("hi"), kGroup)); }},
        {"the automatic resend", [this] { return settled(retry->processFailedMessagesOnReconnect()); }},
        {"the automatic resend at its pauses", [this] { return settled(retry->processFailedMessagesOnReconnect()); },
         Stop::timer},
        {"a manual resend",
         [this] {
             // Message 4 is seeded for A alone, and stored() dereferences the lookup without a
             // check, so it must be read here, before the switch.
             const chat::Message failed = stored(4);
             return settled(service->sendMessage(failed.content.value_or(QString()), kChat1,
                                                   chat::MessageRetryService::resendOptionsOf(failed)));
         }},
        {"send a document",
         [this] {
             QFile file(dirs.file(QStringLiteral("slice.txt")));
             if (file.open(QIODevice::WriteOnly)) file.write("the log lines of a slice\n");
             // Closing flushes QFile's buffer, so the service finds all 25 bytes when it opens the
             // path itself.
             file.close();
             chat::MessageService::MediaMessageOptions options;
             options.fileSize = file.size();
             return settled(service->sendDocumentMessage(QStringLiteral("logs"), kChat1, QStringLiteral("slice.txt"),
                                                         file.fileName(), QStringLiteral("text/plain"), options));
         }},
        {"react", [this] { return settled(service->sendReaction(kChat1, QStringLiteral("👍"), testId('m', 1), kOwnerB)); }},
        {"edit", [this] { return settled(service->editTextMessage(testId('m', 2), QStringLiteral("changed"))); }},
        {"delete for everyone", [this] { return settled(service->deleteMessageForEveryone(testId('m', 2))); }},
        {"forward a batch", [this] { return settled(service->forwardMessage(stored(3), {kChat1, kGroup})); }},
        {"the group join notice", [this] { return settled(service->sendGroupMemberJoinedNotice(kGroup)); }},
        {"the group name notice",
         [this] { return settled(service->sendGroupNameChangedNotice(kGroup, QStringLiteral("Neu"))); }},
        {"remove a member with its notice",
         [this] { return settled(service->removeGroupMemberWithNotice(kGroup, kNewcomer)); }},
        {"leave the group with its notice", [this] { return settled(service->leaveGroupWithNotice(kGroup)); }},
        {"rename the group",
         [] { return settled(chat::DatabaseService::instance().renameGroupConversation(kGroup, "Neu")); }},
        {"cancel an invitation",
         [] { return settled(chat::DatabaseService::instance().cancelGroupInvite(kGroup, kNewcomer)); }},
        {"add members",
         [] { return settled(chat::DatabaseService::instance().addMembersToGroupConversation(kGroup, {kNewcomer})); }},
        {"refresh the group members",
         [] { return settled(chat::DatabaseService::instance().syncGroupParticipantIdsFromSupabase(kGroup)); }},
        {"refresh the groups' names",
         [] { return settled(chat::DatabaseService::instance().refreshGroupChatsMetadataFromServer()); }},
        {"send a picture",
         [this] {
             chat::MessageService::MediaMessageOptions options;
             // Matches the 4096 bytes that fileWith writes below. They are all the letter p and
             // form no real picture.
             options.fileSizeBytes = 4096;
             return settled(service->sendImageMessage(std::nullopt, kChat1,
                                                      fileWith("photo.jpg", QByteArray(4096, 'p')), options));
         }},
        {"send a video",
         [this] {
             const QString clip = dirs.file(QStringLiteral("clip.mp4"));
             writeClip(clip);
             chat::MessageService::MediaMessageOptions options;
             options.durationMs = 1000;
             options.fileSizeBytes = QFileInfo(clip).size();
             options.videoDimensions = QJsonObject{{"width", 64}, {"height", 48}};
             // The video goes to the group and the picture above to the direct chat, so that media
             // sends are stopped with both kinds of recipients.
             return settled(service->sendVideoMessage(QStringLiteral("clip"), kGroup, clip, options));
         }},
        {"block", [this] { return settled(blocks.blockUser(kOwnerB, chat::BlockScope::all)); }},
        {"block messages only",
         [this] { return settled(blocks.blockUser(kOwnerB, chat::BlockScope::messagesOnly)); }},
        {"block calls only",
         [this] { return settled(blocks.blockUser(kOwnerB, chat::BlockScope::callsOnly)); }},
        {"clear a chat", [this] { return settled(management.clearChat(kChat1)); }, Stop::fileRemoval},
        {"delete a chat", [this] { return settled(management.deleteChat(kChat1)); }, Stop::fileRemoval},
        {"clear the blocked person's messages",
         [this] { return settled(management.clearMessagesBySender(kChat1, kOwnerB)); }, Stop::fileRemoval},
        {"delete messages for me",
         [this] { return settled(management.deleteMessageIds(kChat1, {testId('m', 5), testId('m', 6)})); },
         Stop::fileRemoval},
        {"the retention sweep",
         [this] {
             // Written as upserts because the flow starts once per round, while seed empties only
             // messages, chats and users: rules of an earlier round may still be there.
             db().upsertGlobalRetentionRule(QStringLiteral("clear"), 1, std::nullopt, std::nullopt);
             db().upsertChatRetentionRule(kGroup, QStringLiteral("delete"), 1);
             return retention.sweepDue();
         },
         Stop::fileRemoval},
        {"the group key catch-up",
         [this] {
             // B made the group's latest key without a wrap for A (past any epoch an earlier
             // flow left in A's key ring).
             keys->epochCreators[{kGroup, 50}] = kOwnerB;
             // The sweep is started with A's id, but the fixture's hooks answer from the present:
             // after the switch signedInUserId gives B, while makeService still hands out A's
             // service.
             return chat::EncryptionService::runGroupEncryptionCatchupSweep(kOwnerA, QStringLiteral("wrap_catchup"));
         },
         Stop::keyCall},
        {"the start-up upload pass",
         [this] {
             // A picture whose upload ended while A was away, handed over first.
             auto m = ChatDbFixture::message(8, kChat1, kOwnerA);
             m.type = QStringLiteral("image");
             m.status = QStringLiteral("sending");
             m.uploadStatus = QStringLiteral("uploading");
             db().insert(m);
             chat::TaskStatusUpdate ended;
             ended.task = chat::TransferTask{testId('m', 8), QStringLiteral("{\"_owner\":\"") + kOwnerA + "\"}"};
             ended.status = chat::TaskStatus::complete;
             // Handed in before the pass starts, so that the pass finds an ended upload to deal
             // with. The row above must exist by then, and B's seed has no message 8.
             chat::BackgroundUploadManager::holdForOwner(chat::AccountId(kOwnerA), ended);
             return chat::BackgroundUploadManager::instance().restoreInProgressUploads(chat::AccountId(kOwnerA));
         }},
    };
    runEachStoppedAtEverySuspension(flows);
}

// The start-up upload pass first hands over an upload that ended while A was away; B signs
// in meanwhile. A's picture still on its way is no orphan of B's rows: its task goes on.
TEST_F(AccountInterleaving, TheStartUpUploadPassLeavesTheFirstAccountsLiveUploadsAfterASwitch) {
    ScriptedServer storage;  // never answers: A's upload stays on its way
    startAsA();
    const QString owner = QStringLiteral("{\"_owner\":\"") + kOwnerA + QStringLiteral("\"}");
    // The two rows look alike but stand for different cases: message 7, in the group, gets a live
    // task below, while message 8, in the direct chat, gets only the news that its upload ended.
    for (int n : {7, 8}) {
        auto m = ChatDbFixture::message(n, n == 7 ? kGroup : kChat1, kOwnerA);
        m.type = QStringLiteral("image");
        m.status = QStringLiteral("sending");
        m.uploadStatus = QStringLiteral("uploading");
        // The message's id doubles as the task's id, which is how the row and the task enqueued
        // below belong together.
        m.uploadTaskId = testId('m', n);
        db().insert(m);
    }
    chat::UploadTask live;
    live.taskId = testId('m', 7);
    live.url = QUrl(storage.url().toString() + QStringLiteral("/storage/v1/object/media_files/m7.enc"));
    live.headers = []() -> QCoro::Task<chat::TaskHeaders> { co_return chat::TaskHeaders{}; };
    // fileWith writes the file as a side effect; the task takes its folder and its name apart.
    live.baseDirectory = QFileInfo(fileWith(QStringLiteral("m7.enc"), "cipher")).absolutePath();
    live.filename = QStringLiteral("m7.enc");
    live.metaData = owner;
    ScriptedServer::Reply never;
    never.hold = true;
    // Scripted before the task is enqueued, so the upload's POST finds its entry however soon it
    // arrives.
    storage.expect("POST", "/storage/v1/object/media_files/m7.enc", never);
    ASSERT_TRUE(chat::TransferFacility::instance().enqueue(live));
    chat::TaskStatusUpdate ended;
    ended.task = chat::TransferTask{testId('m', 8), owner};
    ended.status = chat::TaskStatus::complete;
    chat::BackgroundUploadManager::holdForOwner(chat::AccountId(kOwnerA), ended);

    // Counts from the requests already made, the sign-in's included: with three behind it, the
    // fourth is held. It has to be set before the pass starts, or the first call could slip by.
    holdAt(Stop::request, 1);
    PendingTask<void> pass(chat::BackgroundUploadManager::instance().restoreInProgressUploads(chat::AccountId(kOwnerA)));
    // Also ends when the pass is done, so a pass that makes no call fails at the next assertion
    // instead of using up all the steps.
    ASSERT_TRUE(runUntil([&] { return pass.done() || holding(Stop::request); }));
    // Must come before switchToB, which resets transport->holdAt: takeHeld uses that number to
    // find the held request and answer it.
    const std::optional<std::function<void()>> release = takeHeld(Stop::request);
    ASSERT_TRUE(release) << "the hand-over makes its server call";
    switchToB();
    // Inserted after the switch, because seed empties the messages table. The row says uploading
    // but has no task, so a pass that took B's rows for A's would be tempted to settle it.
    auto ofB = ChatDbFixture::message(9, kChat1, kOwnerB);
    ofB.type = QStringLiteral("image");
    ofB.uploadStatus = QStringLiteral("uploading");
    db().insert(ofB);
    (*release)();
    ASSERT_TRUE(runUntil([&] { return pass.done(); }));

    // B's database has no message 7. A pass that compared the running tasks with the rows now
    // installed would find no owner for A's task and cancel it.
    const auto tasks = chat::TransferFacility::instance().allUploadTasks(QStringLiteral("default"));
    EXPECT_TRUE(std::any_of(tasks.begin(), tasks.end(), [&](const auto& t) { return t.taskId == testId('m', 7); }))
        << "A's live upload was cancelled";
    EXPECT_EQ(stored(9).uploadStatus, QStringLiteral("uploading"));
    // The server never answers and the facility is shared by the whole process, so without this
    // the task would outlast the test and its server.
    chat::TransferFacility::instance().cancelTaskWithId(testId('m', 7));
}

// A text written while A's sign-in was being restored, before A's session was installed:
// once A is back the text is kept for A (not dropped), and A's own start-up recovery makes
// it a row of A's that A sends again.
TEST_F(AccountInterleaving, ASendBegunBeforeItsAccountsSessionCameBackIsKeptForThatAccount) {
    startAsA();
    // Only user is cleared here, storedUser is left at A: nobody is signed in yet, as during a
    // restore.
    user.reset();
    signOut();
    chat::MessageService::SendOptions options;
    // A fixed id lets the test look for the very same message once the recovery has made a row of
    // it.
    options.providedMessageId = testId('m', 40);
    PendingTask<bool> sending(service->sendMessage(QStringLiteral("while restoring"), kChat1, options));
    ASSERT_FALSE(sending.done()) << "waiting for the sign-in";
    // The session is installed before user names A again, so there is no moment at which A is
    // signed in without a chat database.
    run(chat::ChatSession::install(chat::AccountId(kOwnerA), chat::SessionOwner::host));
    user = kOwnerA;
    ASSERT_TRUE(runUntil([&] { return sending.done(); }));
    // False here means kept for later and not lost: the text must be in the queue under A's id,
    // although nobody was signed in when the send began.
    EXPECT_FALSE(sending.value()) << "not sent yet";
    const QList<QJsonObject> queued = chat::pending_message_queue::read();
    ASSERT_EQ(queued.size(), 1);
    EXPECT_EQ(queued[0].value("ownerId").toString(), kOwnerA);
    EXPECT_EQ(queued[0].value("content").toString(), QStringLiteral("while restoring"));

    initialize();
    const auto row = chat::DatabaseService::instance().getMessageById(testId('m', 40));
    ASSERT_TRUE(row) << "A's recovery keeps the text in A's database";
    EXPECT_EQ(row->senderId, kOwnerA);
    EXPECT_EQ(row->content, QStringLiteral("while restoring"));
    // The entry has to leave the queue once it is a row; left there, the next start-up would find
    // the same text again.
    EXPECT_TRUE(chat::pending_message_queue::read().isEmpty());
}

}  // namespace account_interleaving
}  // namespace velm::test
