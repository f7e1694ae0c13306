// The forward sheet's and full picker's choice of targets: the rows each query keeps, the
// server search whose newest answer alone is shown, the picker's answer replacing the sheet's
// selection; and a user shared through the sheet, which counts only the chats that took it.
#include "core/completer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "velm_rodavuz/screens/chat/forward_contact_picker.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/screens/contacts/contact_share_flow.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QVariantMap>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace velm::app {
namespace {

constexpr char kMe[] = "me";

chat::Chat chatRow(const QString& id, const QString& type, std::optional<QString> peer, qint64 lastAtSecs) {
    chat::Chat c;
    c.id = id;
    c.type = type;
    c.participantId = std::move(peer);
    if (lastAtSecs > 0) c.lastMessageAt = core::DateTime::fromMicrosecondsSinceEpoch(lastAtSecs * 1000000, true);
    return c;
}

QJsonObject profile(const QString& id, const QString& username, const QString& name) {
    return QJsonObject{{"id", id}, {"username", username}, {"display_name", name}};
}

using Answer = core::Completer<QList<QJsonObject>>;

QCoro::Task<QList<QJsonObject>> answerOf(std::shared_ptr<Answer> answer) {
    QList<QJsonObject> rows = co_await answer->wait();
    co_return rows;
}

QCoro::Task<QString> chatOfPerson(QJsonObject person) { co_return QStringLiteral("chat-") + person.value("id").toString(); }

QStringList idsOf(const QVariantList& rows) {
    QStringList out;
    for (const QVariant& r : rows) out << r.toMap().value("id").toString();
    return out;
}

QStringList peopleOf(const QVariantList& rows) {
    QStringList out;
    for (const QVariant& r : rows) out << r.toMap().value("username").toString();
    return out;
}

class ForwardPickTest : public ::testing::Test {
protected:
    ForwardPickTest() {
        services.conversations = [this] { return chats; };
        services.currentUserId = [] { return std::optional<QString>(kMe); };
        services.searchTexts = [this](const chat::Chat& c) { return texts.count(c.id) ? texts.at(c.id) : QStringList{}; };
        services.findPeople = [this](QString text) {
            asked << text;
            answers[text] = std::make_shared<Answer>();
            return answerOf(answers[text]);
        };
        services.storePerson = [this](QJsonObject p) { stored << p.value("id").toString(); };
        services.directChatWith = chatOfPerson;
        services.syncAvatars = [](QStringList) {};
        services.peer = [this](const QString& id) { return peers.count(id) ? peers.at(id) : ObservedUser::of(std::nullopt); };
    }

