#include "velm_rodavuz/screens/group_info/group_info_section.h"

#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_rodavuz/screens/contact_info/profile_media_tabs.h"
#include "velm_rodavuz/screens/group_info/group_chat_refresh.h"
#include "velm_rodavuz/screens/group_info/group_info_backend.h"
#include "velm_rodavuz/screens/group_info/group_info_screen.h"
#include "velm_rodavuz/screens/home/people_sections.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/screens/media/avatar_full_screen_page.h"
#include "velm_rodavuz/widgets/group_avatar_loader.h"

#include <QPointer>

namespace velm::app {

namespace {
const QUrl kGroupInfoView(QStringLiteral("qrc:/velm/qml/group_info/GroupInfoScreen.qml"));
const QUrl kAvatarPageView(QStringLiteral("qrc:/velm/qml/media/AvatarFullScreenPage.qml"));
}  // namespace

void defineGroupInfoSection(core::ProviderScope& scope, const PeopleSectionsHost& host) {
    ScreenRegistry::define(QStringLiteral("GroupInfoScreen"), [&scope, host](const ScreenRequest& request, QObject* parent) {
        const QVariantMap& args = request.arguments;
        GroupInfoScreen::Host screenHost;
        screenHost.navigator = host.navigator;
        screenHost.snackBars = host.snackBars;
        screenHost.dialogs = host.dialogs;
        screenHost.opener = chatOpenerFor(scope, host, request);
        screenHost.close = routeCloser(host.navigator, args.value(QStringLiteral("routeHandle")).toInt());
        // The chat that opened the page moves to the message a starred row asks for.
        QPointer<GroupInfoAnswer> answer(qobject_cast<GroupInfoAnswer*>(args.value(QStringLiteral("answer")).value<QObject*>()));
        screenHost.goToMessage = [close = screenHost.close, answer](const QString& messageId) {
            if (close) close();
            if (answer) Q_EMIT answer->goToMessage(messageId);
        };
        screenHost.scope = &scope;
        screenHost.ensureFriendshipsLoaded = []() -> QCoro::Task<> {
            chat::FriendshipService friendships;
            auto loading = friendships.ensureCacheLoaded();
            co_await std::move(loading);
        };
        const QString conversationId = args.value(QStringLiteral("conversationId")).toString();
        // Deleting from the media tabs reloads the chat list and the conversation.
        ProfileMediaServices media;
        media.notifyMessagesChanged = [&scope, conversationId]() { notifyChatListMessagesChanged(scope, conversationId); };
        auto* model = new GroupInfoScreen(chatGroupInfoBackend(scope), std::move(screenHost), conversationId,
                                          args.value(QStringLiteral("groupName")).toString(), std::move(media), parent);
        model->start();
        return ScreenInstance{kGroupInfoView, model};
    });
    ScreenRegistry::define(QStringLiteral("AvatarFullScreenPage"), [](const ScreenRequest& request, QObject* parent) {
        const QVariantMap& args = request.arguments;
        // A network picture is fetched as its owner's: a person's from their folder of the
        // avatars bucket, a group's from the bucket.
        const QString userId = args.value(QStringLiteral("userId")).toString();
        const QString conversationId = args.value(QStringLiteral("conversationId")).toString();
        AvatarFullScreenPage::Load load;
        if (!userId.isEmpty()) load = AvatarFullScreenPage::personsPicture(GroupAvatarLoader::live(), userId);
        else if (!conversationId.isEmpty())
            load = AvatarFullScreenPage::groupsPicture(GroupAvatarLoader::live(), conversationId);
        auto* model = new AvatarFullScreenPage(args.value(QStringLiteral("imageSource")).toString(),
                                               args.value(QStringLiteral("title")).toString(),
                                               args.value(QStringLiteral("heroTag")).toString(),
                                               args.value(QStringLiteral("placeholderInitial")).toString(),
                                               std::move(load), parent);
        model->setHeroFrom(args.value(QStringLiteral("heroFrom")).toRectF());
        model->start();
        return ScreenInstance{kAvatarPageView, model};
    });
}

}  // namespace velm::app
