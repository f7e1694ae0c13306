// The two invitation sheets over scripted services. "Invite members": the places left, picks
// within them, members hidden with a note, stale answers dropped. "Add to group": the groups
// the user administers without the contact, by name, and the invitation's outcomes.
#include "core/completer.h"
#include "tests/support/fake_clock.h"
#include "velm_chat/database/tables/chats_table.h"
#include "velm_rodavuz/screens/group_edit/add_contact_to_group_sheet.h"
#include "velm_rodavuz/screens/group_edit/add_members_sheet.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velm::app {
namespace {

// A default QJsonValue is JSON null, so these people have a username and no display name.
QJsonObject invitee(const QString& id, const QString& username) {
    return {{"id", id}, {"username", username}, {"display_name", QJsonValue()}};
}

// The set holds "me" plus m1 to m(n-1), so the user counts as one of the n: membersCounting(3) is
// me, m1 and m2. It needs n of at least 1, as "me" is put in regardless.
QSet<QString> membersCounting(int n) {
    QSet<QString> ids{"me"};
    for (int i = 1; i < n; ++i) ids.insert("m" + QString::number(i));
    return ids;
}

// Every search gets its own completer, kept in pending in the order the searches started. A test
// can thus answer them late or out of order. The ids handed over by send() land in sent, one list
// for each call.
class AddMembersTest : public ::testing::Test {
protected:
    std::unique_ptr<AddMembersSheet> make(QSet<QString> members) {
        // The text is taken by value because the coroutine suspends. After the wait it touches
        // only its own locals, never the captured this, and the completer is owned by both the
        // frame and pending, so either may let go first.
        auto search = [this](QString text) -> QCoro::Task<QList<QJsonObject>> {
            searched << text;
            auto answer = std::make_shared<core::Completer<QList<QJsonObject>>>();
            pending.push_back(answer);
            QList<QJsonObject> rows = co_await answer->wait();
            co_return rows;
        };
        return std::make_unique<AddMembersSheet>(search, snacks, members, 50,
                                                 [this](QStringList ids) { sent.push_back(ids); });
    }
    // Runs one search to its end: set the query, let the debounce time pass so the search starts,
    // then answer it. pending.back() is the right completer only if that query really started a
    // search; with none started yet the vector would be empty and back() undefined.
    void find(AddMembersSheet& sheet, const QString& query, QList<QJsonObject> rows) {
        sheet.setQuery(query);
        clock.clock.advance(AddMembersSheet::kDebounceMs);
        pending.back()->complete(rows);
    }

    test::FakeClockScope clock;
    SnackBarHost snacks;
    QStringList searched;
    std::vector<std::shared_ptr<core::Completer<QList<QJsonObject>>>> pending;
    std::vector<QStringList> sent;
};

TEST_F(AddMembersTest, AFullGroupTakesNobody) {
    // 50 of 50 places are taken, so 0 are left. Searching still works and lists people, but the
    // first toggle is refused with a message.
    auto sheet = make(membersCounting(50));
    EXPECT_EQ(sheet->capacityText(), "This group is full (50 members).");
    EXPECT_TRUE(sheet->full());
    find(*sheet, "ann", {invitee("a", "ann")});
    sheet->toggle(0);
    EXPECT_EQ(snacks.text(), "Only 0 more slot(s) (group max 50).");
    EXPECT_TRUE(sheet->selectedIds().isEmpty());
    EXPECT_FALSE(sheet->canSend());
    EXPECT_EQ(sheet->sendText(), "Send 0 invites");
}

TEST_F(AddMembersTest, PicksStayWithinThePlacesLeftAndSurviveANewSearch) {
    // 50 less 48 members leaves two places.
    auto sheet = make(membersCounting(48));
    EXPECT_EQ(sheet->capacityText(), "You can add up to 2 more (max 50 total).");
    find(*sheet, "a", {invitee("a", "a"), invitee("b", "b"), invitee("c", "c")});
    sheet->toggle(0);
    EXPECT_EQ(sheet->sendText(), "Send invite");
    sheet->toggle(1);
    // The third pick goes over the two places, so it is refused and the first two stay as they
    // were.
    sheet->toggle(2);
    EXPECT_EQ(snacks.text(), "Only 2 more slot(s) (group max 50).");
    EXPECT_EQ(sheet->selectedIds(), QStringList({"a", "b"}));
    // This answer replaces the rows, and neither pick is among them. The selection is kept by id
    // and not by row, so both are still sent.
    find(*sheet, "z", {invitee("z", "z")});
    EXPECT_EQ(sheet->sendText(), "Send 2 invites") << "a pick no longer listed still counts";
    sheet->send();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], QStringList({"a", "b"}));
}

