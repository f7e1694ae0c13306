/*
 * Registers a factory that, for each request, gathers the screen's services, turns the request's
 * arguments into shared content and returns a new view model together with the QML view that shows
 * it.
 */
#include "velm_rodavuz/screens/share_target/share_target_section.h"

#include "velm_rodavuz/screens/home/people_sections.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/screens/share_target/share_target_view_model.h"

namespace velm::app {

namespace {
const QUrl kShareTargetView(QStringLiteral("qrc:/velm/qml/share_target/ShareTargetScreen.qml"));
}  // namespace

void defineShareTargetSection(core::ProviderScope& scope, const PeopleSectionsHost& host) {
    // The scope is captured by reference and must outlive the registration; the host is captured
    // by value.
    ScreenRegistry::define(QStringLiteral("ShareTargetScreen"), [&scope, host](const ScreenRequest& request, QObject* parent) {
        ShareTargetActions actions;
        actions.opener = chatOpenerFor(scope, host, request);
        actions.navigator = host.navigator;
        actions.snacks = &host.snackBars();
        actions.dialogs = &host.dialogs();
        auto* model = new ShareTargetViewModel(std::move(actions), SharedContent::fromArguments(request.arguments), parent);
        return ScreenInstance{kShareTargetView, model};
    });
}

}  // namespace velm::app
