#include "velm_rodavuz/screens/group_info/group_info_section.h"

#include "velm_rodavuz/screens/chat/starred_messages_screen.h"
#include "velm_rodavuz/screens/group_info/group_info_backend.h"
#include "velm_rodavuz/screens/group_info/group_info_screen.h"
#include "velm_rodavuz/screens/home/people_sections.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/screens/media/avatar_full_screen_page.h"

namespace velm::app {

namespace {
const QUrl kGroupInfoView(QStringLiteral("qrc:/velm/qml/GroupInfoScreen.qml"));
const QUrl kAvatarPageView(QStringLiteral("qrc:/velm/qml/AvatarFullScreenPage.qml"));
const QUrl kGroupStarredView(QStringLiteral("qrc:/velm/qml/StarredMessagesScreen.qml"));
}  // namespace

void defineGroupInfoSection(core::ProviderScope& scope, const PeopleSectionsHost& host) {
    ScreenRegistry::define(QStringLiteral("GroupInfoScreen"), [&scope, host](const ScreenRequest& request, QObject* parent) {
        const QVariantMap& args = request.arguments;
        GroupInfoScreen::Host screenHost{host.navigator, host.snackBars, host.dialogs, chatOpenerFor(scope, host, request),
                                         routeCloser(host.navigator, args.value(QStringLiteral("routeHandle")).toInt())};
        auto* model = new GroupInfoScreen(chatGroupInfoBackend(scope), std::move(screenHost),
                                          args.value(QStringLiteral("conversationId")).toString(),
                                          args.value(QStringLiteral("groupName")).toString(), parent);
        model->start();
        return ScreenInstance{kGroupInfoView, model};
    });
    ScreenRegistry::define(QStringLiteral("StarredMessagesScreen"), [host](const ScreenRequest& request, QObject* parent) {
        const QVariantMap& args = request.arguments;
        StarredMessagesScreen::Input in;
        in.conversationId = args.value(QStringLiteral("conversationId")).toString();
        in.title = args.value(QStringLiteral("title")).toString();
        // "Open in chat" leaves the list; the details page under it stays.
        std::function<void()> close = routeCloser(host.navigator, args.value(QStringLiteral("routeHandle")).toInt());
        in.jump = [close](const QString&) {
            if (close) close();
        };
        auto* model = new StarredMessagesScreen(std::move(in), {}, parent);
        model->start();
        return ScreenInstance{kGroupStarredView, model};
    });
    ScreenRegistry::define(QStringLiteral("AvatarFullScreenPage"), [](const ScreenRequest& request, QObject* parent) {
        const QVariantMap& args = request.arguments;
        auto* model = new AvatarFullScreenPage(args.value(QStringLiteral("imageSource")).toString(),
                                               args.value(QStringLiteral("title")).toString(),
                                               args.value(QStringLiteral("heroTag")).toString(),
                                               args.value(QStringLiteral("placeholderInitial")).toString(), parent);
        return ScreenInstance{kAvatarPageView, model};
    });
}

}  // namespace velm::app