    test::FakeClockScope clock;
    test::LogCapture logs;
    SnackBarHost snacks;
    ForwardSheetServices services;
    QStringList asked;
    QStringList stored;
    std::map<QString, std::shared_ptr<Answer>> answers;
    std::map<QString, ObservedUser> peers;
    std::vector<std::pair<chat::Chat, QString>> chats{
        {chatRow("c-ada", "direct", "u-ada", 100), "Ada"},       {chatRow(kMe, "direct", std::nullopt, 10), "my notes"},
        {chatRow("g-1", "group", std::nullopt, 300), "Group Chat"}, {chatRow("c-bo", "direct", "u-bo", 200), "Bo Adams"},
        {chatRow("c-cy", "direct", "u-cy", 0), "Cy"},
    };
    std::map<QString, QStringList> texts{{"c-ada", {"ada", "ada_l"}},
                                         {"g-1", {"group chat"}},
                                         {"c-bo", {"bo adams", "bo_a"}},
                                         {"c-cy", {"cy"}}};
};

// The sheet keeps four rows without a query, the notes chat first; a query keeps what matches
// by the row's own texts, and only the sheet keeps the notes row for "my notes" / "note to self".
TEST_F(ForwardPickTest, EachQueryKeepsTheRowsItNames) {
    ForwardSheet sheet(services, snacks);
    sheet.show(false, [](ForwardRequest) {});
    EXPECT_EQ(idsOf(sheet.conversationRows()), (QStringList{kMe, "g-1", "c-bo", "c-ada"}));
    const QList<std::pair<QString, QStringList>> cases{{"notes", {kMe}},   {"self", {kMe}},          {"my", {kMe}},
                                                       {"abc", {}},         {"group", {"g-1"}},       {"bo_", {"c-bo"}},
                                                       {"ada", {"c-bo", "c-ada"}}, {"a", {"g-1", "c-bo", "c-ada"}}};
    for (const auto& [query, ids] : cases) {
        SCOPED_TRACE(query.toStdString());
        sheet.setQuery(query);
        EXPECT_EQ(idsOf(sheet.conversationRows()), ids);
    }

    ForwardContactPicker& picker = sheet.picker();
    sheet.openFullPicker();
    EXPECT_EQ(idsOf(picker.conversationRows()), (QStringList{"g-1", "c-bo", "c-ada", kMe, "c-cy"}))
        << "every chat, newest first, one without messages last";
    EXPECT_EQ(picker.header(), QStringLiteral("Recent"));
    picker.setQuery(QStringLiteral("notes"));
    EXPECT_TRUE(picker.conversationRows().isEmpty()) << "the picker has no notes rule";
    EXPECT_EQ(picker.header(), QStringLiteral("Conversations"));
    EXPECT_FALSE(picker.noResults()) << "conversations exist";
}

// Every key stroke asks at once; an older answer that arrives after a newer one is dropped,
// in the sheet and in the picker alike. One character asks nothing and shows no "No people".
TEST_F(ForwardPickTest, OnlyTheNewestSearchAnswerIsShown) {
    ForwardSheet sheet(services, snacks);
    sheet.show(false, [](ForwardRequest) {});
    sheet.setQuery(QStringLiteral("z"));
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_FALSE(sheet.searching());

    struct View {
        const char* name;
        std::function<void(QString)> type;
        std::function<QVariantList()> people;
        std::function<bool()> searching;
    };
    ForwardContactPicker& picker = sheet.picker();
    const std::vector<View> views{
        {"sheet", [&](QString t) { sheet.setQuery(t); }, [&] { return sheet.peopleRows(); }, [&] { return sheet.searching(); }},
        {"picker", [&](QString t) { picker.setQuery(t); }, [&] { return picker.peopleRows(); },
         [&] { return picker.searching(); }}};
    sheet.openFullPicker();
    for (const View& view : views) {
        SCOPED_TRACE(view.name);
        asked.clear();
        view.type(QStringLiteral("zo"));
        view.type(QStringLiteral("zoe"));
        EXPECT_EQ(asked, (QStringList{"zo", "zoe"}));
        answers["zoe"]->complete({profile("u-zoe", "zoe", "Zoe")});
        EXPECT_EQ(peopleOf(view.people()), QStringList{"zoe"});
        answers["zo"]->complete({profile("u-zora", "zora", "Zora"), profile("u-zoe", "zoe", "Zoe")});
        EXPECT_EQ(peopleOf(view.people()), QStringList{"zoe"}) << "the late answer of an older text";
        EXPECT_FALSE(view.searching());
    }
}

// A direct chat whose person is still read shows "Loading..."; one whose person cannot be
// read is "Unknown User" with a group-style disc and can still be ticked; both rows follow.
TEST_F(ForwardPickTest, ARowShowsItsPersonLoadingOrUnknown) {
    peers["u-ada"] = ObservedUser::loading();
    peers["u-bo"] = ObservedUser::failed();
    ForwardSheet sheet(services, snacks);
    sheet.show(false, [](ForwardRequest) {});
    const auto rowOf = [](const QVariantList& rows, const QString& id) {
        for (const QVariant& r : rows)
            if (r.toMap().value("id") == id) return r.toMap();
        return QVariantMap{};
    };
    const auto discOf = [](const QVariantMap& row) {
        const QObject* disc = row.value("avatar").value<QObject*>();
        return disc ? QString::fromLatin1(disc->metaObject()->className()) : QStringLiteral("none");
    };
    sheet.openFullPicker();
    for (const QVariantList& rows : {sheet.conversationRows(), sheet.picker().conversationRows()}) {
        EXPECT_EQ(rowOf(rows, "c-ada").value("state"), "loading");
        EXPECT_EQ(rowOf(rows, "c-ada").value("title"), "Loading...");
        const QVariantMap unknown = rowOf(rows, "c-bo");
        EXPECT_EQ(unknown.value("state"), "unknown");
        EXPECT_EQ(unknown.value("title"), "Unknown User");
        EXPECT_EQ(discOf(unknown), "velm::app::GroupAvatarState");
        EXPECT_EQ(discOf(rowOf(rows, "g-1")), "velm::app::GroupAvatarState");
    }
    sheet.picker().back();
    sheet.toggleConversation(QStringLiteral("c-bo"));
    EXPECT_EQ(rowOf(sheet.conversationRows(), "c-bo").value("selected"), true);

    // Read, the row is titled by the person's name as stored now, not the list's label; a
    // name that is an id gives way to the username, and no usable name leaves a placeholder.
    chat::User ada;
    ada.id = QStringLiteral("u-ada");
    ada.username = QStringLiteral("ada_l");
    ada.displayName = QStringLiteral("Ada Lovelace");
    peers["u-ada"] = ObservedUser::of(ada);
    const QVariantMap loaded = rowOf(sheet.conversationRows(), "c-ada");
    EXPECT_EQ(loaded.value("state"), "ready");
    EXPECT_EQ(loaded.value("title"), "Ada Lovelace");
    EXPECT_EQ(loaded.value("placeholder"), false);
    EXPECT_EQ(discOf(loaded), "velm::app::UserAvatarState");
    ada.displayName = QStringLiteral("3f2b9c1e-0000-4000-8000-123456789abc");
    peers["u-ada"] = ObservedUser::of(ada);
    EXPECT_EQ(rowOf(sheet.conversationRows(), "c-ada").value("title"), "ada_l");
    ada.username = QStringLiteral("123456789");
    peers["u-ada"] = ObservedUser::of(ada);
    EXPECT_EQ(rowOf(sheet.conversationRows(), "c-ada").value("placeholder"), true);
    EXPECT_EQ(rowOf(sheet.conversationRows(), "c-ada").value("title"), "");
}

// "See all conversations" opens the picker with the sheet's ticks; people picked there become
// their direct chats, and its answer replaces the sheet's selection (people dropped). Leaving
// the picker changes nothing.
TEST_F(ForwardPickTest, ThePickersAnswerReplacesTheSheetsSelection) {
    ForwardSheet sheet(services, snacks);
    std::optional<ForwardRequest> got;
    sheet.show(false, [&got](ForwardRequest r) { got = std::move(r); });
    sheet.toggleConversation(QStringLiteral("c-ada"));
    sheet.toggleConversation(QStringLiteral("g-1"));
    sheet.setQuery(QStringLiteral("ben"));
    answers["ben"]->complete({profile("u-ben", "ben", "Ben")});
    sheet.pickPerson(0);
    EXPECT_EQ(sheet.targetCount(), 3);

    ForwardContactPicker& picker = sheet.picker();
    sheet.openFullPicker();
    ASSERT_TRUE(picker.isOpen());
    EXPECT_EQ(picker.selectedIds(), (QStringList{"c-ada", "g-1"}));
    EXPECT_EQ(picker.selectedCount(), 2);
    picker.back();
    EXPECT_EQ(sheet.targetCount(), 3) << "back changes nothing";

    sheet.openFullPicker();
    picker.toggleConversation(QStringLiteral("c-ada"));
    picker.setQuery(QStringLiteral("zoe"));
    answers["zoe"]->complete({profile("u-zoe", "zoe", "")});
    picker.pickPerson(0);
    picker.pickPerson(0);
    EXPECT_EQ(picker.selectedCount(), 2) << "one chip per person";
    EXPECT_EQ(stored.count("u-zoe"), 1);
    picker.forward();
    EXPECT_FALSE(picker.isOpen());
    EXPECT_EQ(sheet.selectedIds(), (QStringList{"g-1", "chat-u-zoe"}));
    EXPECT_EQ(sheet.targetCount(), 2) << "the sheet's own people are dropped";
    sheet.forward(QStringLiteral("   "));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->targets, (QStringList{"g-1", "chat-u-zoe"}));
    EXPECT_FALSE(got->caption);

