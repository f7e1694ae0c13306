#include "velm_rodavuz/utils/responsive_helper.h"

#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/responsive_navigation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velm::app {
namespace {

TEST(ResponsiveHelperTest, WidthAndPlatformGiveTheLayout) {
    struct Case {
        double width;
        TargetPlatform platform;
        bool desktop;
    };
    const Case cases[] = {
        {599.9, TargetPlatform::windows, false}, {600, TargetPlatform::windows, true},
        {700, TargetPlatform::windows, true},    {700, TargetPlatform::linux, true},
        {700, TargetPlatform::macOS, true},      {700, TargetPlatform::android, false},
        {700, TargetPlatform::iOS, false},       {899.9, TargetPlatform::android, false},
        {900, TargetPlatform::android, true},    {900, TargetPlatform::fuchsia, true},
        {1280, TargetPlatform::iOS, true},       {320, TargetPlatform::linux, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResponsiveHelper::shouldShowDesktopLayout(c.width, c.platform), c.desktop)
            << c.width << " on platform " << int(c.platform);
}

TEST(ResponsiveHelperTest, DialogConstraintsByWidth) {
    struct Case {
        double width, maxWidth, maxHeight;
    };
    const double inf = INFINITY;
    const Case cases[] = {{599, inf, inf}, {600, 500, 700}, {650, 500, 700}, {899, 500, 700}, {900, 600, 800}, {1000, 600, 800}};
    for (const Case& c : cases) {
        DialogConstraints got = ResponsiveHelper::getDialogConstraints(c.width);
        EXPECT_EQ(got.maxWidth, c.maxWidth) << c.width;
        EXPECT_EQ(got.maxHeight, c.maxHeight) << c.width;
    }
}

TEST(ResponsiveHelperTest, PushResponsiveOpensADialogOnTheDesktopLayoutAndAPageOtherwise) {
    Navigator navigator;
    navigator.push(QStringLiteral("home"));
    ResponsiveRoute dialog = pushResponsive(navigator, 650, TargetPlatform::windows, QStringLiteral("settings"));
    EXPECT_TRUE(dialog.asDialog);
    EXPECT_EQ(dialog.constraints.maxWidth, 500);
    EXPECT_EQ(navigator.routes().back().kind, RouteKind::dialog);
    EXPECT_TRUE(navigator.close(dialog.handle));

    ResponsiveRoute page = pushResponsive(navigator, 650, TargetPlatform::android, QStringLiteral("settings"));
    EXPECT_FALSE(page.asDialog);
    EXPECT_EQ(navigator.routes().back().kind, RouteKind::page);
    navigator.pop();

    // The screens' own opening takes the width the window reported to the navigator.
    const struct {
        double windowWidth;
        bool asDialog;
        double maxWidth;
    } windows[] = {{0, false, INFINITY}, {400, false, INFINITY}, {650, true, 500}, {1000, true, 600}};
    for (const auto& w : windows) {
        navigator.setWindowWidth(w.windowWidth);
        const ResponsiveRoute route = pushResponsive(navigator, QStringLiteral("settings"));
        EXPECT_EQ(route.asDialog, w.asDialog) << w.windowWidth;
        EXPECT_EQ(route.constraints.maxWidth, w.maxWidth) << w.windowWidth;
        if (route.asDialog) navigator.close(route.handle);
        else navigator.pop();
    }
}

}  // namespace
}  // namespace velm::app
