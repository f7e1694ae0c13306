// The list's block, with each scope and each thing done to the chat after it, the reports
// from the list and the contact page and the contact page's block, each stopped at its
// server calls while A signs out and B, who shares the chat, signs in: through the screens'
// own actions (the block service, the chat management of its scope, the messaging façade the
// shell builds), B's rows, files and server rows stay as they were. So do the school pulls
// (calendar, attendance, notes, enrolments), whose database the sign-out empties for B.
#include "tests/velm_chat/services/messaging/account_interleaving_fixture.h"

#include "core/async.h"
#include "core/provider_scope.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/velm_messaging_service.h"
#include "velm_rodavuz/screens/chat/block_user_dialog.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/screens/chat/report_dialog.h"
#include "velm_rodavuz/screens/contact_info/contact_info_screen.h"
#include "velm_rodavuz/screens/settings/logs_screen.h"
#include "velm_rodavuz/school/app_database.h"
#include "velm_rodavuz/school/parent_enrollments_pull_sync_service.h"
#include "velm_rodavuz/school/pull_sync_services.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "velm_rodavuz/widgets/block_scope_choice.h"
#include "velm_rodavuz/screens/contacts/friend_request_decline.h"
#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"
#include "velm_rodavuz/screens/new_group/new_group_view_model.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace account_interleaving {

namespace {

// Ends when the list's block, asked and answered, has ended.
QCoro::Task<> blockEnded(app::ChatListScreenState* state, const bool* answered) {
    do {
        co_await core::sleep(25);
    } while (!*answered || state->isBlocking());
}

// Ends once the screen has shown the report's outcome after its "Submitting" bar.
QCoro::Task<> reportEnded(const app::SnackBarHost* snacks, qsizetype before) {
    do {
        co_await core::sleep(25);
    } while (snacks->shown().size() < before + 2);
}

std::optional<app::ChatSafetyServices::Reporter> alice() {
    return app::ChatSafetyServices::Reporter{QStringLiteral("Alice"), QStringLiteral("alice")};
}

QCoro::Task<bool> yes() { co_return true; }
QCoro::Task<> nothing() { co_return; }
QCoro::Task<int> none() { co_return 0; }

// Answers the report dialog with a reason and sends it (the closing dialog with its one answer).
std::optional<QString> sendReport(const app::DialogRequest& r) {
    if (auto* d = qobject_cast<app::ReportDialog*>(r.content.data())) d->chooseReason(QStringLiteral("Other"));
    return r.actions.last();
}

// The log screen's send of one slice to the chats picked, one after the other, through the
// backend the screen took when it opened.
QCoro::Task<> sendSliceToEach(std::shared_ptr<app::LogsBackend> backend, QStringList chats, QString path, qint64 size) {
    for (const QString& chat : chats) {
        auto sending = backend->sendDocument(QStringLiteral("logs"), chat, QStringLiteral("slice.txt"), path, size);
        co_await std::move(sending);
    }
}

}  // namespace

class ChatListInterleaving : public AccountInterleaving {
protected:
    ChatListInterleaving() {
        app::FrameScheduler::install(&frames);
        chatScope.overrideWith(chat::messageServiceProvider, [this](const core::ProviderRef&) {
            return std::make_shared<chat::MessageService>(chat::DatabaseService::instance(), deps());
        });
    }
    ~ChatListInterleaving() override {
        list.reset();
        page.reset();
        chatScreen.reset();
        disposeFacade();
        app::FrameScheduler::install(nullptr);
    }

    // A's conversation with B, its report's steps live but for the reporter and the façade;
    // what the screen does by itself meanwhile (marking read, status repairs) is left out.
    app::ChatScreenState& openChat() {
        chatScreen.reset();
        app::ChatScreenServices services;
        services.currentUserId = [] { return std::optional<QString>(kOwnerA); };
        services.markConversationAsRead = [](QString) { return yes(); };
        services.reconcileStatuses = [] { return nothing(); };
        services.quickRefreshSubscription = [] { return nothing(); };
        services.syncRecentStatuses = [](QString, QString) { return none(); };
        services.safety.reporter = alice;
        std::shared_ptr<chat::MessagingFacade> messaging = facadeOfA();
        services.safety.messaging = [messaging] { return messaging; };
        app::ChatScreenConfig config;
        config.contactName = QStringLiteral("Bob");
        config.chatId = kChat1;
        config.contactId = kOwnerB;
        chatScreen = std::make_unique<app::ChatScreenState>(
            app::ChatScreenState::Host{chatScope, navigator, snacks, frames, &dialogs}, config, services);
        return *chatScreen;
    }

