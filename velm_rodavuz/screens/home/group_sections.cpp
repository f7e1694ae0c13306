#include "velm_rodavuz/screens/home/group_sections.h"

#include "supabase/supabase_client.h"
#include "velm_chat/services/friendship/user_search.h"
#include "velm_rodavuz/screens/contacts/chat_opener.h"
#include "velm_rodavuz/screens/group_edit/add_contact_to_group_sheet.h"
#include "velm_rodavuz/screens/group_edit/add_members_sheet.h"
#include "velm_rodavuz/screens/group_edit/group_edit_view_model.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/screens/new_group/new_group_view_model.h"
#include "velm_rodavuz/services/navigator.h"

#include <QPointer>
#include <QSet>

#include <memory>

namespace velm::app {

namespace {

const QUrl kNewGroupView(QStringLiteral("qrc:/velm/qml/new_group/NewGroupScreen.qml"));
const QUrl kGroupEditView(QStringLiteral("qrc:/velm/qml/group_edit/GroupEditScreen.qml"));
const QUrl kAddMembersView(QStringLiteral("qrc:/velm/qml/group_edit/AddMembersSheet.qml"));
const QUrl kAddContactView(QStringLiteral("qrc:/velm/qml/group_edit/AddContactToGroupSheet.qml"));

// Where a screen leaves what it answers for the call that opened it.
class RouteAnswer : public QObject {
public:
    std::optional<QVariant> value;
};

RouteAnswer* answerOf(const ScreenRequest& request) {
    return dynamic_cast<RouteAnswer*>(request.arguments.value(QStringLiteral("answer")).value<QObject*>());
}

std::function<void()> closerFor(const PeopleSectionsHost& host, const ScreenRequest& request) {
    const std::function<void()> close =
        routeCloser(host.navigator, request.arguments.value(QStringLiteral("routeHandle")).toInt());
    return close ? close : std::function<void()>([] {});
}

// Opens the route with a fresh answer slot and waits until it is closed.
QCoro::Task<std::optional<QVariant>> openAndWait(Navigator& navigator, QString name, QVariantMap arguments,
                                                 bool asDialog) {
    auto answer = std::make_unique<RouteAnswer>();
    arguments.insert(QStringLiteral("answer"), QVariant::fromValue<QObject*>(answer.get()));
    const int handle = asDialog ? navigator.showDialog(name, arguments) : navigator.push(name, arguments);
    auto waiting = waitUntilClosed(navigator, handle);
    co_await std::move(waiting);
    co_return answer->value;
}

QCoro::Task<QList<QJsonObject>> searchByUsername(QString text) {
    auto finding = chat::user_search::findByExactUsername(supabase::SupabaseClient::instance(), text);
    QList<QJsonObject> rows = co_await std::move(finding);
    co_return rows;
}

}  // namespace

void defineGroupSections(core::ProviderScope& scope, PeopleSectionsHost host) {
    const ScreenRegistry::Factory newGroup = [&scope, host](const ScreenRequest& request, QObject* parent) {
        NewGroupActions actions = NewGroupActions::live(scope);
        actions.opener = chatOpenerFor(scope, host, request);
        return ScreenInstance{kNewGroupView, new NewGroupViewModel(std::move(actions), host.navigator(),
                                                                   host.snackBars(), parent)};
    };
    ScreenRegistry::define(QStringLiteral("NewGroupScreen"), newGroup);
    ScreenRegistry::define(QStringLiteral("new_group"), newGroup);

    ScreenRegistry::define(QStringLiteral("GroupEditScreen"), [&scope, host](const ScreenRequest& request,
                                                                             QObject* parent) {
        const QVariantMap& args = request.arguments;
        const QVariant url = args.value(QStringLiteral("avatarUrl"));
        QPointer<RouteAnswer> answer(answerOf(request));
        const std::function<void()> close = closerFor(host, request);
        auto finished = [answer, close](std::optional<GroupEditResult> result) {
            if (answer && result) {
                QVariantMap saved;
                if (result->name) saved.insert(QStringLiteral("name"), *result->name);
                if (result->avatarUrl) saved.insert(QStringLiteral("avatarUrl"), *result->avatarUrl);
                answer->value = saved;
            }
            close();
        };
        auto* model = new GroupEditViewModel(
            GroupEditActions::live(scope), host.snackBars(), args.value(QStringLiteral("conversationId")).toString(),
            args.value(QStringLiteral("groupName")).toString(),
            url.isNull() ? std::nullopt : std::optional<QString>(url.toString()), finished, parent);
        return ScreenInstance{kGroupEditView, model};
    });

    ScreenRegistry::define(QStringLiteral("AddMembersSheet"), [host](const ScreenRequest& request, QObject* parent) {
        const QStringList ids = request.arguments.value(QStringLiteral("memberIds")).toStringList();
        const int max = request.arguments.value(QStringLiteral("maxMembers"), 50).toInt();
        QPointer<RouteAnswer> answer(answerOf(request));
        const std::function<void()> close = closerFor(host, request);
        auto finished = [answer, close](QStringList picked) {
            if (answer) answer->value = picked;
            close();
        };
        auto* model = new AddMembersSheet(searchByUsername, host.snackBars(), QSet<QString>(ids.begin(), ids.end()),
                                          max, finished, parent);
        return ScreenInstance{kAddMembersView, model};
    });

    ScreenRegistry::define(QStringLiteral("AddContactToGroupSheet"), [&scope, host](const ScreenRequest& request,
                                                                                    QObject* parent) {
        auto* model = new AddContactToGroupSheet(
            AddContactToGroupActions::live(scope), host.snackBars(),
            request.arguments.value(QStringLiteral("contactId")).toString(),
            request.arguments.value(QStringLiteral("contactName")).toString(), closerFor(host, request), parent);
        return ScreenInstance{kAddContactView, model};
    });
}

QCoro::Task<std::optional<GroupEditResult>> openGroupEdit(Navigator& navigator, QString conversationId,
                                                          QString groupName, std::optional<QString> avatarUrl,
                                                          bool asDialog) {
    QVariantMap arguments{{"conversationId", conversationId},
                          {"groupName", groupName},
                          {"avatarUrl", avatarUrl ? QVariant(*avatarUrl) : QVariant()}};
    auto opening = openAndWait(navigator, QStringLiteral("GroupEditScreen"), arguments, asDialog);
    const std::optional<QVariant> answer = co_await std::move(opening);
    if (!answer) co_return std::nullopt;
    const QVariantMap saved = answer->toMap();
    GroupEditResult result;
    if (saved.contains(QStringLiteral("name"))) result.name = saved.value(QStringLiteral("name")).toString();
    if (saved.contains(QStringLiteral("avatarUrl")))
        result.avatarUrl = saved.value(QStringLiteral("avatarUrl")).toString();
    co_return result;
}

void answerRoute(const QVariantMap& routeArguments, QVariant value) {
    auto* answer = dynamic_cast<RouteAnswer*>(routeArguments.value(QStringLiteral("answer")).value<QObject*>());
    if (answer) answer->value = std::move(value);
}

QCoro::Task<std::optional<QStringList>> openAddMembersSheet(Navigator& navigator, QStringList memberIds,
                                                            int maxMembers) {
    QVariantMap arguments{{"memberIds", memberIds}, {"maxMembers", maxMembers}};
    auto opening = openAndWait(navigator, QStringLiteral("AddMembersSheet"), arguments, true);
    const std::optional<QVariant> answer = co_await std::move(opening);
    if (!answer) co_return std::nullopt;
    co_return answer->toStringList();
}

QCoro::Task<> showAddContactToGroupSheet(Navigator& navigator, QString contactId, QString contactName) {
    if (contactId.isEmpty()) co_return;
    QVariantMap arguments{{"contactId", contactId}, {"contactName", contactName}};
    auto opening = openAndWait(navigator, QStringLiteral("AddContactToGroupSheet"), arguments, true);
    co_await std::move(opening);
}

}  // namespace velm::app
