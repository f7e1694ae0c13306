// Three accounts through the local backend, each with the program's messaging stack and the
// group details screen on a thread of its own: A makes B an admin and removes C; B's and
// C's screens follow both changes live, B reads the removal as a notice, and C no longer
// receives what the group says next.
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
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_rodavuz/screens/group_info/group_info_backend.h"
#include "velm_rodavuz/screens/group_info/group_info_screen.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>

using namespace velm;
using test::BackendUser;
using test::kLiveMs;
using test::runTask;
using test::waitUntil;

// Named, so its helpers do not meet another test's in a unity batch.
namespace group_info_live_test {

// Ids are made by the test and not by the sender, so the other threads know which message to wait
// for before it exists.
QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// One device's group details screen, answering "Remove" to its removal dialog.
struct ScreenOnDevice {
    explicit ScreenOnDevice(test::MessagingDevice& device, const QString& group) {
        // Each dialog this device opens gets the same answer, so a removal goes on without anyone
        // pressing a button.
        dialogs.setScript([](const DialogRequest&) { return std::optional<QString>(QStringLiteral("Remove")); });
        // The pointer is copied and the backend's callback holds that copy, so the callback does
        // not depend on the device object itself.
        std::shared_ptr<chat::MessageService> service = device.service;
        // The callbacks capture this object's address. It must therefore stay where it was built
        // and not be copied or moved while the screen lives.
        GroupInfoScreenHost host{[this]() -> app::Navigator& { return navigator; },
                                 [this]() -> app::SnackBarHost& { return snacks; },
                                 [this]() -> app::DialogService& { return dialogs; },
                                 {},
                                 {}};
        screen = std::make_unique<app::GroupInfoScreen>(app::chatGroupInfoBackend([service] { return service; }),
                                                        std::move(host), group, QStringLiteral("Club"));
        screen->start();
    }
    using GroupInfoScreenHost = app::GroupInfoScreen::Host;
    using DialogRequest = app::DialogRequest;
    // A user may be missing from the rows, so callers test the pointer before reading it. They
    // also look it up anew at each poll, because the rows change while the screen follows the
    // group.
    const app::MemberRow* row(const QString& userId) const {
        return app::member_rows::find(screen->allRows(), userId);
    }
    // Both lists are sorted, so order does not matter but the exact members do. Rows B, A match
    // the wanted A, B; rows A, B, C do not, and neither do A, A, B.
    bool shows(const QStringList& ids) const {
        QStringList shown;
        for (const app::MemberRow& r : screen->allRows()) shown << r.userId;
        shown.sort();
        QStringList wanted = ids;
        wanted.sort();
        return shown == wanted;
    }