TEST_F(AddMembersTest, MembersAreHiddenWithANote) {
    struct Case {
        const char* label;
        QList<QJsonObject> rows;
        int shown;
        const char* note;
    };
    // With three members, mia and max are in the group and sam is not. The note appears only when
    // members were hidden and nobody else is left to show: one hidden member is named, several
    // share a general line. An empty answer hides nobody and so has no note.
    const Case cases[] = {
        {"one member", {invitee("m1", "mia")}, 0, "@mia is already in this group"},
        {"members only", {invitee("m1", "mia"), invitee("m2", "max")}, 0, "Everyone matching this search is already in the group"},
        {"a member and a stranger", {invitee("m1", "mia"), invitee("s", "sam")}, 1, ""},
        {"nobody", {}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto sheet = make(membersCounting(3));
        find(*sheet, "m", c.rows);
        EXPECT_EQ(sheet->rows().size(), c.shown);
        EXPECT_EQ(sheet->note(), c.note);
    }
}

TEST_F(AddMembersTest, OneSearchRunsAfterTheLastKeystrokeAndAStaleAnswerIsDropped) {
    auto sheet = make(membersCounting(2));
    sheet->setQuery("a");
    clock.clock.advance(200);
    sheet->setQuery("an");
    // The second keystroke restarts the wait. At this point 549 ms have passed since "a" but only
    // 349 since "an", so nothing has run; one more millisecond makes 350 and starts a single
    // search for "an".
    clock.clock.advance(349);
    EXPECT_TRUE(searched.isEmpty());
    clock.clock.advance(1);
    EXPECT_EQ(searched, QStringList({"an"}));
    sheet->setQuery("ann");
    clock.clock.advance(350);
    // The answers come in reverse: the newer search "ann" first, then the older "an". The late one
    // must not replace the rows, so b stays.
    pending[1]->complete({invitee("b", "ann")});
    pending[0]->complete({invitee("a", "an")});
    ASSERT_EQ(sheet->rows().size(), 1);
    EXPECT_EQ(sheet->rows()[0].toMap()["id"], "b");
    // A query of blanks counts as empty. The clock is not advanced here, so the list has to clear
    // without waiting for the debounce.
    sheet->setQuery("  ");
    EXPECT_TRUE(sheet->rows().isEmpty()) << "clearing empties the list at once";
    EXPECT_FALSE(sheet->searching());
}

// The sheet is always opened for the contact "ben" while "me" is signed in. The chat list, the
// invitation's answer and its error are fields the actions read when called, so a test may change
// them after the fixture is built.
class AddContactTest : public ::testing::Test {
protected:
    // Admins and participants are passed as the JSON text the chat row stores, which lets a test
    // put in broken text as well.
    static chat::Chat group(const QString& id, std::optional<QString> name, const QString& admins,
                            const QString& participants, bool archived = false) {
        chat::Chat c;
        c.id = id;
        c.type = "group";
        c.name = std::move(name);
        c.adminIds = admins;
        c.participantIds = participants;
        c.isArchived = archived;
        return c;
    }
    AddContactTest() {
        actions.signedInUserId = [] { return std::optional<QString>("me"); };
        actions.allChats = [this] { return chats; };
        actions.invite = [this](QString conv, QStringList ids) -> QCoro::Task<QStringList> {
            // The call is recorded before the error is thrown, so a refused invitation still
            // counts as one made.
            invited.push_back({conv, ids});
            if (!inviteError.isEmpty()) throw std::runtime_error(inviteError.toStdString());
            co_return invitedAnswer;
        };
        actions.refreshChats = [this] { ++refreshes; };
    }
    std::unique_ptr<AddContactToGroupSheet> make() {
        return std::make_unique<AddContactToGroupSheet>(actions, snacks, "ben", "Ben", [this] { ++closes; });
    }
    QStringList names(const AddContactToGroupSheet& sheet) {
        QStringList out;
        for (const QVariant& row : sheet.rows()) out << row.toMap()["name"].toString();
        return out;
    }

    test::FakeClockScope clock;
    SnackBarHost snacks;
    AddContactToGroupActions actions;
    std::vector<chat::Chat> chats;
    std::vector<std::pair<QString, QStringList>> invited;
    QStringList invitedAnswer{"ben"};
    QString inviteError;
    int refreshes = 0, closes = 0;
};

TEST_F(AddContactTest, OnlyGroupsTheUserAdministersWithoutTheContactAreListedByName) {
    // Three groups are left. The blank name of g4 is shown as "Group" and is sorted under that
    // word, between Band and zebra club. Its unreadable participant list counts as 0 members and
    // does not hide it, while the unreadable admin list of g6 does, since nothing there shows the
    // user to be an admin.
    chats = {group("g1", QString("zebra club"), R"(["me"])", R"(["me","a"])"),
             group("g2", QString("Alpha"), R"(["a"])", R"(["me","a"])"),            // not an admin
             group("g3", QString("Chess"), R"(["me"])", R"(["me","ben"])"),         // holds the contact
             group("g4", QString("   "), R"(["me"])", "not json"),                  // blank name, unreadable list
             group("g5", QString("Archive"), R"(["me"])", R"(["me"])", true),       // archived
             group("g6", QString("Broken"), "{", R"(["me"])"),                      // unreadable admins
             group("g7", QString("Band"), R"(["me"])", R"(["me"])")};
    // This chat passes every other condition, with the user as admin and the contact absent, so
    // only its type keeps it out.
    chat::Chat direct = group("d1", QString("Ben"), R"(["me"])", R"(["me"])");
    direct.type = "direct";
    chats.push_back(direct);
    auto sheet = make();
    EXPECT_EQ(sheet->title(), "Add Ben to");
    EXPECT_EQ(names(*sheet), QStringList({"Band", "Group", "zebra club"}));
    const QVariantList rows = sheet->rows();
    EXPECT_EQ(rows[0].toMap()["subtitle"], "1 member");
    EXPECT_EQ(rows[1].toMap()["subtitle"], "0 members");
    EXPECT_EQ(rows[2].toMap()["subtitle"], "2 members");
}

TEST_F(AddContactTest, WithNoGroupLeftTheSheetSaysSo) {
    chats = {group("g3", QString("Chess"), R"(["me"])", R"(["me","ben"])")};
    auto sheet = make();
    EXPECT_FALSE(sheet->loading());
    EXPECT_TRUE(sheet->rows().isEmpty());
    EXPECT_EQ(sheet->emptyText(),
              "No groups available — you either administer no groups, or Ben is already in all of them.");
}

TEST_F(AddContactTest, AnInvitationClosesTheSheetWithItsOutcomeAndAnErrorKeepsItOpen) {
    struct Case {
        const char* label;
        QStringList answer;
        QString error;
        const char* snack;
        int closes;
    };
    // An empty answer without an error means no new invitation was made, yet the sheet still
    // closes with an explanation. With an error, the "Exception: " prefix is stripped; if nothing
    // remains, as in the last row, a general message takes its place.
    const Case cases[] = {
        {"invited", {"ben"}, "", "Invited Ben to Band", 1},
        {"pending already", {}, "", "Ben is already a member or has a pending invite", 1},
        {"group full", {}, "Exception: Group cannot exceed 50 members", "Group cannot exceed 50 members", 0},
        {"empty error", {}, "Exception: ", "Could not add to the group.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        chats = {group("g7", QString("Band"), R"(["me"])", R"(["me"])")};
        invited.clear();
        closes = 0;
        invitedAnswer = c.answer;
        inviteError = c.error;
        auto sheet = make();
        sheet->invite("g7");
        ASSERT_EQ(invited.size(), 1u);
        EXPECT_EQ(invited[0].second, QStringList({"ben"}));
        // The snack bar is not cleared between rows, but the four expected texts all differ, so a
        // message left from the row before cannot pass.
        EXPECT_EQ(snacks.text(), c.snack);
        EXPECT_EQ(closes, c.closes);
        // After a close the id stays set, so the rows do not become active again on a sheet that
        // is going away.
        EXPECT_EQ(sheet->invitingId(), c.closes ? "g7" : "") << "after an error the rows take taps again";
    }
}

}  // namespace
}  // namespace velm::app
