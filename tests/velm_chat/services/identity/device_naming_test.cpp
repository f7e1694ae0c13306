#include "velm_chat/services/identity/device_naming.h"

#include <gtest/gtest.h>

namespace velm::chat {
namespace {

// Two computers of one account must differ in every list and removal dialog: the name
// carries the host name, and a Linux computer is not called a Windows PC.
TEST(DeviceNaming, AComputerIsNamedAfterItsPlatformAndItsHost) {
    struct Case {
        const char* platform;
        const char* host;
        const char* name;
    };
    const QList<Case> cases{{"linux", "orla-laptop", "Linux PC (orla-laptop)"},
                            {"linux", "  desk-7 \n", "Linux PC (desk-7)"},
                            {"linux", "", "Linux PC"},
                            {"windows", "office", "Windows PC (office)"},
                            {"macos", "", "Mac"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device_naming::thisDeviceName(QString::fromLatin1(c.platform), QString::fromLatin1(c.host)),
                  QString::fromLatin1(c.name));
    }
    EXPECT_TRUE(device_naming::platformDeviceName(QStringLiteral("beos")).isEmpty());
}

}  // namespace
}  // namespace velm::chat