    // A's messaging façade as the shell builds it: its own message service, which reads the
    // signed-in user as the chat library does.
    std::shared_ptr<chat::MessagingFacade> facadeOfA() {
        disposeFacade();
        chat::VelmMessagingDeps d;
        d.signedInUser = [] { return std::optional<supabase::AuthUser>(); };
        d.chatLibraryInitialized = [] { return true; };
        d.prepareScope = [this](core::ProviderScope& scope) {
            scope.overrideWith(chat::messageServiceProvider, [this](const core::ProviderRef&) {
                return std::make_shared<chat::MessageService>(chat::DatabaseService::instance(), deps());
            });
        };
        facade = std::make_shared<chat::VelmMessagingService>(&supabase::SupabaseClient::instance(), "anon",
                                                              "https://backend.test", d);
        run(facade->initialize());
        return facade;
    }
    void disposeFacade() {
        if (facade) run(facade->dispose());
        facade.reset();
    }

    // A's page of B, with A's reporter and façade.
    app::ContactInfoScreen& openContactPage() {
        page.reset();
        app::ContactInfoScreen::Host host;
        host.navigator = [this]() -> app::Navigator& { return navigator; };
        host.snackBars = [this]() -> app::SnackBarHost& { return snacks; };
        host.dialogs = [this]() -> app::DialogService& { return dialogs; };
        app::ContactInfoServices services;
        services.reporter = alice;
        std::shared_ptr<chat::MessagingFacade> messaging = facadeOfA();
        services.messaging = [messaging] { return messaging; };
        page = std::make_unique<app::ContactInfoScreen>(host, kOwnerB, QStringLiteral("Bob"), kChat1, services);
        return *page;
    }

    // A's list with its default actions, the options sheet of the chat with B open.
    app::ChatListScreenState& openList() {
        list.reset();
        // The row of a person the list knows by name is one that can be acted on.
        db().upsertUser(chat::UsersCompanion::insert(kOwnerB, "bob", "Bob", "system"));
        app::ChatListSources sources;
        sources.dialogs = [this] { return &dialogs; };
        sources.snackBars = [this] { return &snacks; };
        sources.safety.reporter = alice;
        std::shared_ptr<chat::MessagingFacade> messaging = facadeOfA();
        sources.safety.messaging = [messaging] { return messaging; };
        list = std::make_unique<app::ChatListScreenState>(scope, navigator, app::ChatListScreenConfig{},
                                                          std::move(sources));
        EXPECT_TRUE(runUntil([this] { return list->model().indexOf(kChat1) >= 0; })) << "the chat with B is listed";
        list->showChatOptions(list->model().indexOf(kChat1));
        return *list;
    }

    core::ProviderScope scope;
    app::Navigator navigator;
    app::DialogService dialogs{navigator};
    app::SnackBarHost snacks;
    std::unique_ptr<app::ChatListScreenState> list;
    std::unique_ptr<app::ContactInfoScreen> page;
    app::FrameScheduler frames;
    core::ProviderScope chatScope;
    std::unique_ptr<app::ChatScreenState> chatScreen;
    std::shared_ptr<chat::VelmMessagingService> facade;
    bool answered = false;
};

TEST_F(ChatListInterleaving, ABlockFromTheListStoppedAtItsServerCallActsOnlyForTheAccountThatStartedIt) {
    struct Choice {
        const char* name;
        chat::BlockScope scope;
        int chatAction;  // 0 keeps the chat, 1 clears their messages, 2 deletes it
    };
    const Choice choices[] = {
        {"block, keep the chat", chat::BlockScope::all, 0},
        {"block, clear their messages", chat::BlockScope::all, 1},
        {"block, delete the chat", chat::BlockScope::all, 2},
        {"block messages only, clear their messages", chat::BlockScope::messagesOnly, 1},
        {"block messages only, delete the chat", chat::BlockScope::messagesOnly, 2},
        {"block calls only, clear their messages", chat::BlockScope::callsOnly, 1},
        {"block calls only, delete the chat", chat::BlockScope::callsOnly, 2},
    };
    std::vector<Flow> flows;
    for (const Choice& choice : choices) {
        flows.push_back({choice.name, [this, choice]() -> QCoro::Task<> {
                             answered = false;
                                 dialogs.setScript([this, choice](const app::DialogRequest& r) {
                                 answered = true;
                                 if (auto* d = qobject_cast<app::BlockUserDialog*>(r.content.data())) {
                                     d->scopeChoice().reset(choice.scope);
                                     d->setChatAction(choice.chatAction);
                                 }
                                 return std::optional<QString>(r.actions.last());
                             });
                             app::ChatListScreenState& state = openList();
                             state.blockFromOptions();
                             return blockEnded(&state, &answered);
                         }});
    }
    runEachStoppedAtEverySuspension(flows);
}

