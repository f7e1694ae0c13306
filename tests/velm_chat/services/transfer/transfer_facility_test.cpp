#include "velm_chat/services/transfer/transfer_facility.h"

#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scripted_server.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using chat::TaskStatus;
using Reply = test::ScriptedServer::Reply;

namespace {

const QString kPath = QStringLiteral("/storage/v1/object/media_files/encrypted_image_messages/u/m.enc");

QCoro::Task<chat::TaskHeaders> bearer(QByteArray token) {
    co_return chat::TaskHeaders{{"Authorization", "Bearer " + token}, {"Content-Type", "application/octet-stream"}};
}

class TransferFacilityTest : public ::testing::Test {
protected:
    TransferFacilityTest() {
        facility.registerCallbacks(
            QStringLiteral("default"),
            [this](chat::TaskStatusUpdate u) {
                statuses.push_back(u.status);
                if (u.status == TaskStatus::complete || u.status == TaskStatus::failed || u.status == TaskStatus::canceled) {
                    last = u;
                    finished = true;
                }
            },
            [this](chat::TaskProgressUpdate p) { progress.push_back(p.progress); });
    }

    chat::UploadTask task(int bytes) {
        body = QByteArray(bytes, 'x');
        QFile f(QDir(dirs.path()).filePath("m.enc"));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body);
        chat::UploadTask t;
        t.taskId = QStringLiteral("m");
        t.url = QUrl(server.url().toString() + kPath);
        t.baseDirectory = dirs.path();
        t.filename = QStringLiteral("m.enc");
        t.metaData = QStringLiteral("{\"_owner\":\"u\"}");
        t.retries = 2;
        // Every attempt asks for the credentials of its own moment.
        t.headers = [this] { return bearer("token-" + QByteArray::number(++asked)); };
        return t;
    }
    // Time moves on while waiting, so the back-off between attempts runs out.
    bool runToEnd() {
        return test::waitUntil(
            [this] {
                fake.clock.advance(100);
                return finished;
            },
            20000);
    }

    test::TempDir dirs;
    test::FakeClockScope fake;
    test::ScriptedServer server;
    chat::TransferFacility facility;
    QByteArray body;
    int asked = 0;
    std::vector<TaskStatus> statuses;
    std::vector<double> progress;
    std::optional<chat::TaskStatusUpdate> last;
    bool finished = false;
};

}  // namespace

TEST_F(TransferFacilityTest, EachAttemptCarriesAFreshTokenThatTheTaskNeverKeeps) {
    server.expect("POST", kPath, Reply::json(503, QJsonObject{{"error", "busy"}}));
    server.expect("POST", kPath, Reply::json(200, QJsonObject{{"Key", "media_files/m.enc"}}));
    ASSERT_TRUE(facility.enqueue(task(200 * 1024)));
    for (const auto& listed : facility.allUploadTasks(QStringLiteral("default"))) {
        EXPECT_FALSE(listed.metaData.contains("token"));
    }
    ASSERT_TRUE(runToEnd());
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer token-1");
    EXPECT_EQ(server.requests()[1].header("authorization"), "Bearer token-2");
    EXPECT_EQ(server.requests()[1].body, body);
    EXPECT_EQ(server.requests()[1].header("content-length"), QByteArray::number(body.size()));
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), TaskStatus::waitingToRetry), statuses.end());
    EXPECT_EQ(last->status, TaskStatus::complete);
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(facility.allUploadTasks(QStringLiteral("default")).empty());
}

TEST_F(TransferFacilityTest, RefusalsEndTheTaskAndRetriesStopAtTheirCount) {
    struct Case {
        std::vector<int> answers;
        int requests;
        int status;
    };
    const Case cases[] = {
        {{403}, 1, 403},            // the policy refused: asking again changes nothing
        {{409}, 1, 409},            // the object exists already
        {{500, 502, 503}, 3, 503},  // the first try and its two retries
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const int before = int(server.requests().size());
        for (int code : c.answers) server.expect("POST", kPath, Reply::json(code, QJsonObject{{"message", "no"}}));
        finished = false;
        ASSERT_TRUE(facility.enqueue(task(1024)));
        ASSERT_TRUE(runToEnd());
        EXPECT_EQ(int(server.requests().size()) - before, c.requests);
        EXPECT_EQ(last->status, TaskStatus::failed);
        EXPECT_EQ(last->responseStatusCode, c.status);
        EXPECT_TRUE(last->responseBody.contains("no"));
    }
}

TEST_F(TransferFacilityTest, ProgressIsReportedAtABoundedRate) {
    server.expect("POST", kPath, Reply::json(200, QJsonObject{}));
    ASSERT_TRUE(facility.enqueue(task(8 * 1024 * 1024)));
    // The clock stands still: every update but the first and the end falls inside one interval.
    ASSERT_TRUE(test::waitUntil([this] { return finished; }, 20000));
    ASSERT_FALSE(progress.empty());
    EXPECT_LE(progress.size(), 2u);
    EXPECT_EQ(progress.back(), 1.0);
}

