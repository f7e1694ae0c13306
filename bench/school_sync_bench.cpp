// A parent's first school sync of 10,000 calendar events beside its raw baseline in the
// same run, against one local backend. Project: the calendar events pull (enrolment
// check, the backend read through the client, conversion and upsert of every row into a
// fresh school database, the watermark). Raw: one HTTP read of the same rows with
// QNetworkAccessManager, their JSON parsed and inserted with raw sqlite3 into the same
// table, with its indexes, in one transaction. Rounds alternate; prints each side's median,
// their ratio and the median of the rounds' own ratios (steadier on a loaded machine).
// The pull's pauses between chunks of 50 pace the event loop and do no work: this run's
// clock runs them at once (still through the event loop) and counts them. The project's
// time ends once the pass has returned and its file's checkpoint thread has no copy of the
// log under way or asked for; the raw side's commit runs SQLite's automatic one inside it.
//
//   bench_school_sync_bench DEVBACKEND_DIR [rounds]
// DEVBACKEND_DIR: a running `scripts/devbackend start` folder (bench/school_sync.sh
// starts one).
#include "bench/raw_sqlite.h"
#include "core/clock.h"
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/school_rows.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/database/wal_checkpointer.h"
#include "velm_rodavuz/school/app_database.h"
#include "velm_rodavuz/school/pull_sync_services.h"
#include "velm_rodavuz/services/calendar_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velm;

namespace {

constexpr int kEvents = 10000;

// The system's time and timers, with the pull's 100 ms pauses run at once and counted.
class NoPauseClock final : public core::Clock {
public:
    qint64 nowMicros() const override { return system_.nowMicros(); }
    qint64 monotonicMs() const override { return system_.monotonicMs(); }
    core::TimerHandle startTimer(qint64 ms, bool repeating, std::function<void()> callback) override {
        const bool pause = !repeating && ms == kPauseMs;
        if (pause) ++pauses;
        return system_.startTimer(pause ? 0 : ms, repeating, std::move(callback));
    }