// The reports go to the support account through the façade; the contact page's block takes
// the scope its dialog marks.
TEST_F(ChatListInterleaving, AReportOrAContactPageBlockStoppedAtItsServerCallsActsOnlyForTheAccountThatStartedIt) {
    std::vector<Flow> flows{
        {"report from the chat",
         [this]() -> QCoro::Task<> {
             dialogs.setScript(sendReport);
             return app::ChatScreenReporting::dialogSteps(&openChat(), std::nullopt);
         }},
        {"report a message from the chat",
         [this]() -> QCoro::Task<> {
             dialogs.setScript(sendReport);
             return app::ChatScreenReporting::dialogSteps(&openChat(), stored(1));
         }},
        {"report from the list",
         [this]() -> QCoro::Task<> {
             dialogs.setScript(sendReport);
             app::ChatListScreenState& state = openList();
             const qsizetype before = snacks.shown().size();
             state.reportFromOptions();
             return reportEnded(&snacks, before);
         }},
        {"report from the contact page",
         [this]() -> QCoro::Task<> {
             dialogs.setScript(sendReport);
             return openContactPage().reportSteps();
         }},
    };
    for (chat::BlockScope scope : {chat::BlockScope::all, chat::BlockScope::messagesOnly, chat::BlockScope::callsOnly}) {
        flows.push_back({scope == chat::BlockScope::all            ? "block from the contact page"
                         : scope == chat::BlockScope::messagesOnly ? "block messages only from the contact page"
                                                                   : "block calls only from the contact page",
                         [this, scope]() -> QCoro::Task<> {
                             dialogs.setScript([scope](const app::DialogRequest& r) {
                                 if (auto* c = qobject_cast<app::BlockScopeChoice*>(r.content.data())) c->reset(scope);
                                 return std::optional<QString>(r.actions.last());
                             });
                             return openContactPage().toggleBlockSteps();
                         }});
    }
    runEachStoppedAtEverySuspension(flows);
}

// The group A makes: the server gives it an id neither account holds yet.
const QString kMadeGroup = QStringLiteral("c0000000-0000-4000-8000-00000000000a");

supabase::HttpResponse groupMakingAnswer(const supabase::HttpRequest& r) {
    if (r.method == "POST" && r.url.path().endsWith("/rest/v1/conversations")) {
        return supabase::HttpResponse{201,
                                      {{"Content-Type", "application/json"}},
                                      QJsonDocument(QJsonObject{{"id", kMadeGroup}, {"is_group", true}, {"name", "Club"}})
                                          .toJson(QJsonDocument::Compact)};
    }
    return serverAnswer(r);
}

QCoro::Task<> keyedWith(std::shared_ptr<chat::EncryptionService> keys, QString chatId, QString me, QStringList members) {
    co_await keys->bootstrapGroupEpochOneIfAbsent(std::move(chatId), std::move(me), std::move(members));
}

// Ends once the new group's screen is no longer creating.
QCoro::Task<> creationEnded(const app::NewGroupViewModel* vm) {
    do {
        co_await core::sleep(25);
    } while (vm->creating());
}

QCoro::Task<QList<QJsonObject>> findsBob(QString) {
    co_return QList<QJsonObject>{QJsonObject{{"id", kOwnerB}, {"username", "bob"}, {"display_name", "Bob"}}};
}

// A's decline of B's request, and A's making of a group with B: through the screens' own
// steps and their live actions, with the keys on A's own key service.
TEST_F(ChatListInterleaving, ADeclineAndBlockOrAGroupsCreationStoppedAtItsServerCallsActsOnlyForItsAccount) {
    std::unique_ptr<app::NewGroupViewModel> newGroup;
    answer = groupMakingAnswer;
    const std::vector<Flow> flows{
        {"decline and block",
         [this]() -> QCoro::Task<> {
             dialogs.setScript([](const app::DialogRequest&) { return std::optional<QString>(QStringLiteral("Decline & Block")); });
             return settled(app::runDeclineFriendRequest(&dialogs, &snacks, app::DeclineActions::live(), kOwnerB,
                                                         QStringLiteral("Bob")));
         }},
        {"create a group",
         [this, &newGroup]() -> QCoro::Task<> {
             app::NewGroupActions actions = app::NewGroupActions::live(chatScope);
             actions.search = findsBob;
             actions.setUpKeys = [this](QString chatId, QString me, QStringList members) {
                 return keyedWith(std::shared_ptr<chat::EncryptionService>(accountA->freshService()), std::move(chatId),
                                  std::move(me), std::move(members));
             };
             newGroup = std::make_unique<app::NewGroupViewModel>(actions, navigator, snacks);
             newGroup->setGroupName(QStringLiteral("Club"));
             newGroup->setQuery(QStringLiteral("bob"));
             advance(app::NewGroupViewModel::kDebounceMs);
             waitForEvents(1);
             newGroup->toggle(0);
             newGroup->create();
             return creationEnded(newGroup.get());
         }},
    };
    runEachStoppedAtEverySuspension(flows);
}

