// The reports of messages this device could not decrypt: sent to the backend, or recorded
// for repair while this device is not on the account's published key, and drained later.
#include "velm_chat/services/messaging/decryption_reports.h"

#include "core/clock.h"
#include "core/completer.h"
#include "tests/support/event_wait.h"

#include "platform/preferences.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/transfer/background_download_manager.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::test;

namespace {

// How the status batch call ends: answered, failed altogether (the batch unit's failure
// answer), or raised.
enum class CallEnd { answered, failed, raised };

QCoro::Task<QJsonObject> answerBatch(QStringList* posted, QStringList refused, CallEnd end, QList<QJsonObject> rows) {
    for (const QJsonObject& row : rows) *posted << row.value("message_id").toString() + ":" + row.value("status").toString();
    if (end == CallEnd::raised) throw std::runtime_error("connection refused");
    if (end == CallEnd::failed) {
        co_return QJsonObject{{"success", false}, {"results", QJsonObject{{"total_updates", 1}, {"failed", 1}}}};
    }
    QJsonArray ids;
    for (const QString& id : refused) ids.append(id);
    co_return QJsonObject{{"success", true}, {"results", QJsonObject{{"refused_ids", ids}}}};
}
QCoro::Task<QJsonArray> rowsOf(QStringList* asked, QStringList ids) {
    *asked << ids;
    QJsonArray rows;
    for (const QString& id : ids) {
        if (id != "gone") rows.append(QJsonObject{{"id", id}});
    }
    co_return rows;
}
QCoro::Task<bool> repairAnswer(QStringList* repaired, QStringList reads, QJsonObject row) {
    const QString id = row.value("id").toString();
    *repaired << id;
    co_return reads.contains(id);
}

// Records the downloads started again.
class RecordingDownloads final : public chat::BackgroundDownloadManager {
public:
    QCoro::Task<std::optional<QString>> startMediaDownload(std::optional<qint64> epoch, bool epochKnown, QJsonObject metadata,
                                                           QString url, QString messageId, QString type,
                                                           std::optional<qint64> size, bool) override {
        started << messageId + " " + url + " " + metadata.value("iv").toString() + " " +
                       (epoch ? QString::number(*epoch) : QStringLiteral("-")) + (epochKnown ? "" : "?") + " " + type + " " +
                       (size ? QString::number(*size) : QStringLiteral("-"));
        co_return QStringLiteral("task");
    }
    QStringList started;
};

class DecryptionReportsTest : public SessionUpkeepTest {
protected:
    chat::DecryptionReports::Deps deps() {
        chat::DecryptionReports::Deps d;
        d.signedIn = [this] { return user; };
        d.postBatch = [this](QList<QJsonObject> rows) { return answerBatch(&posted, refused, callEnd, std::move(rows)); };
        d.fetchRows = [this](QStringList ids) { return rowsOf(&fetched, std::move(ids)); };
        d.repair = [this](QJsonObject row) { return repairAnswer(&repaired, reads, std::move(row)); };
        return d;
    }
    void identityState(const QString& state) {
        platform::Preferences::instance().setString("velm_identity_state_" + kOwnerA, state);
    }