    static constexpr qint64 kPauseMs = 100;
    int pauses = 0;

private:
    core::SystemClock system_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct RawTimes {
    double read = 0;   // the rows in hand, parsed
    double total = 0;  // and inserted
};

// The raw side: the same read, parsed, and a raw insert of every column the pull stores.
RawTimes rawRound(test::BackendClient& backend, const QString& token, const QString& file) {
    QElapsedTimer timer;
    timer.start();
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(backend.url() + "/rest/v1/calendar_events?select=*&order=updated_at.asc.nullslast,"
                                                 "external_event_id.asc&offset=0&limit=10000"));
    request.setRawHeader("apikey", backend.anonKey());
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    request.setRawHeader("Accept-Profile", "nursery");
    std::unique_ptr<QNetworkReply> reply(nam.get(request));
    while (!reply->isFinished()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const QJsonArray rows = QJsonDocument::fromJson(reply->readAll()).array();
    if (rows.size() != kEvents) std::fprintf(stderr, "raw read %d rows\n", int(rows.size()));
    RawTimes times;
    times.read = timer.nsecsElapsed() / 1e6;

    QFile(file).open(QIODevice::WriteOnly);  // openRaw opens an existing file
    sqlite3* db = bench::openRaw(file);
    sqlite3_exec(db, app::CalendarEventData::schema().createTableSql().toUtf8().constData(), nullptr, nullptr, nullptr);
    // The same table as the school database's, with its indexes: each insert keeps them too.
    for (const QString& index : app::schoolIndexStatements()) {
        if (index.contains(QLatin1String(" ON calendar_events(")))
            sqlite3_exec(db, index.toUtf8().constData(), nullptr, nullptr, nullptr);
    }
    sqlite3_stmt* insert = bench::prepareRaw(
        db, "INSERT INTO calendar_events (external_event_id, title, description, event_date, event_end_date, event_type, "
            "group_id, company_id, metadata, synced_at, updated_at, created_at, deleted_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const char* const columns[] = {"external_event_id", "title", "description", "event_date", "event_end_date",
                                   "event_type", "group_id", "company_id", "metadata", "synced_at", "updated_at",
                                   "created_at", "deleted_at"};
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& value : rows) {
        const QJsonObject row = value.toObject();
        for (int i = 0; i < 13; ++i) {
            const QJsonValue v = row.value(QLatin1String(columns[i]));
            if (v.isNull() || v.isUndefined()) {
                sqlite3_bind_null(insert, i + 1);
                continue;
            }
            const QByteArray text = v.isString() ? v.toString().toUtf8() : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
            sqlite3_bind_text(insert, i + 1, text.constData(), int(text.size()), SQLITE_TRANSIENT);
        }
        bench::stepDone(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    times.total = timer.nsecsElapsed() / 1e6;
    return times;
}

struct ProjectTimes {
    double pass = 0;       // the pull's own time
    double copiedBack = 0; // and until its file's checkpoints are done
};

ProjectTimes projectRound(const QString& folder) {
    platform::RootedAppFolders folders(folder);
    platform::AppFolders::install(&folders);
    app::AppDatabase::disposeInstance();
    QElapsedTimer timer;
    timer.start();
    app::CalendarPullSyncService pull;
    test::runTask(pull.pullCalendarEvents({}));
    ProjectTimes times;
    times.pass = timer.nsecsElapsed() / 1e6;
    app::AppDatabase& db = app::AppDatabase::instance();
    if (chat::sqlite::WalCheckpointer* checkpointer = db.connection().checkpointer()) checkpointer->waitIdle();
    times.copiedBack = timer.nsecsElapsed() / 1e6;
    const size_t stored = db.getAllCalendarEvents().size();
    if (stored != size_t(kEvents)) std::fprintf(stderr, "project stored %zu rows\n", stored);
    app::AppDatabase::disposeInstance();
    platform::AppFolders::install(nullptr);
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DEVBACKEND_DIR [rounds]\n", argv[0]);
        return 2;
    }
    qputenv("VELM_DEVBACKEND_DIR", argv[1]);
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    NoPauseClock clock;
    core::Clock::install(&clock);

    test::BackendClient backend;
    test::SchoolRows school(backend);
    const test::BackendUser parent = backend.signUp("bench");
    const QString company = test::SchoolRows::newKey("school-");
    const QString group = test::SchoolRows::newKey("group-");
    school.enrol(parent, test::SchoolRows::newKey("child-"), group, company, "Child");
    for (int batch = 0; batch < kEvents / 1000; ++batch) {
        QJsonArray rows;
        for (int i = 0; i < 1000; ++i) {
            const int n = batch * 1000 + i;
            rows.append(QJsonObject{{"external_event_id", QStringLiteral("bench-%1-%2").arg(company).arg(n)},
                                    {"title", QStringLiteral("Event %1 of the group").arg(n)},
                                    {"description", "Bring a coat and a snack."},
                                    {"event_date", QStringLiteral("2027-%1-%2T09:00:00Z").arg(1 + n % 12, 2, 10, QLatin1Char('0')).arg(1 + n % 28, 2, 10, QLatin1Char('0'))},
                                    {"event_type", "task"},
                                    {"company_id", company},
                                    {"group_id", group},
                                    {"metadata", QJsonObject{{"color", 4280391411LL}, {"priority", "normal"}}}});
        }
        const auto written = backend.send("POST", "/rest/v1/calendar_events", QJsonDocument(rows).toJson(QJsonDocument::Compact),
                                          {{"Content-Profile", "nursery"}}, backend.serviceToken());
        if (written.status != 201) {
            std::fprintf(stderr, "seeding failed: %s\n", written.body.constData());
            return 1;
        }
    }

    platform::InMemorySecureStore store;
    supabase::SupabaseClientOptions options;
    options.secureStore = &store;
    test::runTask(supabase::SupabaseClient::initialize(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), options));
    test::runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(parent.email, parent.password));
    const QString token = supabase::SupabaseClient::instance().auth().currentSession()->accessToken;
    app::CalendarService::setParentAnswerForTests(true);

    std::vector<double> project, pass, raw, rawRead, ratios;
    for (int r = 0; r < rounds; ++r) {
        test::TempDir projectDir(false);
        test::TempDir rawDir(false);
        clock.pauses = 0;
        const ProjectTimes times = projectRound(projectDir.path());
        project.push_back(times.copiedBack);
        pass.push_back(times.pass);
        const RawTimes baseline = rawRound(backend, token, rawDir.file("raw.db"));
        raw.push_back(baseline.total);
        rawRead.push_back(baseline.read);
        ratios.push_back(project.back() / raw.back());
        std::printf("round %d: project %.1f ms (pass %.1f ms, %d pauses of %lld ms run at once), raw %.1f ms (read %.1f ms)\n",
                    r + 1, project.back(), pass.back(), clock.pauses, NoPauseClock::kPauseMs, raw.back(), rawRead.back());
    }
    const double p = median(project), b = median(raw);
    std::printf("first sync of %d events: project %.1f ms (pass alone %.1f ms), raw read + insert %.1f ms (read %.1f ms), "
                "ratio %.2fx; median of the rounds' ratios %.2fx\n",
                kEvents, p, median(pass), b, median(rawRead), p / b, median(ratios));
    app::CalendarService::setParentAnswerForTests(std::nullopt);
    supabase::SupabaseClient::dispose();
    core::Clock::install(nullptr);
    return 0;
}
