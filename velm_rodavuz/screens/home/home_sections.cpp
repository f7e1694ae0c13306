#include "velm_rodavuz/screens/home/home_sections.h"

#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"
#include "velm_rodavuz/screens/home/desktop_layout.h"
#include "velm_rodavuz/screens/home/screen_registry.h"

#include <QPointer>

namespace velm::app {

namespace {

const QUrl kChatListSection(QStringLiteral("qrc:/velm/qml/ChatListSection.qml"));

}  // namespace

void defineChatListSection(core::ProviderScope& scope, std::function<Navigator&()> navigator) {
    ScreenRegistry::define(QStringLiteral("ChatListScreen"), [&scope, navigator](const ScreenRequest& request,
                                                                                 QObject* parent) {
        ChatListScreenConfig config;
        config.isDesktop = request.arguments.value(QStringLiteral("mode")).toString() == QStringLiteral("desktop");
        if (config.isDesktop) {
            // The split view that asked for the list takes its selections.
            QPointer<DesktopLayout> layout(
                qobject_cast<DesktopLayout*>(request.arguments.value(QStringLiteral("layout")).value<QObject*>()));
            config.onChatSelected = [layout](const QVariantMap& chosen) {
                if (!layout) return;
                layout->onChatSelected(chosen.value(QStringLiteral("chatId")).toString(),
                                       chosen.value(QStringLiteral("contactId")).toString(),
                                       chosen.value(QStringLiteral("contactName")).toString(),
                                       chosen.value(QStringLiteral("isGroup")).toBool(),
                                       chosen.value(QStringLiteral("isNoteToSelf")).toBool());
            };
        }
        auto* state = new ChatListScreenState(scope, navigator(), std::move(config), {}, parent);
        return ScreenInstance{kChatListSection, state};
    });
}

}  // namespace velm::app
