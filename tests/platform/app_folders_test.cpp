/*
 * Checks that the application folders lie below a temporary root and exist while a TempDir is
 * alive, and return to their earlier place once it is gone.
 */
#include "platform/app_folders.h"
#include "tests/support/temp_dir.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace velm;

TEST(AppFolders, TestsPointEveryFolderBelowATemporaryRoot) {
    EXPECT_TRUE(platform::SystemAppFolders().applicationSupport().endsWith("/velm/velm chat"));
    // Read before the TempDir exists, for the comparison after its scope ends.
    QString before = platform::AppFolders::instance().applicationSupport();
    {
        test::TempDir tmp;
        auto& f = platform::AppFolders::instance();
        for (const QString& p : {f.applicationSupport(), f.temporary(), f.documents(), f.downloads()}) {
            EXPECT_TRUE(p.startsWith(tmp.path())) << qPrintable(p);
            EXPECT_TRUE(QDir(p).exists()) << qPrintable(p);
        }
    }
    EXPECT_EQ(platform::AppFolders::instance().applicationSupport(), before);
}
