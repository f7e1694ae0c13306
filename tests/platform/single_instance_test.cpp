/*
 * Checks how a first start of the program claims a marker and serves a local socket, and how a
 * later start hands its request over to it. Both starts are played by objects in one process. The
 * receiving side calls acquire() and then listen(); the sending side runs a task whose result says
 * whether the request got through. Signals of the receiver are counted or collected, so a test
 * sees exactly what arrived. Deadlines are measured on a fake clock handed to the task runner.
 */
#include "platform/single_instance.h"

#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>

#include <gtest/gtest.h>

namespace velm::platform {
namespace {

// Both objects of a test get this name and the same folder; that is what makes them compete for
// one marker and meet at one socket path.
constexpr char kName[] = "velm_chat_single_instance_mutex";

class SingleInstanceTest : public ::testing::Test {
protected:
    test::FakeClockScope clock;
    // The fixture is built anew for each test, so a marker or socket left by one test is not found
    // by the next.
    test::TempDir tmp{false};
};

TEST_F(SingleInstanceTest, SecondStartCannotTakeTheMarker) {
    SingleInstance first(kName, tmp.path());
    SingleInstance second(kName, tmp.path());
    EXPECT_TRUE(first.acquire());
    EXPECT_FALSE(second.acquire());
    // isProtected() has to agree with the result of acquire(): it stays false on the object that
    // was refused.
    EXPECT_TRUE(first.isProtected());
    EXPECT_FALSE(second.isProtected());
}

TEST_F(SingleInstanceTest, HandOverReachesTheRunningInstance) {
    SingleInstance first(kName, tmp.path());
    ASSERT_TRUE(first.acquire());
    ASSERT_TRUE(first.listen());
    int activations = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, [&]() { ++activations; });

    SingleInstance second(kName, tmp.path());
    const qint64 started = clock.clock.monotonicMs();
    // Sender and receiver share this thread, so the server's events must be handled while the task
    // is pending, or no answer could come.
    EXPECT_TRUE(test::runTask(second.activateRunningInstance(), &clock.clock, 1));
    EXPECT_EQ(activations, 1);
    // Less than one poll interval has passed, so the first try succeeded without a pause before a
    // second.
    EXPECT_LT(clock.clock.monotonicMs() - started, SingleInstance::kPollIntervalMs);
}

TEST_F(SingleInstanceTest, HandOverCarriesTheSharedItems) {
    SingleInstance first(kName, tmp.path());
    ASSERT_TRUE(first.acquire());
    ASSERT_TRUE(first.listen());
    int activations = 0;
    QList<QStringList> shares;
    QObject::connect(&first, &SingleInstance::activationRequested, [&]() { ++activations; });
    QObject::connect(&first, &SingleInstance::shareRequested, [&](const QStringList& items) { shares << items; });

    SingleInstance second(kName, tmp.path());
    // Each item would break a naive encoding: a space, a line break (which also ends a request),
    // text outside ASCII, and an empty last item that must not be dropped.
    const QStringList items{"/tmp/a b.png", "line one\nline two", QString::fromUtf8("çé 🙂"), ""};
    EXPECT_TRUE(test::runTask(second.handOver(items), &clock.clock, 1));
    // A share counts as an activation too, so both signals fire, once each.
    EXPECT_EQ(activations, 1);
    ASSERT_EQ(shares.size(), 1);
    EXPECT_EQ(shares[0], items);

    // Without items it is the plain activation.
    EXPECT_TRUE(test::runTask(second.handOver(QStringList()), &clock.clock, 1));
    EXPECT_EQ(activations, 2);
    EXPECT_EQ(shares.size(), 1);

    // The desktop's activation token of the later start goes along, with items or without.
    QStringList tokens;
    // This handler is added to the counting one and sees only requests from here on. The signal
    // carries the token in each case; the earlier handler takes no argument, which Qt allows.
    QObject::connect(&first, &SingleInstance::activationRequested, [&](const QString& token) { tokens << token; });
    EXPECT_TRUE(test::runTask(second.handOver(QStringList(), QStringLiteral("kde-7_TIME42")), &clock.clock, 1));
    EXPECT_TRUE(test::runTask(second.handOver(items, QString::fromUtf8("wl token é")), &clock.clock, 1));
    EXPECT_EQ(tokens, (QStringList{"kde-7_TIME42", QString::fromUtf8("wl token é")}));
    ASSERT_EQ(shares.size(), 2);
    EXPECT_EQ(shares[1], items);
    // Back to one entry, so that the size of 2 expected below proves a new share arrived.
    shares.removeLast();

    // What does not fit into one request is left out, from the end.
    const QStringList big{QString(600 * 1024, QLatin1Char('a')), QString(600 * 1024, QLatin1Char('b'))};
    // Each item is 600 * 1024 = 614,400 characters, both together 1,228,800. The limit has to
    // admit the first and not the pair; the hand-over still succeeds with the shortened list.
    EXPECT_TRUE(test::runTask(second.handOver(big), &clock.clock, 1));
    ASSERT_EQ(shares.size(), 2);
    EXPECT_EQ(shares[1], QStringList{big[0]});
}

TEST_F(SingleInstanceTest, ARequestItDoesNotUnderstandOrOverlongIsRefused) {
    SingleInstance first(kName, tmp.path());
    ASSERT_TRUE(first.acquire());
    ASSERT_TRUE(first.listen());
    int requests = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, [&]() { ++requests; });
    QObject::connect(&first, &SingleInstance::shareRequested, [&]() { ++requests; });

