/*
 * Registers one factory under two screen names, so the pushed page and the split-view pane load
 * the same QML file, each with a new ChatScreenState built from its own request. The same URL also
 * serves the early read.
 */
#include "velm_rodavuz/screens/chat/chat_screen_section.h"

#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/shell/root_state.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/logger.h"

#include <QQmlComponent>

namespace velm::app {

namespace {
const QUrl kChatScreen(QStringLiteral("qrc:/velm/qml/chat/ChatScreen.qml"));
}  // namespace

void defineChatScreenSection(core::ProviderScope& scope, std::function<RootState&()> root) {
    // The scope is kept by reference and the root as a callable, so both must stay valid for as
    // long as the registry can call this factory, not just during this function.
    auto factory = [&scope, root](const ScreenRequest& request, QObject* parent) {
        Logger::info(QStringLiteral("🔄 CHAT SCREEN: Building chat screen (rebuild detected)"));
        RootState& r = root();
        ChatScreenState::Host host{scope, r.navigator(), r.snackBars(), FrameScheduler::instance(), &r.dialogs(),
                                   r.lifecycle()};
        auto* state = new ChatScreenState(host, ChatScreenConfig::fromArguments(request.arguments), {}, parent);
        return ScreenInstance{kChatScreen, state};
    };
    ScreenRegistry::define(QStringLiteral("ChatScreen"), factory);
    ScreenRegistry::define(QStringLiteral("chat"), factory);
}

std::unique_ptr<QQmlComponent> readChatScreenAhead(QQmlEngine& engine) {
    return std::make_unique<QQmlComponent>(&engine, kChatScreen, QQmlComponent::Asynchronous);
}

}  // namespace velm::app
