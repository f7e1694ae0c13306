// The student and group names of the parent's enrolments: built once from the enrolments
// (the local table first, the backend only while it holds none), kept until clearCache, a
// failed read not kept.
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_http_transport.h"
#include "tests/support/jwt_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_rodavuz/school/app_database.h"
#include "velm_rodavuz/school/enrollment_name_service.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace {

using Names = QHash<QString, QString>;

class EnrollmentNameServiceTest : public ::testing::Test {
protected:
    EnrollmentNameServiceTest() {
        supabase::SupabaseClientOptions options;
        options.secureStore = &store;
        options.transport = transport;
        transport->handler = [this](const supabase::HttpRequest& r) {
            if (r.url.path().endsWith("/auth/v1/token")) {
                const QJsonObject session{{"access_token", test::jwtExpiringIn(3600, parentId.toUtf8())},
                                          {"token_type", "bearer"},
                                          {"expires_in", 3600},
                                          {"refresh_token", "refresh"},
                                          {"user", QJsonObject{{"id", parentId}, {"email", "p@example.org"}}}};
                return supabase::HttpResponse{200, {}, QJsonDocument(session).toJson()};
            }
            ++enrolmentReads;
            if (refuses) return supabase::HttpResponse{401, {}, R"({"code":"PGRST301","message":"JWT expired"})"};
            return supabase::HttpResponse{200, {}, QJsonDocument(backendRows).toJson()};
        };
        test::runTask(supabase::SupabaseClient::initialize(QUrl("http://127.0.0.1:9"), "anon-key", options));
        test::runTask(supabase::SupabaseClient::instance().auth().signInWithPassword("p@example.org", "secret"));
    }
    ~EnrollmentNameServiceTest() override {
        supabase::SupabaseClient::dispose();
        AppDatabase::disposeInstance();
    }

    test::FakeClockScope clock;
    test::TempDir dir;
    test::LogCapture logs;
    platform::InMemorySecureStore store;
    std::shared_ptr<test::FakeHttpTransport> transport = std::make_shared<test::FakeHttpTransport>();
    QJsonArray backendRows{
        QJsonObject{{"id", "e1"}, {"student_external_id", "mia"}, {"student_name", "Mia"}, {"group_id", "g1"}, {"group_name", "Ladybirds"}},
        QJsonObject{{"id", "e2"}, {"student_external_id", "mia"}, {"student_name", "Mia B."}, {"group_id", "g2"}},
        QJsonObject{{"id", "e3"}, {"student_external_id", "tom"}, {"group_id", QJsonValue()}},
        QJsonObject{{"id", "e4"}, {"student_external_id", ""}, {"student_name", "Nobody"}, {"group_id", "g3"}, {"group_name", "Owls"}},
    };
    int enrolmentReads = 0;
    bool refuses = false;
    QString parentId = QStringLiteral("parent-1");
};

TEST_F(EnrollmentNameServiceTest, TheMapsComeFromTheEnrolmentsReadOnceUntilTheCacheIsCleared) {
    EnrollmentNameService names;
    // The same child in two groups: one student entry (the later name wins), two groups; a
    // group without a name maps to itself, a student without one to the id.
    EXPECT_EQ(test::runTask(names.getStudentNameMap()), (Names{{"mia", "Mia B."}, {"tom", "tom"}}));
    EXPECT_EQ(test::runTask(names.getGroupNameMap()), (Names{{"g1", "Ladybirds"}, {"g2", "g2"}, {"g3", "Owls"}}));
    EXPECT_EQ(test::runTask(names.getStudentNameMap()), (Names{{"mia", "Mia B."}, {"tom", "tom"}}));
    EXPECT_EQ(enrolmentReads, 1);
    EXPECT_EQ(logs.texts().filter("✅ Built student name map with 2 entries").size(), 1);

    backendRows = QJsonArray{QJsonObject{{"id", "e5"}, {"student_external_id", "ben"}, {"student_name", "Ben"}}};
    EXPECT_EQ(test::runTask(names.getStudentNameMap()).value("ben"), QString());
    names.clearCache();
    EXPECT_EQ(test::runTask(names.getStudentNameMap()), (Names{{"ben", "Ben"}}));
    EXPECT_EQ(enrolmentReads, 2);
}

// The enrolment read never fails (a refusal reads as none), so the empty answer is kept
// like any other until the next clearCache, which every refresh of the list runs.
TEST_F(EnrollmentNameServiceTest, ARefusedReadGivesEmptyMapsUntilTheCacheIsCleared) {
    refuses = true;
    EnrollmentNameService names;
    EXPECT_TRUE(test::runTask(names.getStudentNameMap()).isEmpty());
    EXPECT_TRUE(test::runTask(names.getGroupNameMap()).isEmpty());
    refuses = false;
    names.clearCache();
    EXPECT_EQ(test::runTask(names.getStudentNameMap()).value("tom"), "tom");
    EXPECT_EQ(enrolmentReads, 2);
}

// One cache serves the calendar and the students' screens for the program's life: the
// next account signed in never gets the names read for the one before.
TEST_F(EnrollmentNameServiceTest, AnotherAccountSignedInReadsItsOwnNames) {
    EnrollmentNameService names;
    EXPECT_EQ(test::runTask(names.getStudentNameMap()).value("mia"), "Mia B.");
    parentId = QStringLiteral("parent-2");
    backendRows = QJsonArray{QJsonObject{{"id", "e9"}, {"student_external_id", "zoe"}, {"student_name", "Zoe"}}};
    test::runTask(supabase::SupabaseClient::instance().auth().signInWithPassword("q@example.org", "secret"));
    EXPECT_EQ(test::runTask(names.getStudentNameMap()), (Names{{"zoe", "Zoe"}}));
    EXPECT_EQ(enrolmentReads, 2);
}

TEST_F(EnrollmentNameServiceTest, StoredEnrolmentsAnswerWithoutTheBackend) {
    ParentEnrollmentsCompanion row;
    row.enrollmentId = QStringLiteral("local-1");
    row.parentUserId = QStringLiteral("parent-1");
    row.studentExternalId = QStringLiteral("ava");
    row.studentName = QStringLiteral("Ava");
    row.groupId = QStringLiteral("g9");
    row.companyId = QStringLiteral("school");
    row.createdAt = row.updatedAt = QStringLiteral("2025-01-01T00:00:00");
    row.syncedAt = QStringLiteral("2025-01-01T00:00:00Z");
    AppDatabase::instance().upsertParentEnrollment(row);
    EnrollmentNameService names;
    EXPECT_EQ(test::runTask(names.getStudentNameMap()), (Names{{"ava", "Ava"}}));
    EXPECT_EQ(test::runTask(names.getGroupNameMap()), (Names{{"g9", "g9"}}));
    EXPECT_EQ(enrolmentReads, 0);
}

}  // namespace