    // In order: bad base64, a JSON object where a list belongs, a list of numbers instead of
    // strings, an unknown word, a bad token, a surplus field, and a valid empty list with a bad
    // token. The last has no line break, so its length alone must get it refused.
    const QList<QByteArray> refused{"share !!!notbase64\n", "share " + QByteArray("{\"a\":1}").toBase64() + "\n",
                                    "share " + QByteArray("[1,2]").toBase64() + "\n", "hello\n",
                                    "activate !!!\n", "activate " + QByteArray("t").toBase64() + " extra\n",
                                    "share " + QByteArray("[]").toBase64() + " !!!\n",
                                    QByteArray(SingleInstance::kMaxRequestBytes + 10, 'x')};
    for (const QByteArray& request : refused) {
        // A bare socket is used because these bytes must go out exactly as written.
        QLocalSocket client;
        client.connectToServer(first.socketPath());
        ASSERT_TRUE(client.waitForConnected(1000));
        client.write(request);
        client.flush();
        // The instance drops the connection without an answer.
        for (int i = 0; i < 200 && client.state() == QLocalSocket::ConnectedState; ++i) {
            // processEvents() lets the server in this thread read and drop the connection; the
            // short wait lets the client notice. 200 rounds of up to 5 ms bound this to about a
            // second.
            QCoreApplication::processEvents();
            client.waitForReadyRead(5);
        }
        // An answer before the drop would fail here, a silent connection left open would fail
        // below. The label is cut to 40 bytes because of the overlong request.
        EXPECT_EQ(client.readAll(), QByteArray()) << request.left(40).toStdString();
        EXPECT_NE(client.state(), QLocalSocket::ConnectedState) << request.left(40).toStdString();
    }
    EXPECT_EQ(requests, 0);
}

TEST_F(SingleInstanceTest, HandOverWaitsForAnInstanceThatIsStillStarting) {
    SingleInstance first(kName, tmp.path());
    // The marker is taken but nobody listens yet, the state a later start meets while the first is
    // still loading.
    ASSERT_TRUE(first.acquire());
    int activations = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, [&]() { ++activations; });
    // The first instance starts listening 1 s into the search.
    core::TimerHandle later = clock.clock.singleShot(1000, [&]() { first.listen(); });

    SingleInstance second(kName, tmp.path());
    const qint64 started = clock.clock.monotonicMs();
    EXPECT_TRUE(test::runTask(second.activateRunningInstance(), &clock.clock, 5));
    EXPECT_EQ(activations, 1);
    const qint64 waited = clock.clock.monotonicMs() - started;
    EXPECT_GE(waited, 1000);
    // The margin of 100 ms is for the next try after listening begins.
    EXPECT_LT(waited, 1100);
}

TEST_F(SingleInstanceTest, NoRunningInstanceGivesUpAfterTheSearchDeadline) {
    SingleInstance second(kName, tmp.path());
    const qint64 started = clock.clock.monotonicMs();
    EXPECT_FALSE(test::runTask(second.activateRunningInstance(), &clock.clock, 10));
    const qint64 waited = clock.clock.monotonicMs() - started;
    EXPECT_GE(waited, SingleInstance::kSearchDeadlineMs);
    // Two intervals of slack allow for a last try that begins just before the deadline.
    EXPECT_LT(waited, SingleInstance::kSearchDeadlineMs + 2 * SingleInstance::kPollIntervalMs);
}

TEST_F(SingleInstanceTest, HungInstanceFailsTheProbeAfterOneSecond) {
    // Accepts connections and never answers.
    SingleInstance names(kName, tmp.path());
    QLocalServer hung;
    // The other object only supplies the path. This server has no code that reads, so connecting
    // works and the request stays unanswered.
    ASSERT_TRUE(hung.listen(names.socketPath()));

    SingleInstance second(kName, tmp.path());
    const qint64 started = clock.clock.monotonicMs();
    EXPECT_FALSE(test::runTask(second.activateRunningInstance(), &clock.clock, 10));
    const qint64 waited = clock.clock.monotonicMs() - started;
    EXPECT_GE(waited, SingleInstance::kProbeTimeoutMs);
    // There is no room here for a second full probe: silence ends the search instead of being
    // retried.
    EXPECT_LT(waited, SingleInstance::kProbeTimeoutMs + 100);
}

TEST_F(SingleInstanceTest, StaleSocketOfACrashedInstanceIsReplaced) {
    {
        SingleInstance crashed(kName, tmp.path());
        QLocalServer leftover;
        ASSERT_TRUE(leftover.listen(crashed.socketPath()));
        leftover.setSocketOptions(QLocalServer::NoOptions);
    }
    SingleInstance first(kName, tmp.path());
    ASSERT_TRUE(first.acquire());
    EXPECT_TRUE(first.listen());
}

}  // namespace
}  // namespace velm::platform
