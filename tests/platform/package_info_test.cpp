/*
 * Checks how packageInfo() splits the application version that QCoreApplication holds into a
 * version and a build number. That text is shared by the whole process, so the fixture captures it
 * before each test and puts it back afterwards.
 */
#include "platform/package_info.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

class PackageInfoTest : public ::testing::Test {
protected:
    ~PackageInfoTest() override { QCoreApplication::setApplicationVersion(saved); }
    QString saved = QCoreApplication::applicationVersion();
};

TEST_F(PackageInfoTest, TheVersionTextSplitsAtItsFirstPlus) {
    struct Case {
        const char* text;
        const char* version;
        const char* build;
    };
    // The third text shows two rules at once: outer whitespace is trimmed, and later pluses stay
    // in the build number.
    const Case cases[] = {{"1.4.0+27", "1.4.0", "27"}, {"1.4.0", "1.4.0", ""}, {" 2.0+7+rc \n", "2.0", "7+rc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QCoreApplication::setApplicationVersion(QString::fromUtf8(c.text));
        const auto info = velm::platform::packageInfo();
        EXPECT_EQ(info.version, QString::fromUtf8(c.version));
        EXPECT_EQ(info.buildNumber, QString::fromUtf8(c.build));
    }
    // An empty text makes the call throw instead of returning empty fields.
    QCoreApplication::setApplicationVersion(QString());
    EXPECT_THROW(velm::platform::packageInfo(), std::runtime_error);
}

}  // namespace