TEST_F(TransferFacilityTest, ACancelAfterTheWholeBodyWaitsForTheAnswer) {
    Reply held;
    held.hold = true;
    server.expect("POST", kPath, held);
    ASSERT_TRUE(facility.enqueue(task(64 * 1024)));
    ASSERT_TRUE(test::waitUntil([this] { return !progress.empty() && progress.back() == 1.0; }, 20000));
    EXPECT_TRUE(facility.cancelTaskWithId(QStringLiteral("m")));
    ASSERT_TRUE(test::waitUntil([this] { return server.requests().size() == 1; }, 20000));
    server.releaseHeld(Reply::json(200, QJsonObject{}));
    ASSERT_TRUE(runToEnd());
    // The server holds the bytes: the owner hears that, and removes them itself.
    EXPECT_EQ(last->status, TaskStatus::complete);
}

TEST_F(TransferFacilityTest, ACancelWhileWaitingToRetryEndsTheTask) {
    server.expect("POST", kPath, Reply::json(503, QJsonObject{}));
    ASSERT_TRUE(facility.enqueue(task(1024)));
    ASSERT_TRUE(test::waitUntil(
        [this] { return std::find(statuses.begin(), statuses.end(), TaskStatus::waitingToRetry) != statuses.end(); }, 20000));
    EXPECT_TRUE(facility.cancelTaskWithId(QStringLiteral("m")));
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(last->status, TaskStatus::canceled);
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_FALSE(facility.cancelTaskWithId(QStringLiteral("m")));
}

TEST_F(TransferFacilityTest, ATaskWithoutItsFileOrASecondOfOneIdIsRefused) {
    server.expect("POST", kPath, Reply::json(200, QJsonObject{}));
    chat::UploadTask missing = task(10);
    missing.filename = QStringLiteral("gone.enc");
    EXPECT_FALSE(facility.enqueue(missing));
    ASSERT_TRUE(facility.enqueue(task(10)));
    EXPECT_FALSE(facility.enqueue(task(10)));
    ASSERT_TRUE(runToEnd());
}

TEST_F(TransferFacilityTest, ABodyOverTheCapFailsAndLeavesNoFile) {
    Reply big;
    big.body = QByteArray(5000, 'x');
    Reply small;
    small.body = QByteArray(1000, 'y');
    server.expect("GET", "/big", big);
    server.expect("GET", "/small", small);
    chat::DownloadTask task;
    task.taskId = "t1";
    task.url = server.url().toString() + "/big";
    task.baseDirectory = dirs.path();
    task.directory = "temp_downloads";
    task.filename = "encrypted_image_t1.enc";
    task.maxBytes = 4096;
    const chat::TaskStatusUpdate over = test::runTask(facility.download(task, [](double) {}));
    EXPECT_EQ(over.status, TaskStatus::failed);
    ASSERT_TRUE(over.exception);
    EXPECT_EQ(over.exception->kind, chat::TaskException::Kind::tooLarge);
    EXPECT_FALSE(QFile::exists(task.filePath()));
    EXPECT_FALSE(QFile::exists(task.filePath() + ".part"));

    task.url = server.url().toString() + "/small";
    const chat::TaskStatusUpdate under = test::runTask(facility.download(task, [](double) {}));
    EXPECT_EQ(under.status, TaskStatus::complete);
    QFile file(task.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray(1000, 'y'));
    EXPECT_TRUE(facility.allDownloadTasks().isEmpty());
}

// Both kinds report through the one registration of their group, each update naming its kind.
TEST_F(TransferFacilityTest, UploadsAndDownloadsReachTheSameCallbacksWithTheirKind) {
    std::vector<chat::TaskKind> kinds;
    facility.registerCallbacks(
        QStringLiteral("default"),
        [&](chat::TaskStatusUpdate u) {
            if (u.status != TaskStatus::complete) return;
            kinds.push_back(u.kind);
            if (u.kind == chat::TaskKind::download) {
                EXPECT_TRUE(QFile::exists(u.download.filePath()));
            }
        },
        [](chat::TaskProgressUpdate) {});
    server.expect("POST", kPath, Reply::json(200, QJsonObject{}));
    Reply got;
    got.body = "media";
    server.expect("GET", "/object", got);
    ASSERT_TRUE(facility.enqueue(task(10)));
    chat::DownloadTask download;
    download.taskId = "d";
    download.url = server.url().toString() + "/object";
    download.baseDirectory = dirs.path();
    download.filename = "d.enc";
    ASSERT_TRUE(facility.enqueue(download));
    ASSERT_TRUE(test::waitUntil([&] { return kinds.size() == 2; }, 20000));
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), chat::TaskKind::upload), kinds.end());
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), chat::TaskKind::download), kinds.end());
}
