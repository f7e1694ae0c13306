#include "velm_rodavuz/school/app_database.h"

#include "core/async.h"
#include "core/date_time.h"
#include "platform/app_folders.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/database/wal_checkpointer.h"
#include "velm_chat/database/write_statements.h"
#include "velm_rodavuz/utils/logger.h"

#include <QDir>

#include <algorithm>
#include <stdexcept>

namespace velm::app {

namespace {

const char* const kSchoolPragmas[] = {
    "PRAGMA journal_mode = WAL",  "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = -8000",
    "PRAGMA temp_store = MEMORY", "PRAGMA foreign_keys = ON",    "PRAGMA busy_timeout = 5000",
};

const char* const kIndexes[][2] = {
    {"idx_calendar_events_external_id", "calendar_events(external_event_id)"},
    {"idx_calendar_events_updated_at", "calendar_events(updated_at)"},
    {"idx_calendar_events_event_date", "calendar_events(event_date)"},
    {"idx_calendar_events_deleted", "calendar_events(deleted_at) WHERE deleted_at IS NULL"},
    {"idx_attendance_events_external_id", "attendance_events(external_event_id)"},
    {"idx_attendance_events_start_time", "attendance_events(start_time)"},
    {"idx_attendance_events_updated_at", "attendance_events(updated_at)"},
    {"idx_attendance_events_deleted", "attendance_events(deleted_at) WHERE deleted_at IS NULL"},
    {"idx_attendance_events_event_date",
     "attendance_events(event_date) WHERE deleted_at IS NULL AND event_date IS NOT NULL"},
    {"idx_attendance_events_recurrence_dates",
     "attendance_events(recurrence_start_date, recurrence_end_date) WHERE deleted_at IS NULL"},
    {"idx_student_notes_note_id", "student_notes(note_id)"},
    {"idx_student_notes_student_id", "student_notes(student_external_id)"},
    {"idx_student_notes_updated_at", "student_notes(updated_at)"},
    {"idx_student_notes_deleted", "student_notes(deleted_at) WHERE deleted_at IS NULL"},
    {"idx_parent_enrollments_enrollment_id", "parent_enrollments(enrollment_id)"},
    {"idx_parent_enrollments_parent_user_id", "parent_enrollments(parent_user_id)"},
    {"idx_parent_enrollments_student_external_id", "parent_enrollments(student_external_id)"},
    {"idx_parent_enrollments_group_id", "parent_enrollments(group_id)"},
    {"idx_sync_states_entity", "sync_states(entity)"},
};

const char* const kEntities[] = {"calendar_events", "attendance_events", "student_notes", "parent_enrollments"};

std::unique_ptr<AppDatabase>& appDatabaseSlot() {
    static std::unique_ptr<AppDatabase> instance;
    return instance;
}

void createPerformanceIndexes(chat::sqlite::Connection& connection) {
    Logger::info(QStringLiteral("📈 Creating app database performance indexes..."));
    try {
        for (const QString& statement : schoolIndexStatements()) connection.exec(statement);
        Logger::info(QStringLiteral("✅ App database performance indexes created successfully"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to create app database performance indexes"), std::nullopt,
                      core::currentExceptionText());
    }
}

// "2024-03-07" in the value's own zone, the year unpadded.
QString dayText(const core::DateTime& value) {
    return QString::number(value.year()) + QLatin1Char('-') + QStringLiteral("%1").arg(value.month(), 2, 10, QLatin1Char('0')) +
           QLatin1Char('-') + QStringLiteral("%1").arg(value.day(), 2, 10, QLatin1Char('0'));
}

}  // namespace

const QStringList& schoolIndexStatements() {
    static const QStringList statements = [] {
        QStringList out;
        for (const auto& index : kIndexes) {
            out << QStringLiteral("CREATE INDEX IF NOT EXISTS ") + QLatin1String(index[0]) + QStringLiteral(" ON ") +
                       QLatin1String(index[1]);
        }
        return out;
    }();
    return statements;
}

AppDatabase& AppDatabase::instance() {
    auto& instance = appDatabaseSlot();
    if (!instance) instance.reset(new AppDatabase());
    return *instance;
}

void AppDatabase::disposeInstance() {
    auto& instance = appDatabaseSlot();
    if (instance) instance->close();
    instance.reset();
}

AppDatabase::~AppDatabase() = default;

void AppDatabase::close() {
    closed_ = true;
    if (connection_) {
        auto connection = std::move(connection_);
        connection->close();
    }
}

chat::sqlite::Connection& AppDatabase::connection() {
    if (closed_) throw std::logic_error("the school database is closed");
    if (lastingError_) std::rethrow_exception(lastingError_);
    if (!connection_) open();
    return *connection_;
}

void AppDatabase::open() {
    QString path;
    try {
        const QString folder = platform::AppFolders::instance().applicationSupport();
        if (folder.isEmpty() || !QDir().mkpath(folder)) {
            throw std::runtime_error("could not create the folder " + folder.toStdString());
        }
        path = QDir(folder).filePath(QString::fromLatin1(fileName()));
    } catch (...) {
        lastingError_ = std::current_exception();
        throw;
    }
    // A failure to open or of a pragma is tried again by the next statement.
    auto connection = std::make_unique<chat::sqlite::Connection>(path);
    for (const char* pragma : kSchoolPragmas) connection->exec(QString::fromLatin1(pragma));
    // A pull commits every chunk; the copies of the log back into the file run on a thread
    // of their own instead of inside whichever commit crosses the threshold.
    connection->checkpointInBackground(chat::sqlite::WalCheckpointer::kThresholdPages);
    Logger::info(QStringLiteral("✅ App-specific database (velm_app.db) initialized successfully"));
    const qint64 version = connection->select(QStringLiteral("PRAGMA user_version")).front().at(0).toInteger();
    if (version == 0) {
        try {
            for (const chat::TableSchema* table :
                 {&CalendarEventData::schema(), &AttendanceEventData::schema(), &StudentNoteData::schema(),
                  &ParentEnrollmentData::schema(), &SyncState::schema()}) {
                connection->exec(table->createTableSql());
            }
        } catch (...) {
            // The version stays 0, so the next start of the program tries again.
            lastingError_ = std::current_exception();
            throw;
        }
        createPerformanceIndexes(*connection);
    }
    if (version != kSchemaVersion) connection->exec(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion));
    connection_ = std::move(connection);
}

template <typename Companion>
void AppDatabase::upsertByKey(const Companion& row, const char* keyColumn, const QString& key) {
    const chat::TableSchema& table = Companion::schema();
    const chat::ColumnValues values = row.toColumns();
    // The refusal names the table, the key and the fields; never the row's texts (a note).
    const auto describe = [&] { return table.rowClass + QStringLiteral("(") + key + QStringLiteral(")"); };
    chat::sqlite::Connection& conn = connection();
    // A row an insert would take is written in one statement, the key's UNIQUE index finding
    // a stored row as the lookup would. One the insert checks refuse (a partial row short of
    // a column every insert needs) may still update a stored row, so that one is looked up.
    int keyIndex = -1;
    for (size_t i = 0; i < table.columns.size(); ++i) {
        if (qstrcmp(table.columns[i].name, keyColumn) == 0) keyIndex = int(i);
    }
    const bool givesId = std::any_of(values.begin(), values.end(), [&](const chat::ColumnValue& v) {
        return v.column < 0 || table.columns[size_t(v.column)].isRowIdKey();
    });
    if (keyIndex >= 0 && !givesId && chat::validateColumns(table, values, true).empty()) {
        chat::write_statements::insertOrUpdateOn(conn, table, values, keyIndex);
        return;
    }
    // Built once per table for the key column it is first asked by: a text kept at one
    // address finds its prepared statement without being hashed again for every row of a
    // pull. Another key column of the same table gets a text of its own.
    const auto lookupBy = [&](const char* column) {
        return QStringLiteral("SELECT id FROM \"%1\" WHERE \"%2\" = ? LIMIT 1").arg(table.name, QLatin1String(column));
    };
    static const QByteArray keptColumn(keyColumn);
    static const QString keptLookup = lookupBy(keyColumn);
    const QString lookup = keptColumn == keyColumn ? keptLookup : lookupBy(keyColumn);
    const std::vector<chat::sqlite::SqlRow> existing = conn.select(lookup, {key});
    if (existing.empty()) {
        chat::requireValid(table, values, true, describe);
        chat::write_statements::insert(conn, table, values, false);
        return;
    }
    chat::requireValid(table, values, false, describe);
    chat::write_statements::update(conn, table, values,
                                   chat::Filter::equals(table.column(QLatin1String(keyColumn)), key));
}

namespace {
// The key of an upsert: present and not null, else nothing runs.
template <typename T>
const QString& requiredKey(const chat::Value<T>& key, const char* field) {
    if (!key.present() || !key.value()) {
        throw std::invalid_argument(std::string("type error: the upsert needs its key ") + field);
    }
    return *key.value();
}
}  // namespace

template <typename Row>
std::vector<Row> AppDatabase::rows(const QString& sql, const std::vector<QString>& params) {
    chat::sqlite::SqlParams bound;
    for (const QString& p : params) bound.emplace_back(p);
    auto st = connection().prepared(sql);
    st->bindAll(bound);
    std::vector<Row> out;
    const std::vector<int>* positions = nullptr;
    while (st->step()) {
        if (!positions) positions = &st->positionsFor(&Row::schema(), [&] { return chat::resultColumns<Row>(*st); });
        chat::readStatementRow(*st, *positions, out.emplace_back());
    }
    return out;
}

QStringList AppDatabase::getLiveKeys(const QString& table, const QString& keyColumn) {
    QStringList keys;
    for (const auto& row : connection().select(
             QStringLiteral("SELECT \"%1\" FROM \"%2\" WHERE deleted_at IS NULL").arg(keyColumn, table)))
        keys << row.at(0).toText();
    return keys;
}

void AppDatabase::deleteByKey(const QString& table, const char* keyColumn, const QString& key) {
    connection().execute(QStringLiteral("DELETE FROM \"%1\" WHERE \"%2\" = ?").arg(table, QLatin1String(keyColumn)), {key});
}

namespace {
template <typename Row>
std::optional<Row> single(std::vector<Row> rows) {
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}
}  // namespace

void AppDatabase::upsertCalendarEvent(const CalendarEventsCompanion& row) {
    upsertByKey(row, "external_event_id", requiredKey(row.externalEventId, "externalEventId"));
}
std::optional<CalendarEventData> AppDatabase::getCalendarEventByExternalId(const QString& externalEventId) {
    return single(rows<CalendarEventData>(QStringLiteral("SELECT * FROM calendar_events WHERE external_event_id = ?"),
                                          {externalEventId}));
}
void AppDatabase::hardDeleteCalendarEvent(const QString& externalEventId) {
    deleteByKey(QStringLiteral("calendar_events"), "external_event_id", externalEventId);
}
std::vector<CalendarEventData> AppDatabase::getAllCalendarEvents() {
    return rows<CalendarEventData>(
        QStringLiteral("SELECT * FROM calendar_events WHERE deleted_at IS NULL ORDER BY updated_at DESC"));
}
std::vector<CalendarEventData> AppDatabase::getCalendarEventsByDateRange(const core::DateTime& start,
                                                                         const core::DateTime& end) {
    return rows<CalendarEventData>(QStringLiteral("SELECT * FROM calendar_events WHERE event_date >= ? AND event_date <= ? "
                                                  "AND deleted_at IS NULL ORDER BY event_date ASC"),
                                   {start.toIso8601String(), end.toIso8601String()});
}

void AppDatabase::upsertAttendanceEvent(const AttendanceEventsCompanion& row) {
    upsertByKey(row, "external_event_id", requiredKey(row.externalEventId, "externalEventId"));
}
std::optional<AttendanceEventData> AppDatabase::getAttendanceEventByExternalId(const QString& externalEventId) {
    return single(rows<AttendanceEventData>(
        QStringLiteral("SELECT * FROM attendance_events WHERE external_event_id = ?"), {externalEventId}));
}
void AppDatabase::hardDeleteAttendanceEvent(const QString& externalEventId) {
    deleteByKey(QStringLiteral("attendance_events"), "external_event_id", externalEventId);
}
std::vector<AttendanceEventData> AppDatabase::getAllAttendanceEvents() {
    return rows<AttendanceEventData>(
        QStringLiteral("SELECT * FROM attendance_events WHERE deleted_at IS NULL ORDER BY updated_at DESC"));
}
std::vector<AttendanceEventData> AppDatabase::getAttendanceEventsByDateRange(const core::DateTime& start,
                                                                             const core::DateTime& end) {
    const QString first = dayText(start);
    const QString last = dayText(end);
    return rows<AttendanceEventData>(
        QStringLiteral("SELECT * FROM attendance_events WHERE deleted_at IS NULL AND ("
                       "(event_type = 'one_time' AND event_date IS NOT NULL AND event_date >= ? AND event_date <= ?) OR "
                       "(event_type IN ('recurring', 'scheduled_interval') AND recurrence_start_date IS NOT NULL AND "
                       "recurrence_start_date <= ? AND (recurrence_end_date IS NULL OR recurrence_end_date >= ?))) "
                       "ORDER BY recurrence_start_date ASC, event_date ASC"),
        {first, last, last, first});
}

void AppDatabase::upsertStudentNote(const StudentNotesCompanion& row) {
    upsertByKey(row, "note_id", requiredKey(row.noteId, "noteId"));
}
std::optional<StudentNoteData> AppDatabase::getStudentNoteByNoteId(const QString& noteId) {
    return single(rows<StudentNoteData>(QStringLiteral("SELECT * FROM student_notes WHERE note_id = ?"), {noteId}));
}
void AppDatabase::hardDeleteStudentNote(const QString& noteId) {
    deleteByKey(QStringLiteral("student_notes"), "note_id", noteId);
}
std::vector<StudentNoteData> AppDatabase::getAllStudentNotes() {
    return rows<StudentNoteData>(
        QStringLiteral("SELECT * FROM student_notes WHERE deleted_at IS NULL ORDER BY created_at DESC"));
}
std::vector<StudentNoteData> AppDatabase::getStudentNotesByStudentId(const QString& studentExternalId) {
    return rows<StudentNoteData>(QStringLiteral("SELECT * FROM student_notes WHERE student_external_id = ? AND "
                                                "deleted_at IS NULL ORDER BY created_at DESC"),
                                 {studentExternalId});
}

void AppDatabase::upsertParentEnrollment(const ParentEnrollmentsCompanion& row) {
    upsertByKey(row, "enrollment_id", requiredKey(row.enrollmentId, "enrollmentId"));
}
std::optional<ParentEnrollmentData> AppDatabase::getParentEnrollmentByEnrollmentId(const QString& enrollmentId) {
    return single(rows<ParentEnrollmentData>(
        QStringLiteral("SELECT * FROM parent_enrollments WHERE enrollment_id = ? LIMIT 1"), {enrollmentId}));
}
void AppDatabase::deleteParentEnrollment(const QString& enrollmentId) {
    deleteByKey(QStringLiteral("parent_enrollments"), "enrollment_id", enrollmentId);
}
QStringList AppDatabase::getParentEnrollmentsForCleanup(const QString& parentUserId) {
    QStringList ids;
    for (const auto& row : connection().select(
             QStringLiteral("SELECT enrollment_id FROM parent_enrollments WHERE parent_user_id = ?"), {parentUserId})) {
        ids << row.at(0).toText();
    }
    return ids;
}
std::vector<ParentEnrollmentData> AppDatabase::getAllParentEnrollments(const QString& parentUserId) {
    return rows<ParentEnrollmentData>(
        QStringLiteral("SELECT * FROM parent_enrollments WHERE parent_user_id = ? AND student_external_id IS NOT NULL "
                       "AND student_external_id != '' ORDER BY student_external_id ASC"),
        {parentUserId});
}

std::optional<SyncState> AppDatabase::getSyncState(const QString& entity) {
    return single(rows<SyncState>(QStringLiteral("SELECT * FROM sync_states WHERE entity = ?"), {entity}));
}

void AppDatabase::writeSyncState(const QString& entity, const char* column, const QString& text) {
    const core::DateTime now = core::DateTime::now();
    if (!getSyncState(entity)) {
        SyncStatesCompanion row;
        row.entity = entity;
        row.lastPulledAt = chat::Value<QString>::null();
        row.lastPushedAt = chat::Value<QString>::null();
        row.metadata = chat::Value<QString>::null();
        (qstrcmp(column, "last_pulled_at") == 0 ? row.lastPulledAt : row.metadata) = text;
        row.createdAt = now;
        row.updatedAt = now;
        chat::requireValid(SyncState::schema(), row.toColumns(), true, [&] { return QStringLiteral("SyncState(") + entity + ")"; });
        chat::write_statements::insert(connection(), SyncState::schema(), row.toColumns(), false);
        return;
    }
    SyncStatesCompanion change;
    (qstrcmp(column, "last_pulled_at") == 0 ? change.lastPulledAt : change.metadata) = text;
    change.updatedAt = now;
    chat::write_statements::update(connection(), SyncState::schema(), change.toColumns(),
                                   chat::Filter::equals(SyncState::schema().column(QStringLiteral("entity")), entity));
}

void AppDatabase::updateLastPulledAt(const QString& entity, const QString& watermark) {
    writeSyncState(entity, "last_pulled_at", watermark);
}

void AppDatabase::updateSyncStateMetadata(const QString& entity, const QString& metadata) {
    writeSyncState(entity, "metadata", metadata);
}

void AppDatabase::inTransaction(const std::function<void()>& body) {
    chat::sqlite::TransactionGuard transaction(connection());
    body();
    transaction.commit();
}

void AppDatabase::clearCalendarData() {
    chat::sqlite::Connection& conn = connection();
    {
        chat::sqlite::TransactionGuard transaction(conn);
        for (const char* table : kEntities) conn.execute(QStringLiteral("DELETE FROM \"%1\"").arg(QLatin1String(table)));
        for (const char* entity : kEntities) {
            conn.execute(QStringLiteral("DELETE FROM sync_states WHERE entity = ?"), {QString::fromLatin1(entity)});
        }
        transaction.commit();
    }
    Logger::info(QStringLiteral("🗑️ Calendar data cleared from app database"));
}

}  // namespace velm::app