    // The picker makes the direct chat of a person it picks: the conversations then hold it.
    services.directChatWith = [this](QJsonObject person) {
        const QString id = person.value("id").toString();
        chats.emplace_back(chatRow("chat-" + id, "direct", id, 400), person.value("username").toString());
        return chatOfPerson(person);
    };
    ForwardSheet sheet2(services, snacks);
    sheet2.show(false, [&got](ForwardRequest r) { got = std::move(r); });
    sheet2.toggleConversation(QStringLiteral("g-1"));
    ForwardContactPicker& picker2 = sheet2.picker();
    sheet2.openFullPicker();
    picker2.setQuery(QStringLiteral("zoe"));
    answers["zoe"]->complete({profile("u-zoe", "zoe", "")});
    picker2.pickPerson(0);
    picker2.forward();
    QStringList chipKeys;
    for (const QVariant& chip : sheet2.chipRows()) chipKeys << chip.toMap().value("key").toString();
    EXPECT_EQ(chipKeys, (QStringList{"chat-u-zoe", "g-1"})) << "a chat the picker made has its chip, in list order";
}

QCoro::Task<bool> sendOutcome(std::vector<std::pair<QString, QString>>* sent, QSet<QString> refusing, QString content,
                              QString chatId) {
    sent->emplace_back(chatId, content);
    co_return !refusing.contains(chatId);
}

