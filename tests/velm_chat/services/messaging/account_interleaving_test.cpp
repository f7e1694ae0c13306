#include "tests/velm_chat/services/messaging/account_interleaving_fixture.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace account_interleaving {

TEST_F(AccountInterleaving, AFlowStoppedAtAnyServerCallActsOnlyForTheAccountThatStartedIt) {
    const std::vector<Flow> flows{
        {"send a text", [this] { return settled(service->sendMessage(QStringLiteral("hello"), kChat1)); }},
        {"send a text to the group", [this] { return settled(service->sendMessage(QStringLiteral("hi"), kGroup)); }},
        {"the automatic resend", [this] { return settled(retry->processFailedMessagesOnReconnect()); }},
        {"a manual resend",
         [this] {
             const chat::Message failed = stored(4);
             return settled(service->sendMessage(failed.content.value_or(QString()), kChat1,
                                                   chat::MessageRetryService::resendOptionsOf(failed)));
         }},
        {"send a document",
         [this] {
             QFile file(dirs.file(QStringLiteral("slice.txt")));
             if (file.open(QIODevice::WriteOnly)) file.write("the log lines of a slice\n");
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
             return chat::EncryptionService::runGroupEncryptionCatchupSweep(kOwnerA, QStringLiteral("wrap_catchup"));
         },
         Stop::keyCall},
    };
    runEachStoppedAtEverySuspension(flows);
}

}  // namespace account_interleaving
}  // namespace velm::test
