// A start-up that stopped before the sign-in routing existed (no keychain, no configuration)
// must say so on the first page: nothing more will load, so a spinner would wait for good.
#include "platform/system_theme.h"
#include "tests/support/preferences_scope.h"
#include "velm_rodavuz/shell/app_root_state.h"
#include "velm_rodavuz/theme/theme_notifier.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <memory>

using namespace velm;
using namespace velm::app;

namespace {

// Collects the texts a user could see, each parent before its children. A hidden item ends the
// walk for its whole subtree. Items without a text property give an empty string and are skipped.
QStringList startUpPageTexts(QQuickItem* item) {
    QStringList texts;
    if (!item || !item->isVisible()) return texts;
    const QString text = item->property("text").toString();
    if (!text.isEmpty()) texts << text;
    for (QQuickItem* child : item->childItems()) texts << startUpPageTexts(child);
    return texts;
}

// Looks for a visible busy indicator that is running. The type is matched by its class name, so no
// private Qt header is needed, and inherits() also accepts types derived from it.
bool startUpPageSpins(QQuickItem* item) {
    if (!item || !item->isVisible()) return false;
    if (item->inherits("QQuickBusyIndicator") && item->property("running").toBool()) return true;
    for (QQuickItem* child : item->childItems())
        if (startUpPageSpins(child)) return true;
    return false;
}

// The two cases are opposites: with an error the page shows the reason and nothing spins, and with
// an empty error it shows the loading text and a spinner.
TEST(StartUpErrorView, AStoppedStartUpSaysWhyWhereItWouldOtherwiseLoadForGood) {
    struct Case {
        const char* error;
        const char* shown;
    };
    const Case cases[] = {
        {"keychain: Unknown error", "velm chat could not start: keychain: Unknown error"},
        {"", "Loading velm..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        test::PreferencesScope prefs;
        FrameScheduler frames;
        platform::FixedSystemTheme system{false};
        ThemeNotifier theme;
        // The null arguments stand for a start-up that never got as far as the sign-in values. The
        // objects passed by reference are declared earlier and so outlive the root.
        AppRootState root{theme, system, frames, nullptr, nullptr};
        root.setStartUpError(QString::fromUtf8(c.error));
        root.startRouting();  // without the sign-in values there is nothing to route

        // The engine, window and component are declared before the view, so the view is destroyed
        // first, while the things it uses still exist.
        QQmlEngine engine;
        QQuickWindow window;
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/velm/qml/shell/AuthWrapper.qml")));
        ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
        std::unique_ptr<QObject> view(
            component.createWithInitialProperties({{"rootState", QVariant::fromValue<QObject*>(&root)}}));
        ASSERT_TRUE(view) << component.errorString().toStdString();
        auto* item = qobject_cast<QQuickItem*>(view.get());
        // This sets only the visual parent. The unique_ptr still owns the item and removes it from
        // the window when the round ends.
        item->setParentItem(window.contentItem());
        window.resize(640, 480);
        item->setSize(QSizeF(640, 480));
        window.show();
        // Lets pending events such as the show and deferred QML work run before the item tree is
        // read.
        QCoreApplication::processEvents();

        EXPECT_TRUE(startUpPageTexts(window.contentItem()).contains(QString::fromUtf8(c.shown)))
            << startUpPageTexts(window.contentItem()).join(" | ").toStdString();
        // The expected value is true only for the empty error, whose first character is the
        // terminating zero.
        EXPECT_EQ(startUpPageSpins(window.contentItem()), *c.error == '\0');
    }
}

}  // namespace