    // Order matters here: the dialogs are built from the navigator, so it comes first. The screen
    // comes last and is therefore destroyed first, while everything its host callbacks return
    // still exists.
    app::Navigator navigator;
    app::DialogService dialogs{navigator};
    app::SnackBarHost snacks;
    std::unique_ptr<app::GroupInfoScreen> screen;
};

// No device is passed in, so this has to be called on the thread of the device that is meant.
bool hasMessage(const QString& id) { return chat::DatabaseService::instance().getMessageById(id).has_value(); }

// Returns a count so that callers can ask for exactly one: a notice stored twice gives 2 and fails
// just as a missing one does.
int systemNotices(const QString& group, const QString& kind) {
    return int(chat::ChatSession::requireDb()
                   .select(QStringLiteral("SELECT id FROM messages WHERE conversation_id = ? AND type = 'system' AND "
                                          "system_message_type = ?"),
                           {group, kind})
                   .size());
}

TEST(GroupInfoLive, AnAdminPromotesAndRemovesAndTheOthersSeeItLive) {
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    const BackendUser a = backend.signUp("GiA"), b = backend.signUp("GiB"), c = backend.signUp("GiC");
    // A's group, which B and C joined by invitation.
    const auto created = backend.send("POST", "/rest/v1/conversations", json({{"is_group", true}, {"name", "Club"}}),
                                      {{"Prefer", "return=representation"}}, a.accessToken);
    ASSERT_EQ(created.status, 201) << created.body.toStdString();
    const QString group = created.json.toArray().first()["id"].toString();
    backend.send("POST", "/rest/v1/participants", json({{"conversation_id", group}, {"user_id", a.id}, {"role", "admin"}}),
                 {}, a.accessToken);
    for (const BackendUser* m : {&b, &c}) {
        // The invitation goes out with A's token and the acceptance with the invitee's own, in
        // that order for each of the two.
        backend.send("POST", "/rest/v1/rpc/invite_to_group", json({{"p_conversation_id", group}, {"p_invitee", m->id}}), {},
                     a.accessToken);
        backend.send("POST", "/rest/v1/rpc/accept_group_invite", json({{"p_conversation_id", group}}), {}, m->accessToken);
    }
    // Both ids are fixed before the threads start, and the threads only read them.
    const QString hello = newId(), after = newId();
    // Each thread writes only its own counter and waits on the others. B and C: 1 online, 2 three
    // members shown, 3 promotion seen, 4 removal handled. A: 2 promoted, 3 removed C and sent the
    // next text, 4 finished. Waits use >= because a counter may already have moved on.
    std::atomic<int> aStage{0}, bStage{0}, cStage{0};

    // One body serves B and C. Which of them is running is told by comparing addresses, so callers
    // must pass the test's own b and c and not copies.
    auto member = [&](const BackendUser& me, const char* name, std::atomic<int>& stage) {
        test::MessagingDevice device(backend, me, QString::fromLatin1(name));
        device.goOnline();
        stage = 1;
        // Having the first message means the group has reached this device, so the screen is
        // opened only after that.
        ASSERT_TRUE(waitUntil([&] { return hasMessage(hello); }, kLiveMs)) << name << " has the group";
        ScreenOnDevice on(device, group);
        ASSERT_TRUE(waitUntil([&] { return on.shows({a.id, b.id, c.id}); }, kLiveMs)) << name;
        stage = 2;
        // A made B an admin: both screens show it without being asked to.
        ASSERT_TRUE(waitUntil([&] { return aStage >= 2; }, 3 * kLiveMs));
        EXPECT_TRUE(waitUntil([&] { return on.row(b.id) && on.row(b.id)->isAdmin(); }, kLiveMs)) << name;
        // The screen's own admin flag follows the signed-in user: true on B's device after the
        // promotion, false on C's.
        EXPECT_EQ(on.screen->isAdmin(), &me == &b) << name;
        stage = 3;
        // A removed C: the member list drops C on both screens.
        ASSERT_TRUE(waitUntil([&] { return aStage >= 3; }, 3 * kLiveMs));
        EXPECT_TRUE(waitUntil([&] { return on.shows({a.id, b.id}); }, kLiveMs)) << name;
        if (&me == &b) {
            EXPECT_TRUE(waitUntil([&] { return systemNotices(group, "group_member_removed") == 1; }, kLiveMs));
            EXPECT_TRUE(waitUntil([&] { return hasMessage(after); }, kLiveMs)) << "B reads the group on";
        } else {
            // B reaches stage 4 only after its own wait for the later message, so C starts its
            // check when that message has had time to be delivered.
            ASSERT_TRUE(waitUntil([&] { return bStage >= 4; }, 3 * kLiveMs));
            // The condition is never true, so the whole 1500 ms pass. Checking at once could
            // succeed merely because the message was still on its way.
            waitUntil([] { return false; }, 1500);  // time for a message that should not come
            EXPECT_FALSE(hasMessage(after)) << "C no longer receives the group's messages";
        }
        stage = 4;
        // Keeps this device and its screen alive until A has finished its own checks.
        ASSERT_TRUE(waitUntil([&] { return aStage >= 4; }, 3 * kLiveMs));
    };

    auto admin = [&] {
        test::MessagingDevice device(backend, a, "GiA");
        device.goOnline();
        // The removal re-keys the group with this device's keys (the source is this thread's).
        chat::GroupMembership::rekeyServiceSource() = [&device] {
            // The service gets the address of the device's key store and does not own it, so the
            // device must outlive any service made here.
            return std::make_unique<chat::EncryptionService>(
                std::make_shared<chat::SupabaseEncryptionBackend>(chat::SupabaseEncryptionBackend::throughQueryService()),
                &device.keyStore);
        };
        // The first text is held back until both other devices are online to receive it.
        ASSERT_TRUE(waitUntil([&] { return bStage >= 1 && cStage >= 1; }, kLiveMs));
        chat::MessageService::SendOptions first;
        first.providedMessageId = hello;
        ASSERT_TRUE(runTask(device.service->sendMessage(QStringLiteral("hello club"), group, first)));
        ScreenOnDevice on(device, group);
        ASSERT_TRUE(waitUntil([&] { return on.shows({a.id, b.id, c.id}) && bStage >= 2 && cStage >= 2; }, 3 * kLiveMs));

        // The task is run to its end, so A's own row must show the new role at once. Only the
        // other devices need a wait.
        runTask(on.screen->promoteToAdmin(b.id));
        EXPECT_TRUE(on.row(b.id) && on.row(b.id)->isAdmin());
        aStage = 2;
        // Removing C earlier could take C's screen out of the group before it has shown the
        // promotion.
        ASSERT_TRUE(waitUntil([&] { return bStage >= 3 && cStage >= 3; }, 3 * kLiveMs));

        runTask(on.screen->removeFromGroup(c.id));
        EXPECT_TRUE(on.shows({a.id, b.id}));
        // The membership row is expected to remain, with left_at filled in. A deleted row would
        // give an empty array and fail the size check.
        const auto left = backend.send("GET", "/rest/v1/participants?select=left_at&conversation_id=eq." + group +
                                                  "&user_id=eq." + c.id, {}, {}, a.accessToken);
        ASSERT_EQ(left.json.toArray().size(), 1) << left.body.toStdString();
        EXPECT_FALSE(left.json.toArray().first()["left_at"].isNull()) << "the server ended C's membership";
        // The notice goes out after the removal; the next text is sealed without C.
        EXPECT_TRUE(waitUntil([&] { return systemNotices(group, "group_member_removed") == 1; }, kLiveMs));
        chat::MessageService::SendOptions next;
        next.providedMessageId = after;
        EXPECT_TRUE(runTask(device.service->sendMessage(QStringLiteral("after the removal"), group, next)));
        // Set only after the text is sent, so B and C look for it when it is already out.
        aStage = 3;
        // The longest limit of the test: C first waits for B's stage 4 and then lets another 1500
        // ms pass before it reports its own.
        ASSERT_TRUE(waitUntil([&] { return bStage >= 4 && cStage >= 4; }, 4 * kLiveMs));
        aStage = 4;
    };

    // The three bodies use this function's locals by reference, so they may run only while this
    // call does.
    test::runOnThreads({admin, [&] { member(b, "GiB", bStage); }, [&] { member(c, "GiC", cStage); }});
}

}  // namespace group_info_live_test