    std::optional<QString> user = kOwnerA;
    CallEnd callEnd = CallEnd::answered;
    QStringList posted, fetched, repaired, refused, reads;
    chat::DecryptionReports reports{deps()};
};

TEST_F(DecryptionReportsTest, AFailureIsReportedOnceAndARefusalIsNotRepeated) {
    reports.report("m1");
    run(core::sleep(10));
    EXPECT_EQ(posted, QStringList{"m1:decryption_failed"});

    refused = {"m2"};
    reports.report("m2");
    run(core::sleep(10));
    reports.report("m2");
    run(core::sleep(10));
    EXPECT_EQ(posted, (QStringList{"m1:decryption_failed", "m2:decryption_failed"}));
    EXPECT_TRUE(logs.contains("🚫 DECRYPT REPORT REFUSED by server for m2"));

    user.reset();
    reports.report("m3");
    run(core::sleep(10));
    EXPECT_EQ(posted.size(), 2) << "nobody signed in";
}

// Messages that arrived before this device held the account's key are recorded, not
// passed: once the key is here the drain repairs what now reads and reports the rest.
TEST_F(DecryptionReportsTest, BeforeTheAccountKeyFailuresAreRecordedAndTheDrainRepairsThem) {
    identityState("newDevice");
    for (const char* id : {"m1", "m2", "m3", "m1", "gone"}) reports.report(id);
    run(core::sleep(10));
    EXPECT_TRUE(posted.isEmpty());
    EXPECT_EQ(reports.queued(kOwnerA), (QStringList{"m1", "m2", "m3", "gone"}));
    run(reports.processDeferredDecryptionReports());
    EXPECT_TRUE(fetched.isEmpty()) << "still not on the account's key: the queue waits";

    identityState("matched");
    reads = {"m1", "m3"};
    run(reports.processDeferredDecryptionReports());
    EXPECT_EQ(fetched, (QStringList{"m1", "m2", "m3", "gone"}));
    EXPECT_EQ(repaired, (QStringList{"m1", "m2", "m3"}));
    EXPECT_EQ(posted, QStringList{"m2:decryption_failed"});
    EXPECT_TRUE(reports.queued(kOwnerA).isEmpty());
    EXPECT_TRUE(logs.contains("🩹 DEFERRED REPORTS: repaired=2 reported=1 requeued=0"));

    // Another account's queue is its own.
    identityState("newDevice");
    reports.report("m4");
    run(core::sleep(10));
    user = QStringLiteral("33333333-3333-4333-8333-333333333333");
    fetched.clear();
    run(reports.processDeferredDecryptionReports());
    EXPECT_TRUE(fetched.isEmpty());
    EXPECT_EQ(reports.queued(kOwnerA), QStringList{"m4"});
}

// A report whose call failed altogether is not a report: its id goes back in the queue and
// the next drain sends it again. Only a success or a refusal settles it.
TEST_F(DecryptionReportsTest, AReportWhoseCallFailedIsQueuedAgainUntilTheServerAnswers) {
    for (const CallEnd end : {CallEnd::failed, CallEnd::raised}) {
        SCOPED_TRACE(int(end));
        callEnd = end;
        reports.report("m1");
        run(core::sleep(10));
        EXPECT_EQ(reports.queued(kOwnerA), QStringList{"m1"});
        EXPECT_FALSE(logs.contains("📤 Reported decryption failure for message m1"));
    }

    // The drain tries it again: still failing, it stays; answered, it leaves the queue.
    posted.clear();
    run(reports.processDeferredDecryptionReports());
    EXPECT_EQ(posted, QStringList{"m1:decryption_failed"});
    EXPECT_EQ(reports.queued(kOwnerA), QStringList{"m1"});
    EXPECT_TRUE(logs.contains("🩹 DEFERRED REPORTS: repaired=0 reported=0 requeued=1"));
    callEnd = CallEnd::answered;
    run(reports.processDeferredDecryptionReports());
    EXPECT_TRUE(reports.queued(kOwnerA).isEmpty());
    EXPECT_TRUE(logs.contains("📤 Reported decryption failure for message m1"));

    // A refusal settles it too.
    refused = {"m2"};
    reports.report("m2");
    run(core::sleep(10));
    EXPECT_TRUE(reports.queued(kOwnerA).isEmpty());
}

namespace {
// Waits for the gate, then answers like the step it stands in for.
QCoro::Task<QJsonArray> heldRows(std::shared_ptr<core::Completer<void>> gate, QStringList ids) {
    co_await gate->wait();
    QJsonArray rows;
    for (const QString& id : ids) rows.append(QJsonObject{{"id", id}});
    co_return rows;
}
QCoro::Task<bool> heldRepair(std::shared_ptr<core::Completer<void>> gate, QJsonObject) {
    co_await gate->wait();
    co_return false;
}
QCoro::Task<QJsonObject> heldPost(std::shared_ptr<core::Completer<void>> gate, QList<QJsonObject>) {
    co_await gate->wait();
    co_return QJsonObject{{"success", true}};
}
}  // namespace

// A sign-out that ends the reports while a drain waits on the network loses none of the
// ids the drain had taken: they are back in the account's queue for its next sign-in.
TEST_F(DecryptionReportsTest, ADrainInterruptedBySignOutPutsItsBatchBack) {
    enum class Step { fetch, repair, post };
    for (const Step step : {Step::fetch, Step::repair, Step::post}) {
        SCOPED_TRACE(int(step));
        platform::Preferences::instance().remove(chat::DecryptionReports::queueKey(kOwnerA));
        identityState("newDevice");
        auto gate = std::make_shared<core::Completer<void>>();
        chat::DecryptionReports::Deps d = deps();
        if (step == Step::fetch) d.fetchRows = [gate](QStringList ids) { return heldRows(gate, std::move(ids)); };
        if (step == Step::repair) d.repair = [gate](QJsonObject row) { return heldRepair(gate, std::move(row)); };
        if (step == Step::post) d.postBatch = [gate](QList<QJsonObject> rows) { return heldPost(gate, std::move(rows)); };
        auto draining = std::make_unique<chat::DecryptionReports>(d);
        for (const char* id : {"m1", "m2", "m3"}) draining->report(id);
        run(core::sleep(10));
        identityState("matched");
        reads.clear();
        PendingTask<void> drain(draining->processDeferredDecryptionReports());
        ASSERT_FALSE(drain.done());
        EXPECT_TRUE(draining->queued(kOwnerA).isEmpty()) << "the drain holds the batch";

        draining.reset();  // the sign-out
        gate->complete();
        ASSERT_TRUE(drain.done());
        QStringList back = reports.queued(kOwnerA);
        back.sort();
        EXPECT_EQ(back, (QStringList{"m1", "m2", "m3"}));
    }
}

// A stored picture that still does not read after the merge is fetched again: its
// download starts anew from the server row's address and metadata (an object or its JSON
// text) and the stored row goes back to pending. Without an address or readable metadata
// nothing starts.
TEST_F(DecryptionReportsTest, AStoredPictureThatStillDoesNotReadIsDownloadedAgainFromItsServerRow) {
    RecordingDownloads downloads;
    chat::BackgroundDownloadManager::install(&downloads);
    db().insert(ChatDbFixture::direct(kChat1, kOwnerB));
    auto picture = ChatDbFixture::message(1, kChat1, kOwnerB);
    picture.type = QStringLiteral("image");
    picture.downloadStatus = QStringLiteral("failed");
    db().insert(picture);
    const QString id = testId('m', 1);
    struct Case {
        const char* what;
        QJsonObject row;
        bool starts;
    };
    const Case cases[] = {
        {"metadata object",
         {{"id", id}, {"media_url", "https://media.example/a.enc"}, {"encryption_metadata", QJsonObject{{"iv", "iv-1"}}},
          {"encryption_epoch", 3}},
         true},
        {"metadata text", {{"id", id}, {"media_path", "b.enc"}, {"encryption_metadata", R"({"iv":"iv-2"})"}}, true},
        {"no address", {{"id", id}, {"encryption_metadata", QJsonObject{{"iv", "iv-3"}}}}, false},
        {"malformed metadata", {{"id", id}, {"media_url", "https://media.example/c.enc"}, {"encryption_metadata", "{oops"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(chat::DecryptionReports::requeueMediaDownloadForDeferredReport(c.row, "image", 2048)), c.starts);
    }
    chat::BackgroundDownloadManager::install(nullptr);
    EXPECT_EQ(downloads.started, (QStringList{id + " https://media.example/a.enc iv-1 3 image 2048",
                                              id + " b.enc iv-2 - image 2048"}));
    EXPECT_EQ(chat::DatabaseService::instance().getMessageById(id)->downloadStatus, QStringLiteral("pending"));
}

}  // namespace
