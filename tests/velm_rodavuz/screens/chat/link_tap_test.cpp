#include "velm_rodavuz/screens/chat/bubbles/link_tap.h"

#include "tests/support/task_runner.h"

#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <gtest/gtest.h>

using namespace velm::app;

namespace {
class LinkTapTest : public ::testing::Test {
protected:
    void tap(const QString& link, std::optional<QString> answer, bool launches = true) {
        dialogs.setScript([answer](const DialogRequest&) { return answer; });
        LinkLauncher launch = [this, launches](const QUrl& url) {
            opened << url.toString();
            return launches;
        };
        velm::test::runTask(handleLinkTap(link, &dialogs, &snacks, launch));
    }
    Navigator nav;
    DialogService dialogs{nav};
    SnackBarHost snacks;
    QStringList opened;
};
}  // namespace

TEST_F(LinkTapTest, OpensOnlyAfterConfirmation) {
    tap("www.example.org/a", QString("Open Link"));
    EXPECT_EQ(opened, QStringList({"https://www.example.org/a"}));  // no scheme: https in front
    ASSERT_EQ(dialogs.asked().size(), 1u);
    EXPECT_EQ(dialogs.asked()[0].title, "Open Link");
    EXPECT_EQ(dialogs.asked()[0].actions, QStringList({"Cancel", "Open Link"}));

    tap("https://example.org", QString("Cancel"));
    tap("https://example.org", std::nullopt);  // dismissed
    EXPECT_EQ(opened.size(), 1);
    EXPECT_TRUE(snacks.shown().isEmpty());
}

TEST_F(LinkTapTest, ALinkNothingOpensIsReported) {
    tap("http://example.org", QString("Open Link"), false);
    EXPECT_EQ(snacks.shown(), QStringList({"Could not open link"}));
}
