// Three accounts through the local backend, each with the program's messaging stack on a
// thread of its own. A makes a group with B and C on the new-group screen (the first key
// wrapped for all three), B and C join, A renames it and sets its picture on the edit
// screen, removes C and invites C back from the add-to-group sheet; B's and C's devices
// show each change as a line of the group.
#include "core/provider_scope.h"
#include "tests/backend/chat/messaging_device.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_run.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/group_membership.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_rodavuz/screens/group_edit/add_contact_to_group_sheet.h"
#include "velm_rodavuz/screens/group_edit/group_edit_view_model.h"
#include "velm_rodavuz/screens/new_group/new_group_view_model.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <atomic>

using namespace velm;
using test::BackendUser;
using test::kLiveMs;
using test::runTask;
using test::waitUntil;

namespace {

using GroupDevice = test::MessagingDevice;

// The last line of the group this device shows in its chat list.
QString groupPreview(const QString& group) {
    // An unknown group and a chat without a last line both give an empty string, so the waits can
    // compare texts directly while the group is still on its way.
    const auto chat = chat::DatabaseService::instance().getChatById(group);
    return chat ? chat->lastMessageText.value_or(QString()) : QString();
}

// The group's notices on this device, oldest first, by kind.
QStringList groupNoticeKinds(const QString& group) {
    QStringList kinds;
    // Row ids follow the order in which this device stored the notices, which is the order the
    // checks on the last notice rely on.
    for (const auto& m : chat::ChatSession::requireDb().selectRows<chat::Message>(
             QStringLiteral("SELECT * FROM messages WHERE conversation_id = ? AND type = 'system' ORDER BY rowid"),
             {group})) {
        // The kind is the "k" entry of the notice's JSON: {"k": "group_name_changed"} gives
        // "group_name_changed". Missing or unreadable content adds an empty string, so the list
        // keeps one entry per notice.
        kinds << QJsonDocument::fromJson(m.content.value_or("").toUtf8()).object().value("k").toString();
    }
    return kinds;
}

// The re-keys of membership changes use this device's own key store.
void rekeyWithDeviceKeys(GroupDevice& device) {
    // Each device thread calls this for itself. The device is captured by reference and its key
    // store passed by address, so the device has to live as long as re-keys can happen.
    chat::GroupMembership::rekeyServiceSource() = [&device]() -> std::unique_ptr<chat::EncryptionService> {
        return std::make_unique<chat::EncryptionService>(
            std::make_shared<chat::SupabaseEncryptionBackend>(chat::SupabaseEncryptionBackend::throughQueryService()),
            &device.keyStore);
    };
}

// One backend client serves the three device threads as well as the direct checks against the
// server.
class GroupScreensRoad : public ::testing::Test {
protected:
    // The user's own key copies of the group's epochs, as the user reads them.
    QList<int> ownWrapEpochs(const BackendUser& user, const QString& group) {
        // The request carries the user's own token, so a wrap counts only if that user can really
        // read it.
        const auto rows = backend.send("GET",
                                       "/rest/v1/group_key_wraps?select=epoch&conversation_id=eq." + group +
                                           "&target_user_id=eq." + user.id + "&order=epoch",
                                       {}, {}, user.accessToken);
        // An answer that is no array gives an empty list, which the callers' checks then report as
        // a missing key.
        QList<int> epochs;
        for (const QJsonValue& row : rows.json.toArray()) epochs << row["epoch"].toInt();
        return epochs;
    }

    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
};

// A group's preview holds only its latest line. Each change therefore waits until the devices that
// check the previous one have seen it; otherwise the next line could replace it before it is read.
TEST_F(GroupScreensRoad, AGroupMadeRenamedPicturedAndRejoinedShowsOnEveryMembersDevice) {
    const BackendUser a = backend.signUp("GrpA");
    const BackendUser b = backend.signUp("GrpB");
    const BackendUser c = backend.signUp("GrpC");
    // Each counter is written by its own thread. A: 1 group made, 2 renamed, 3 C removed, 4 C
    // invited back. B: 1 online, 2 joined, 3 rename seen, 4 removal seen, 5 return seen. C: 1
    // online, 2 joined, 3 rename seen, 4 joined again.
    std::atomic<int> aStage{0}, bStage{0}, cStage{0};
    // A plain string is enough: A writes it once before storing stage 1, and B and C read it only
    // after loading that stage, which makes the write visible to them.
    QString group;  // set by A before stage 1
    const QString newName = QStringLiteral("Chess & Go");

    // What the contacts screen's "Accept" of an invitation does.
    auto join = [](GroupDevice& device, const QString& conversation) {
        chat::FriendshipService friendships;
        // Accepting comes first, since the notice below is sent by a member of the group.
        runTask(friendships.acceptGroupInvite(conversation));
        // C joins twice in this test. A join time remembered from the first membership must not be
        // used for the second.
        device.service->invalidateOwnJoinedAtCache(conversation);
        EXPECT_TRUE(runTask(device.service->sendGroupMemberJoinedNotice(conversation)));
    };

    auto deviceB = [&] {
        GroupDevice device(backend, b, "GrpB");
        device.goOnline();
        rekeyWithDeviceKeys(device);
        // A creates the group only when B and C have both reached this stage.
        bStage = 1;
        ASSERT_TRUE(waitUntil([&] { return aStage >= 1; }, kLiveMs));
        join(device, group);
        // The key was wrapped while the group was being made, before B accepted, so it has to be
        // readable right after joining.
        EXPECT_TRUE(ownWrapEpochs(b, group).contains(1)) << "the first key is wrapped for B";
        bStage = 2;
        ASSERT_TRUE(waitUntil([&] { return aStage >= 2; }, kLiveMs));
        // The whole line is compared, with A's username in front and the new name in quotes: ...
        // renamed the group to 'Chess & Go'.
        EXPECT_TRUE(waitUntil([&] { return groupPreview(group) == a.username + " renamed the group to '" + newName + "'"; },
                              kLiveMs))
            << groupPreview(group).toStdString();
        bStage = 3;
        ASSERT_TRUE(waitUntil([&] { return aStage >= 3; }, kLiveMs));
        EXPECT_TRUE(waitUntil([&] { return groupPreview(group) == a.username + " removed " + c.username; }, kLiveMs))
            << groupPreview(group).toStdString();
        // Tells A to go on with the invitation. Sent earlier, it could let C's return replace the
        // removal line before B had read it.
        bStage = 4;
        // Waits on C and not on A, because the next line is written by C's second join and not by
        // the invitation.
        ASSERT_TRUE(waitUntil([&] { return cStage >= 4; }, kLiveMs));
        EXPECT_TRUE(waitUntil([&] { return groupPreview(group) == c.username + " joined the group"; }, kLiveMs))
            << groupPreview(group).toStdString();
        // The last notice must be the join, while the rename has to remain somewhere before it.
        // The preview alone could not show that.
        EXPECT_TRUE(groupNoticeKinds(group).endsWith("group_member_joined")) << groupNoticeKinds(group).join(",").toStdString();
        EXPECT_TRUE(groupNoticeKinds(group).contains("group_name_changed"));
        bStage = 5;
    };

    auto deviceC = [&] {
        GroupDevice device(backend, c, "GrpC");
        device.goOnline();
        rekeyWithDeviceKeys(device);
        cStage = 1;
        ASSERT_TRUE(waitUntil([&] { return aStage >= 1; }, kLiveMs));
        join(device, group);
        // Checked separately for C, as each member needs a wrapped copy of their own.
        EXPECT_TRUE(ownWrapEpochs(c, group).contains(1)) << "the first key is wrapped for C";
        cStage = 2;
        ASSERT_TRUE(waitUntil([&] { return aStage >= 2; }, kLiveMs));
        EXPECT_TRUE(waitUntil([&] { return groupPreview(group) == a.username + " renamed the group to '" + newName + "'"; },
                              kLiveMs))
            << groupPreview(group).toStdString();
        // C makes no check of its own removal; its next wait is for stage 4, when the new
        // invitation exists.
        cStage = 3;
        // Removed, then invited back: C joins again and the others read C's line.
        ASSERT_TRUE(waitUntil([&] { return aStage >= 4; }, kLiveMs));
        // The same steps as the first time, now for an account that has left the group once.
        join(device, group);
        cStage = 4;
        // Keeps C's device running until B has read the line that C sent.
        ASSERT_TRUE(waitUntil([&] { return bStage >= 5; }, kLiveMs));
    };

    auto deviceA = [&] {
        GroupDevice device(backend, a, "GrpA");
        device.goOnline();
        rekeyWithDeviceKeys(device);
        // Both sets of live actions and the sheet's are made from this scope, so it is declared
        // before them.
        core::ProviderScope scope;
        app::Navigator navigator;
        app::SnackBarHost snacks;
        // Two routes are pushed so that the new-group screen has a page beneath it, as when it is
        // opened by hand.
        navigator.push("home");
        navigator.push("NewGroupScreen");
        ASSERT_TRUE(waitUntil([&] { return bStage >= 1 && cStage >= 1; }, kLiveMs));

        // The new-group screen: the name, B and C found by username, "Create".
        app::NewGroupActions actions = app::NewGroupActions::live(scope);
        // The live action is replaced so that the first key is made with this device's key store.
        // Parameters are taken by value because a coroutine keeps its own copies; references could
        // dangle once it is suspended.
        actions.setUpKeys = [&device](QString chatId, QString me, QStringList ids) -> QCoro::Task<> {
            // Held in a local of the coroutine, so the key service stays alive until the awaited
            // work is done.
            const auto keys = device.keys();
            auto bootstrapping = keys->bootstrapGroupEpochOneIfAbsent(chatId, me, ids);
            co_await std::move(bootstrapping);
        };
        actions.sendAddedNotice = [&device](QStringList ids, QString chatId) -> QCoro::Task<bool> {
            // The notice goes through this device's message service, and its result is passed on
            // for the screen to judge.
            const bool sent = co_await device.service->sendGroupMemberAddedNotice(ids, chatId);
            co_return sent;
        };
        // Both replacements are in place before the view model is built from the actions.
        app::NewGroupViewModel newGroup(actions, navigator, snacks);
        newGroup.setGroupName("Chess club");
        for (const BackendUser* member : {&b, &c}) {
            // Searching in capitals shows that a username is found whatever its case.
            newGroup.setQuery(member->username.toUpper());
            ASSERT_TRUE(waitUntil(
                [&] {
                    // On the second round the first member's row may still be listed. The wait
                    // therefore asks for a finished search, exactly one row and the right id,
                    // which also makes row 0 the correct one to toggle.
                    const QVariantList rows = newGroup.rows();
                    return !newGroup.searching() && rows.size() == 1 && rows[0].toMap()["id"] == member->id;
                },
                kLiveMs));
            newGroup.toggle(0);
        }
        newGroup.create();
        // create() does not wait for the result. Arriving at the chat is the sign of success, and
        // on failure the snack bar's text gives the reason.
        ASSERT_TRUE(waitUntil([&] { return navigator.currentName() == "chat"; }, kLiveMs)) << snacks.text().toStdString();
        // The new group's id is taken from the route just opened. A missing argument would give an
        // empty string, which the next line rejects.
        group = navigator.routes().back().arguments.value("chatId").toString();
        ASSERT_FALSE(group.isEmpty());
        EXPECT_EQ(navigator.routes().back().arguments.value("displayName"), "Chess club");
        // Exactly one epoch: the new group has its first key and nothing has replaced it yet.
        EXPECT_EQ(ownWrapEpochs(a, group), QList<int>{1});
        // Two people were added but one notice is expected, naming both in the order they were
        // picked.
        EXPECT_EQ(groupNoticeKinds(group), QStringList{"group_member_added"});
        EXPECT_EQ(groupPreview(group), "You added " + b.username + " and " + c.username);
        // Stored after the group's id is set, which lets B and C read it.
        aStage = 1;

        // The edit screen: a new picture and a new name.
        ASSERT_TRUE(waitUntil([&] { return bStage >= 2 && cStage >= 2; }, kLiveMs));
        // B and C joined from their own devices, so A's local list of participants is brought up
        // to date before the group is edited.
        runTask(chat::DatabaseService::instance().syncGroupParticipantIdsFromSupabase(group));
        const QString picture = QDir(dirs.path()).filePath("club.png");
        QImage image(64, 64, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        ASSERT_TRUE(image.save(picture));
        app::GroupEditActions editing = app::GroupEditActions::live(scope);
        // As on the new-group screen, the notice is sent through this device's own message
        // service.
        editing.sendNameChangedNotice = [&device](QString conv, QString name) -> QCoro::Task<bool> {
            const bool sent = co_await device.service->sendGroupNameChangedNotice(conv, name);
            co_return sent;
        };
        // Two levels tell three cases apart: outer empty, the screen is still open; outer set and
        // inner empty, it closed without a result; both set, it closed with the saved group. The
        // two ASSERTs after save() test the levels in turn.
        std::optional<std::optional<app::GroupEditResult>> closed;
        app::GroupEditViewModel edit(editing, snacks, group, "Chess club", std::nullopt,
                                     [&closed](std::optional<app::GroupEditResult> r) { closed = r; });
        edit.setPickedImage(picture);
        // Saved without the blanks: the result, the server and the local chat are all compared
        // with "Chess & Go".
        edit.setName("  " + newName + " ");
        ASSERT_TRUE(edit.canSave());
        edit.save();
        ASSERT_TRUE(waitUntil([&] { return closed.has_value(); }, kLiveMs)) << snacks.text().toStdString();
        ASSERT_TRUE(closed->has_value()) << snacks.text().toStdString();
        EXPECT_EQ((*closed)->name, newName);
        ASSERT_TRUE((*closed)->avatarUrl.has_value());
        EXPECT_TRUE((*closed)->avatarUrl->contains("/avatars/groups/" + group + "/avatar_"));
        // The result of the screen is not taken on its word: name and picture address are read
        // back from the server and then from A's local chat, and all three must agree.
        const auto server = backend.send("GET", "/rest/v1/conversations?select=name,avatar_url&id=eq." + group, {}, {},
                                         a.accessToken);
        EXPECT_EQ(server.json[0]["name"].toString(), newName);
        EXPECT_EQ(server.json[0]["avatar_url"].toString(), *(*closed)->avatarUrl);
        const auto local = chat::DatabaseService::instance().getChatById(group);
        ASSERT_TRUE(local.has_value());
        EXPECT_EQ(local->name, newName);
        EXPECT_EQ(local->avatarUrl, (*closed)->avatarUrl);
        aStage = 2;

        // C removed (the group info screen's action), then invited back from the sheet.
        ASSERT_TRUE(waitUntil([&] { return bStage >= 3 && cStage >= 3; }, kLiveMs));
        // No info screen is involved here, so removal and notice are two separate calls, with the
        // membership ended first.
        runTask(chat::DatabaseService::instance().removeMemberFromGroup(group, c.id));
        EXPECT_TRUE(runTask(device.service->sendGroupMemberRemovedNotice(group, c.id)));
        aStage = 3;
        // Only B is awaited. C moves on at A's stage 4, so waiting for C here would hold up both
        // until the time ran out.
        ASSERT_TRUE(waitUntil([&] { return bStage >= 4; }, kLiveMs));
        // Built only after the removal, as the sheet offers groups that C could be invited to.
        app::AddContactToGroupSheet sheet(app::AddContactToGroupActions::live(scope), snacks, c.id, c.username,
                                          [] {});
        // The groups are there as soon as the sheet is built, so no wait is needed.
        ASSERT_TRUE(sheet.groups().has_value());
        ASSERT_EQ(sheet.groups()->size(), 1u) << "the group C left is offered";
        EXPECT_EQ(sheet.groups()->front().name, newName);
        sheet.invite(group);
        // Ends on success or once no invitation is running, so a refused invitation is reported by
        // the text check below and not by a timeout.
        ASSERT_TRUE(waitUntil([&] { return sheet.invitingId().isEmpty() || snacks.text().startsWith("Invited"); }, kLiveMs));
        EXPECT_EQ(snacks.text(), "Invited " + c.username + " to " + newName);
        aStage = 4;
        ASSERT_TRUE(waitUntil([&] { return bStage >= 5; }, kLiveMs));
        // A reads the same wording as B, because the line is about C and not about the reader.
        EXPECT_TRUE(waitUntil([&] { return groupPreview(group) == c.username + " joined the group"; }, kLiveMs))
            << groupPreview(group).toStdString();
        // C had epoch 1 from the start, so [1] would mean no key since coming back, while [1, 2]
        // passes. The check is "at least two" because the number of re-keys is not fixed here.
        const QList<int> epochsOfC = ownWrapEpochs(c, group);
        EXPECT_GE(epochsOfC.size(), 2) << "C holds a key again after the re-key";
    };

    // The order in this list does not matter, as the stage counters alone decide who goes first.
    test::runOnThreads({deviceB, deviceC, deviceA});
}

}  // namespace
