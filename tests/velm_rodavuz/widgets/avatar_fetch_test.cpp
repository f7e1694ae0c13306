// A picture's GET over a local server: the time-out runs on the installed clock, an endless
// or over-size body is refused while it streams, and nothing is left in the scratch folder.
#include "velm_rodavuz/widgets/avatar_fetch.h"

#include "tests/support/fake_clock.h"
#include "tests/support/scripted_server.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/services/transfer/transfer_facility.h"

#include <QDir>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace velm;
using app::AvatarFetch;
using Reply = test::ScriptedServer::Reply;

namespace {

const QString kPath = QStringLiteral("/storage/v1/object/public/avatars/u1/avatar.jpg");

class AvatarFetchTest : public ::testing::Test {
protected:
    QCoro::Task<QByteArray> get() {
        return AvatarFetch::get(facility, server.url().toString() + kPath, {{"Authorization", "Bearer t"}}, dirs.path());
    }
    // One fake second a step, moved only after a few real milliseconds so the server answers.
    QByteArray run() { return test::runTask(get(), &fake.clock, 1000, 200, 5); }
    QStringList leftOver() const { return QDir(dirs.path()).entryList(QDir::Files); }

    test::TempDir dirs;
    test::FakeClockScope fake;
    test::ScriptedServer server;
    chat::TransferFacility facility;
};

}  // namespace

TEST_F(AvatarFetchTest, TheBodyArrivesWithTheHeadersAndNoFileStays) {
    Reply ok;
    ok.body = QByteArray(2048, 'p');
    server.expect("GET", kPath, ok);
    EXPECT_EQ(run(), ok.body);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer t");
    EXPECT_TRUE(leftOver().isEmpty());
}

TEST_F(AvatarFetchTest, AStalledServerIsGivenUpAfterThirtySeconds) {
    Reply held;
    held.hold = true;
    server.expect("GET", kPath, held);
    const qint64 start = fake.clock.monotonicMs();
    EXPECT_THROW(run(), std::runtime_error);
    const qint64 waited = fake.clock.monotonicMs() - start;
    EXPECT_GE(waited, AvatarFetch::kTimeoutMs);
    EXPECT_LT(waited, AvatarFetch::kTimeoutMs + 5000);
    EXPECT_TRUE(leftOver().isEmpty());
}

TEST_F(AvatarFetchTest, AnOverSizeBodyIsRefusedWhetherOrNotItsLengthIsAnnounced) {
    const QByteArray big(AvatarFetch::kMaxBytes + 64 * 1024, 'x');
    Reply announced;
    announced.body = big;
    Reply endless;
    // No length: only the count while reading can stop it.
    endless.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big;
    for (const Reply& reply : {announced, endless}) {
        server.expect("GET", kPath, reply);
        EXPECT_THROW(run(), std::runtime_error);
        EXPECT_TRUE(leftOver().isEmpty());
    }
}