TEST_F(ChatListInterleaving, TheLogScreensSendToSeveralChatsStoppedAtItsServerCallsActsOnlyForTheAccountThatStartedIt) {
    const std::vector<Flow> flows{
        {"send the log slice to a chat and a group",
         [this] {
             const QString path = fileWith(QStringLiteral("slice.txt"), "the log lines of a slice\n");
             return sendSliceToEach(app::chatLogsBackend(chatScope), {kChat1, kGroup}, path, QFileInfo(path).size());
         }},
    };
    runEachStoppedAtEverySuspension(flows);
}

// The school tables of A's parent: one enrolment and one calendar event, counted.
supabase::HttpResponse schoolAnswer(const supabase::HttpRequest& r) {
    const QString path = r.url.path();
    const auto rows = [](const QJsonArray& list) {
        return supabase::HttpResponse{200,
                                      {{"Content-Type", "application/json"},
                                       {"Content-Range", "0-" + QByteArray::number(list.size() - 1) + "/" +
                                                             QByteArray::number(list.size())}},
                                      QJsonDocument(list).toJson(QJsonDocument::Compact)};
    };
    if (path.endsWith("/rest/v1/parent_enrollments")) {
        return rows({QJsonObject{{"id", "e-1"},
                                 {"parent_user_id", kOwnerA},
                                 {"student_external_id", "s-1"},
                                 {"group_id", "g-1"},
                                 {"student_name", "Sam"},
                                 {"updated_at", "2026-12-01T00:00:00Z"}}});
    }
    if (path.endsWith("/rest/v1/calendar_events")) {
        return rows({QJsonObject{{"external_event_id", "ev-1"},
                                 {"title", "Trip"},
                                 {"event_date", "2026-12-20"},
                                 {"company_id", "co-1"},
                                 {"updated_at", "2026-12-01T00:00:00Z"},
                                 {"created_at", "2026-12-01T00:00:00Z"}}});
    }
    if (path.endsWith("/rest/v1/attendance_events")) {
        return rows({QJsonObject{{"external_event_id", "at-1"},
                                 {"name", "Absent"},
                                 {"event_date", "2026-12-19"},
                                 {"company_id", "co-1"},
                                 {"updated_at", "2026-12-01T00:00:00Z"},
                                 {"created_at", "2026-12-01T00:00:00Z"}}});
    }
    if (path.endsWith("/rest/v1/student_notes")) {
        return rows({QJsonObject{{"id", "n-1"},
                                 {"note", "Slept well"},
                                 {"student_external_id", "s-1"},
                                 {"company_id", "co-1"},
                                 {"updated_at", "2026-12-01T00:00:00Z"},
                                 {"created_at", "2026-12-01T00:00:00Z"}}});
    }
    return serverAnswer(r);
}

class SchoolInterleaving : public AccountInterleaving {
protected:
    SchoolInterleaving() {
        answer = schoolAnswer;
        app::CalendarService::setParentAnswerForTests(true);
    }
    ~SchoolInterleaving() override {
        app::CalendarService::setParentAnswerForTests(std::nullopt);
        app::AppDatabase::disposeInstance();
    }
    // The school database is one per installation: the sign-out empties it for the next.
    void signedOutOnDevice() override { app::AppDatabase::instance().clearCalendarData(); }
    QStringList otherRowsOfB() override { return everyRow(app::AppDatabase::instance().connection()); }

    app::CalendarPullSyncService calendar;
    app::AttendancePullSyncService attendance;
    app::StudentNotesPullSyncService notes;
    app::ParentEnrollmentsPullSyncService enrollments;
};

TEST_F(SchoolInterleaving, ASchoolPullStoppedAtItsServerCallsStoresNothingForTheNextAccount) {
    const std::vector<Flow> flows{
        {"pull the calendar", [this] { return calendar.pullCalendarEvents({}); }},
        {"pull the attendance", [this] { return attendance.pullAttendanceEvents({}); }},
        {"pull the notes", [this] { return notes.pullStudentNotes({}); }},
        {"pull the parent enrollments", [this] { return enrollments.pullParentEnrollments({}); }},
    };
    runEachStoppedAtEverySuspension(flows);
}

}  // namespace account_interleaving
}  // namespace velm::test