QCoro::Task<> runShare(std::optional<bool>* out, QCoro::Task<bool> task) { *out = co_await std::move(task); }

// A user shared to the chats picked: the caption, then the share text, in each chat. Only the
// chats that took the share count; when none did, the user is told so and nothing claims success.
TEST_F(ForwardPickTest, AUserShareCountsOnlyTheChatsThatTookIt) {
    struct Case {
        const char* name;
        QSet<QString> refusing;
        std::optional<bool> answer;
        QString snack;
    };
    const std::vector<Case> cases{
        {"all took it", {}, true, "Shared @ann_lee with 3 chats"},
        {"one of three", {"g-1", "c-bo"}, true, "Shared @ann_lee"},
        {"none took it", {"c-ada", "g-1", "c-bo"}, false, "Could not share @ann_lee"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardSheet sheet(services, snacks);
        std::vector<std::pair<QString, QString>> sent;
        std::optional<bool> answer;
        contact_share_flow::SendText send = [&sent, refusing = c.refusing](QString content, QString chatId) {
            return sendOutcome(&sent, refusing, std::move(content), std::move(chatId));
        };
        auto sharing = runShare(&answer, contact_share_flow::shareContactViaForwardSheet(
                                             &sheet, &snacks, send, QStringLiteral(" Ann Lee "), QStringLiteral(" ann_lee ")));
        ASSERT_TRUE(sheet.isOpen());
        EXPECT_FALSE(sheet.showViewOnceToggle());
        for (const char* id : {"c-ada", "g-1", "c-bo"}) sheet.toggleConversation(QString::fromLatin1(id));
        sheet.forward(QStringLiteral(" hi "));
        ASSERT_EQ(answer, c.answer);
        EXPECT_EQ(snacks.text(), c.snack);
        ASSERT_EQ(sent.size(), 6u);
        EXPECT_EQ(sent[0], (std::pair<QString, QString>{"c-ada", "hi"}));
        EXPECT_EQ(sent[1], (std::pair<QString, QString>{"c-ada", "velm user: Ann Lee (@ann_lee)"}));
    }
    EXPECT_TRUE(logs.contains(QStringLiteral("Share contact: send failed for g-1: ")));

    // No username: nothing opens. A dismissed sheet sends nothing and says nothing.
    ForwardSheet sheet(services, snacks);
    std::optional<bool> answer;
    contact_share_flow::SendText never = [](QString, QString) -> QCoro::Task<bool> { co_return true; };
    auto lookup = runShare(&answer, contact_share_flow::shareContactViaForwardSheet(&sheet, &snacks, never, QStringLiteral("Ann"),
                                                                                    QStringLiteral("  ")));
    EXPECT_EQ(answer, false);
    EXPECT_FALSE(sheet.isOpen());
    EXPECT_EQ(snacks.text(), QStringLiteral("Could not look up this contact."));
    const qsizetype shownBefore = snacks.shown().size();
    answer.reset();
    auto dismissed = runShare(&answer, contact_share_flow::shareContactViaForwardSheet(&sheet, &snacks, never, std::nullopt,
                                                                                       QStringLiteral("bo")));
    sheet.dismiss();
    EXPECT_EQ(answer, false);
    EXPECT_EQ(snacks.shown().size(), shownBefore);
    EXPECT_EQ(contact_share_flow::encodeVelmUserShare(QStringLiteral("  "), QStringLiteral(" bo ")),
              QStringLiteral("velm user: bo (@bo)"));
}

}  // namespace
}  // namespace velm::app
