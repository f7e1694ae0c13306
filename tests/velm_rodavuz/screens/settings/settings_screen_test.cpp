// The settings page as the shell defines it: its Theme row's dialog switches the running
// program's theme at once and remembers the choice.
#include "velm_rodavuz/screens/settings/settings_screen.h"

#include "platform/preferences.h"
#include "platform/system_theme.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/qt_warning_capture.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_rodavuz/shell/app_root_state.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/theme_notifier.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace {

class SettingsScreenTest : public ::testing::Test {
protected:
    SettingsScreenTest() {
        qtWarnings.install();
        qtWarnings.clear();
        defineSettingsSection([this]() -> ThemeNotifier& { return theme; },
                              [this]() -> SnackBarHost& { return root.snackBars(); });
    }
    ~SettingsScreenTest() override {
        ScreenRegistry::undefine(QStringLiteral("SettingsScreen"));
        qtWarnings.restore();
    }

    static void clickCentre(QQuickWindow& window, QQuickItem* item) {
        QTest::mouseClick(&window, Qt::LeftButton, {},
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        QCoreApplication::processEvents();
    }
    // The shown radio of the theme dialog with this label (the dialog lies in the overlay,
    // so the visual tree is walked).
    static QQuickItem* choice(QQuickItem* under, const QString& label) {
        for (QQuickItem* item : under->childItems()) {
            if (!item->isVisible()) continue;
            if (item->inherits("QQuickRadioButton") && item->property("text").toString() == label) return item;
            if (QQuickItem* found = choice(item, label)) return found;
        }
        return nullptr;
    }
    static QQuickItem* choice(QQuickWindow& window, const QString& label) { return choice(window.contentItem(), label); }

    test::PreferencesScope prefs;
    FrameScheduler frames;
    platform::FixedSystemTheme system{false};
    ThemeNotifier theme;
    AppRootState root{theme, system, frames, nullptr, nullptr};
    test::QtWarningCapture qtWarnings;
};

TEST_F(SettingsScreenTest, TheThemeDialogSwitchesTheThemeAtOnceAndRemembersIt) {
    QObject owner;
    const ScreenInstance settings = ScreenRegistry::create(ScreenRequest{QStringLiteral("SettingsScreen"), {}, {}}, &owner);
    ASSERT_NE(qobject_cast<SettingsScreen*>(settings.model), nullptr) << "the shell's settings page, not a placeholder";
    EXPECT_EQ(settings.source.fileName(), QStringLiteral("SettingsScreen.qml"));

    QObject* colors = root.property("colors").value<QObject*>();
    ASSERT_NE(colors, nullptr);
    ASSERT_FALSE(colors->property("dark").toBool());
    QQmlEngine engine;
    QQuickWindow window;
    auto view = test::showThemedScreen(
        engine, window, test::themedScreenFrame("SettingsScreen", "model"),
        {{"model", QVariant::fromValue(settings.model)}, {"colors", QVariant::fromValue(colors)}}, QSize(800, 600));
    ASSERT_TRUE(view);
    auto* row = view->findChild<QQuickItem*>(QStringLiteral("themeRow"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(settings.model->property("themeLabel").toString(), QStringLiteral("System Default"));

    struct Case {
        const char* label;
        ThemeMode mode;
        const char* stored;
        bool dark;
    };
    for (const Case& c : {Case{"Dark", ThemeMode::dark, "dark", true}, Case{"Light", ThemeMode::light, "light", false},
                          Case{"System Default", ThemeMode::system, "system", false}}) {
        SCOPED_TRACE(c.label);
        clickCentre(window, row);
        QQuickItem* radio = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (radio = choice(window, QString::fromLatin1(c.label))) != nullptr; }, 2000));
        QTest::qWait(400);  // the dialog's opening transition ends
        clickCentre(window, radio);
        EXPECT_EQ(theme.mode(), c.mode);
        EXPECT_EQ(colors->property("dark").toBool(), c.dark) << "the running program's colours follow at once";
        EXPECT_EQ(platform::Preferences::instance().getString(QString::fromLatin1(ThemeNotifier::kPreferenceKey)),
                  QString::fromLatin1(c.stored));
        EXPECT_EQ(settings.model->property("themeLabel").toString(), QString::fromLatin1(c.label));
        // The dialog closed with the choice.
        EXPECT_TRUE(QTest::qWaitFor([&] { return choice(window, QString::fromLatin1(c.label)) == nullptr; }, 2000));
    }
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

}  // namespace
