/*
 * Carries school data through three shapes: an incoming JSON row becomes a companion for the
 * database, a stored row becomes a CalendarEvent or AttendanceEvent, and those objects turn back
 * into JSON. The converters in school_rows throw SchoolRowError when a required text is missing,
 * and otherwise write null or a default. The fromRow functions throw for an unreadable date-time,
 * but log and drop an unreadable list, pattern or metadata, so one bad extra does not cost the
 * whole event. Metadata is kept as a JSON object and typed when a getter asks for it, and
 * attachments are decoded from it again on each call.
 */
#include "velm_rodavuz/school/school_records.h"
#include "core/json_number.h"

#include "core/async.h"
#include "velm_chat/database/column_fit.h"
#include "velm_rodavuz/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace velm::app {

// Whatever is not pull reads as push, so a further enumerator would need its own branch here.
QString syncOperationText(SyncOperation operation) {
    return operation == SyncOperation::pull ? QStringLiteral("SyncOperation.pull") : QStringLiteral("SyncOperation.push");
}

namespace school_rows {

namespace {

// Gives a value for a JSON string alone: a number, a bool, null and an absent key all give none.
// An empty string still counts as text, so callers that treat it as missing test for that
// themselves, as attendanceEvent does for start_time.
std::optional<QString> optionalText(const QJsonValue& v) {
    if (v.isString()) return v.toString();
    return std::nullopt;
}

std::optional<QString> optionalText(const QJsonObject& row, const char* key) {
    return optionalText(row.value(QLatin1String(key)));
}

// A value of the wrong kind is treated like a missing one here, without a log line or a throw;
// columns that must be filled go through requiredText instead.
chat::Value<QString> textOrNull(const QJsonValue& v) { return chat::Value<QString>::of(optionalText(v)); }

chat::Value<QString> textOrNull(const QJsonObject& row, const char* key) { return textOrNull(row.value(QLatin1String(key))); }

// A descriptive text cut to its column at a grapheme boundary.
template <typename Row>
chat::Value<QString> fitted(const std::optional<QString>& text, const char* column) {
    // Missing text has to leave before the cut, so that it stays null instead of becoming an empty
    // string. Row picks the schema in which the column's limit is looked up.
    if (!text) return chat::Value<QString>::null();
    return chat::fitToColumn(Row::schema(), column, *text);
}

QString nowLocalText() { return core::DateTime::now().toIso8601String(); }

// The text, or now (local) when there is none; now is only read when it is needed.
QString textOrNowLocal(std::optional<QString> text) {
    if (text) return *std::move(text);
    return nowLocalText();
}

QString nowUtcText() { return core::DateTime::nowUtc().toIso8601String(); }

// Accepts a JSON true and nothing else: 1 and "true" both give false.
bool truthy(const QJsonValue& v) { return v.isBool() ? v.toBool() : false; }

// A list of the row as JSON text, or null when it has none.
chat::Value<QString> listOrNull(const QJsonObject& row, const char* key) {
    // An empty list is stored as null, the same as an absent one, so a reader of the column cannot
    // tell the two apart. listText makes the opposite choice.
    const QJsonValue v = row.value(QLatin1String(key));
    if (!v.isArray() || v.toArray().isEmpty()) return chat::Value<QString>::null();
    return jsonText(v);
}

QString listText(const QJsonObject& row, const char* key) {
    // Anything but a list becomes "[]", so the column holds a JSON list in every case and textList
    // can parse it later.
    const QJsonValue v = row.value(QLatin1String(key));
    return v.isArray() ? jsonText(v) : QStringLiteral("[]");
}

}  // namespace

// Reads the fields that identify a row once, so a caller that already has the head can hand it to
// the two-argument converters. Key and label must be text, or this throws. The two times stay raw
// JSON because the converters judge them differently: calendarEvent rejects a missing updated_at,
// attendanceEvent replaces it.
RowHead rowHead(const QJsonObject& row, const char* keyColumn, const char* labelKey) {
    RowHead head;
    head.key = requiredText(row, keyColumn);
    head.label = requiredText(row, labelKey);
    head.updatedAt = row.value(QLatin1String("updated_at"));
    head.deletedAt = row.value(QLatin1String("deleted_at"));
    return head;
}

QString requiredText(const QJsonObject& row, const char* key) { return requiredText(row.value(QLatin1String(key)), key); }

// Checks the kind and not the content, so an empty string passes. The key is there for the message
// alone, which lets a caller holding a bare value, such as head.updatedAt, still name its column.
QString requiredText(const QJsonValue& value, const char* key) {
    if (!value.isString()) throw SchoolRowError(std::string("the row has no text under ") + key);
    return value.toString();
}

// Gives compact JSON for a value of whatever kind. The result for a string keeps its quotes and
// escapes, so it is JSON text and not the plain string.
QString jsonText(const QJsonValue& value) {
    // An object or a list is a document of its own; only a lone scalar needs a list around it.
    if (value.isObject()) return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray()) return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    // The scalar is wrapped in a list and the two brackets are cut off again: 5 becomes "[5]" and
    // then "5". This relies on the compact format, which puts no space or line break next to the
    // brackets.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

// Folds the spellings of an event type into one form, ignoring case: "OneTime" is lowered to
// "onetime" and returned as "one_time". A missing type arrives as an empty string and counts as a
// one-time event.
QString normalizedEventType(const QString& type) {
    if (type.isEmpty()) return QStringLiteral("one_time");
    const QString lower = type.toLower();
    if (lower == QLatin1String("onetime") || lower == QLatin1String("one_time")) return QStringLiteral("one_time");
    if (lower == QLatin1String("recurring")) return QStringLiteral("recurring");
    if (lower == QLatin1String("scheduledinterval") || lower == QLatin1String("scheduled_interval"))
        return QStringLiteral("scheduled_interval");
    // An unknown type is kept, in lower case, so a new kind reaches the database instead of being
    // lost.
    return lower;
}

// Supplies a start for an attendance row without a start_time, from the first filled field in the
// order event date, recurrence start, creation time. The result is UTC text on each path,
// including the two that fall back to now.
QString derivedStartTime(const QJsonObject& row) {
    std::optional<QString> source;
    for (const char* key : {"event_date", "recurrence_start_date", "created_at"}) {
        if (const QJsonValue v = row.value(QLatin1String(key)); !v.isNull() && !v.isUndefined()) {
            // The first field that is present ends the search, even if it turns out unreadable. A
            // value that is not text becomes an empty string here, and later fields are not tried
            // in its place.
            source = v.toString();
            break;
        }
    }
    if (!source) return nowUtcText();
    const auto parsed = [&]() -> std::optional<core::DateTime> {
        const QStringList parts = source->split(QLatin1Char('-'));
        // A plain day such as "2025-03-07" has no "T" and splits into three numbers, so it is
        // built as midnight UTC and does not depend on the device's time zone.
        // "2025-03-07T10:00:00" also splits into three parts, which is why the "T" is tested; it
        // goes to the general parser.
        if (!source->contains(QLatin1Char('T')) && parts.size() == 3) {
            bool y = false, m = false, d = false;
            const int year = parts[0].toInt(&y), month = parts[1].toInt(&m), day = parts[2].toInt(&d);
            if (!y || !m || !d || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
            return core::DateTime::utc(year, month, day);
        }
        return core::DateTime::tryParse(*source);
    }();
    // An unreadable date is logged and replaced by the current time, so the row can still be
    // stored with a start.
    if (!parsed) {
        Logger::warning(QStringLiteral("⚠️ Failed to derive start_time from date fields: FormatException: ") + *source);
        return nowUtcText();
    }
    return parsed->toUtc().toIso8601String();
}

// For callers without a head. The label key must be the one the converter stores, which is "title"
// here and "name" for attendance events.
CalendarEventsCompanion calendarEvent(const QJsonObject& row) {
    return calendarEvent(row, rowHead(row, "external_event_id", "title"));
}

// Builds the stored form of a calendar row. Besides the key and title in the head, event_date,
// company_id, updated_at and created_at must be text; a gap in one of them throws and no companion
// is returned.
CalendarEventsCompanion calendarEvent(const QJsonObject& row, const RowHead& head) {
    using R = CalendarEventData;
    CalendarEventsCompanion c;
    c.externalEventId = head.key;
    // Title and event type are descriptive and may be cut to their columns. Ids and dates are
    // stored uncut, since a shortened one would no longer match or parse.
    c.title = chat::fitToColumn(R::schema(), "title", head.label);
    c.description = textOrNull(row, "description");
    c.eventDate = requiredText(row, "event_date");
    c.eventEndDate = textOrNull(row, "event_end_date");
    c.eventType = fitted<R>(optionalText(row, "event_type"), "event_type");
    c.groupId = textOrNull(row, "group_id");
    c.companyId = requiredText(row, "company_id");
    const QJsonValue metadata = row.value(QLatin1String("metadata"));
    // Missing metadata is stored as an empty object here, while attendanceEvent stores null.
    // CalendarEvent::fromRow and AttendanceEvent::fromRow turn both into an empty object.
    c.metadata = metadata.isNull() || metadata.isUndefined() ? QStringLiteral("{}") : jsonText(metadata);
    c.syncedAt = textOrNull(row, "synced_at");
    c.updatedAt = requiredText(head.updatedAt, "updated_at");
    c.createdAt = requiredText(row, "created_at");
    c.deletedAt = textOrNull(head.deletedAt);
    return c;
}

AttendanceEventsCompanion attendanceEvent(const QJsonObject& row) {
    return attendanceEvent(row, rowHead(row, "external_event_id", "name"));
}

// More lenient than calendarEvent: outside the head, company_id is the one field whose absence
// throws. The start is settled before the end, because the end falls back on it.
AttendanceEventsCompanion attendanceEvent(const QJsonObject& row, const RowHead& head) {
    using R = AttendanceEventData;
    AttendanceEventsCompanion c;
    c.externalEventId = head.key;
    c.name = chat::fitToColumn(R::schema(), "name", head.label);
    c.description = textOrNull(row, "description");
    // The type is normalized first and cut second, so that the known spellings are recognised
    // whole. A missing type enters as an empty string and ends up as "one_time".
    c.eventType = chat::fitToColumn(R::schema(), "event_type",
                                    normalizedEventType(optionalText(row, "event_type").value_or(QString())));
    c.locationType = fitted<R>(optionalText(row, "location_type"), "location_type");
    c.locationName = fitted<R>(optionalText(row, "location_name"), "location_name");
    c.locationAddress = fitted<R>(optionalText(row, "location_address"), "location_address");
    c.locationUrl = fitted<R>(optionalText(row, "location_url"), "location_url");
    const std::optional<QString> start = optionalText(row, "start_time");
    // An empty start_time counts as missing and sets off the derivation, just like null.
    const QString startTime = start && !start->isEmpty() ? *start : derivedStartTime(row);
    c.startTime = startTime;
    const std::optional<QString> end = optionalText(row, "end_time");
    // Without an end the event gets its own start as end, so it has zero length and the column is
    // still filled.
    c.endTime = end && !end->isEmpty() ? *end : startTime;
    c.isOpenTime = truthy(row.value(QLatin1String("is_open_time")));
    const QJsonValue capacity = row.value(QLatin1String("capacity"));
    const auto seats = core::jsonInteger(capacity);
    c.capacity = seats ? chat::Value<qint64>(*seats) : chat::Value<qint64>::null();
    c.requiresCheckout = truthy(row.value(QLatin1String("requires_checkout")));
    const QJsonValue pattern = row.value(QLatin1String("recurrence_pattern"));
    // A pattern of whatever JSON kind is stored as JSON text without a check of its shape.
    // AttendanceEvent::fromRow is where one that is no object gets logged and left out.
    c.recurrencePattern = pattern.isNull() || pattern.isUndefined() ? chat::Value<QString>::null()
                                                                     : chat::Value<QString>(jsonText(pattern));
    c.eventDate = textOrNull(row, "event_date");
    c.recurrenceStartDate = textOrNull(row, "recurrence_start_date");
    c.recurrenceEndDate = textOrNull(row, "recurrence_end_date");
    c.studentExternalIds = listText(row, "student_external_ids");
    c.groupIds = listText(row, "group_ids");
    const QJsonValue metadata = row.value(QLatin1String("metadata"));
    c.metadata = metadata.isNull() || metadata.isUndefined() ? chat::Value<QString>::null()
                                                               : chat::Value<QString>(jsonText(metadata));
    c.companyId = requiredText(row, "company_id");
    c.createdBy = textOrNull(row, "created_by");
    c.syncedAt = textOrNull(row, "synced_at");
    // A missing update or creation time becomes the local now and does not fail the row.
    // AttendanceEvent::fromRow needs both columns to parse, so they cannot be left empty.
    c.updatedAt = textOrNowLocal(optionalText(head.updatedAt));
    c.createdAt = textOrNowLocal(optionalText(row, "created_at"));
    c.deletedAt = textOrNull(head.deletedAt);
    return c;
}

StudentNotesCompanion studentNote(const QJsonObject& row) { return studentNote(row, rowHead(row, "id", "note")); }

// The note text is the label of the head and is stored at full length, without a cut to the
// column. The four attachment lists are separate columns, each null when its list is absent or
// empty.
StudentNotesCompanion studentNote(const QJsonObject& row, const RowHead& head) {
    StudentNotesCompanion c;
    c.noteId = head.key;
    c.studentExternalId = requiredText(row, "student_external_id");
    c.companyId = requiredText(row, "company_id");
    c.note = head.label;
    c.createdAt = requiredText(row, "created_at");
    c.updatedAt = requiredText(head.updatedAt, "updated_at");
    c.createdBy = textOrNull(row, "created_by");
    c.attachmentNames = listOrNull(row, "attachment_names");
    c.attachmentUrls = listOrNull(row, "attachment_urls");
    c.attachmentTypes = listOrNull(row, "attachment_types");
    c.attachmentSizes = listOrNull(row, "attachment_sizes");
    c.deletedAt = textOrNull(head.deletedAt);
    // Set to the moment of conversion; a synced_at in the row is not read. The event converters do
    // the opposite and take it from the row.
    c.syncedAt = nowUtcText();
    return c;
}

// Only the enrollment id must be present. The parent's id comes from the caller and not from the
// row, and a missing student or company id becomes empty text, whereas group and names may be
// null.
ParentEnrollmentsCompanion parentEnrollment(const QJsonObject& row, const QString& parentUserId) {
    ParentEnrollmentsCompanion c;
    c.enrollmentId = requiredText(row, "id");
    c.parentUserId = parentUserId;
    c.studentExternalId = optionalText(row, "student_external_id").value_or(QString());
    c.groupId = textOrNull(row, "group_id");
    c.studentName = textOrNull(row, "student_name");
    c.groupName = textOrNull(row, "group_name");
    c.companyId = optionalText(row, "company_id").value_or(QString());
    c.createdAt = textOrNowLocal(optionalText(row, "created_at"));
    c.updatedAt = textOrNowLocal(optionalText(row, "updated_at"));
    c.syncedAt = nowUtcText();
    return c;
}

}  // namespace school_rows

// Uses the same keys that parentEnrollment reads, plus parent_user_id. Absent optionals are
// written as JSON null, so the set of keys does not vary from entry to entry. The sync time is not
// part of the entry.
EnrollmentEntry enrollmentEntry(const ParentEnrollmentData& row) {
    const auto orNull = [](const std::optional<QString>& v) { return v ? QJsonValue(*v) : QJsonValue(); };
    return QJsonObject{{"id", row.enrollmentId},
                       {"parent_user_id", row.parentUserId},
                       {"student_external_id", row.studentExternalId},
                       {"group_id", orNull(row.groupId)},
                       {"student_name", orNull(row.studentName)},
                       {"group_name", orNull(row.groupName)},
                       {"company_id", row.companyId},
                       {"created_at", row.createdAt},
                       {"updated_at", row.updatedAt}};
}

namespace {

// The strict reader for columns an event cannot do without. The message names the column but not
// the text that failed.
core::DateTime parsedTime(const QString& text, const char* what) {
    const auto parsed = core::DateTime::tryParse(text);
    if (!parsed) throw SchoolRowError(std::string("FormatException: ") + what + " is not a date-time");
    return *parsed;
}

// Null is accepted as no time, but text that is present must parse. An unreadable end_time or
// deleted_at therefore throws and fails the whole event.
std::optional<core::DateTime> parsedOptionalTime(const std::optional<QString>& text, const char* what) {
    if (!text) return std::nullopt;
    return parsedTime(*text, what);
}

// Parses a stored JSON object and gives an empty one on failure. An absent text is no failure: it
// is not logged and leaves bad untouched. Callers that must tell a broken text from a stored "{}"
// pass bad, which is set to true on failure and otherwise not written, so it has to start out
// false.
QJsonObject objectOf(const std::optional<QString>& text, const QString& externalId, bool* bad = nullptr,
                     const char* what = "metadata") {
    if (!text) return {};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
    // This one test covers both broken JSON and valid JSON of another kind, such as a list; the
    // parse error then decides which reason is logged.
    if (!doc.isObject()) {
        if (bad) *bad = true;
        Logger::warning(QStringLiteral("⚠️ Error parsing ") + QLatin1String(what) + QStringLiteral(" for event ") +
                        externalId + QStringLiteral(": ") +
                        (error.error == QJsonParseError::NoError ? QStringLiteral("not an object") : error.errorString()));
        return {};
    }
    return doc.object();
}

// Parses a stored JSON list into strings. Broken JSON is logged and gives an empty list; a valid
// document that is no list gives an empty one without a log line.
QStringList textList(const std::optional<QString>& text, const QString& externalId, const char* what) {
    if (!text) return {};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        Logger::warning(QStringLiteral("⚠️ Error parsing ") + QLatin1String(what) + QStringLiteral(" for event ") +
                        externalId + QStringLiteral(": ") + error.errorString());
        return {};
    }
    QStringList out;
    // Elements that are not text are kept as their JSON text, so [12,"a"] gives "12" and "a" and
    // positions do not shift.
    for (const auto& v : doc.array()) out << (v.isString() ? v.toString() : school_rows::jsonText(v));
    return out;
}

// A stored date of a day ("2025-03-07") as midnight UTC; anything else none.
std::optional<core::DateTime> dateOnly(const std::optional<QString>& text, const QString& externalId) {
    if (!text || text->isEmpty()) return std::nullopt;
    const QStringList parts = text->split(QLatin1Char('-'));
    // Text without exactly three parts is dropped silently. A full time such as
    // "2025-03-07T10:00:00" does have three, but its last part, "07T10:00:00", is no number, so it
    // is logged and dropped below.
    if (parts.size() != 3) return std::nullopt;
    bool y = false, m = false, d = false;
    const int year = parts[0].toInt(&y), month = parts[1].toInt(&m), day = parts[2].toInt(&d);
    if (!y || !m || !d) {
        Logger::warning(QStringLiteral("⚠️ Error parsing date field for event ") + externalId +
                        QStringLiteral(": FormatException: Invalid radix-10 number"));
        return std::nullopt;
    }
    return core::DateTime::utc(year, month, day);
}

// The counterpart of dateOnly: month and day are padded to two digits, so 7 March 2025 gives
// "2025-03-07". None gives an empty string, which callers wanting null must handle first, as
// AttendanceEvent::toJson does.
QString dayText(const std::optional<core::DateTime>& value) {
    if (!value) return {};
    return QString::number(value->year()) + QLatin1Char('-') + QStringLiteral("%1").arg(value->month(), 2, 10, QLatin1Char('0')) +
           QLatin1Char('-') + QStringLiteral("%1").arg(value->day(), 2, 10, QLatin1Char('0'));
}

QJsonValue timeOrNull(const std::optional<core::DateTime>& value) {
    return value ? QJsonValue(value->toIso8601String()) : QJsonValue();
}
QJsonValue textOrNullJson(const std::optional<QString>& value) { return value ? QJsonValue(*value) : QJsonValue(); }

// A metadata entry of a typed property: absent and null give none, and so does another
// kind (logged): the screens read these while they draw, where a throw would end the program.
template <typename Read>
auto metadataValue(const QJsonObject& metadata, const QString& eventId, const char* key, Read read)
    -> decltype(read(QJsonValue())) {
    // The return type is that of read, so a reader must return a std::optional for the nullopt
    // below to compile. Absence is normal and stays unlogged; a log line appears only when a value
    // is there and read refuses it.
    const QJsonValue v = metadata.value(QLatin1String(key));
    if (v.isNull() || v.isUndefined()) return std::nullopt;
    auto value = read(v);
    if (!value) {
        Logger::debug(QStringLiteral("⚠️ Ignoring metadata ") + QLatin1String(key) + QStringLiteral(" of event ") + eventId +
                      QStringLiteral(": not of its kind"));
    }
    return value;
}

// The kind of a JSON value as the log lines name it.
QString jsonKindName(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::String: return QStringLiteral("String");
    // JSON has a single number type, so the name depends on the value: 3.0 is reported as "int"
    // and 3.5 as "double".
    case QJsonValue::Double: return std::trunc(v.toDouble()) == v.toDouble() ? QStringLiteral("int") : QStringLiteral("double");
    case QJsonValue::Bool: return QStringLiteral("bool");
    case QJsonValue::Array: return QStringLiteral("List");
    case QJsonValue::Object: return QStringLiteral("Map");
    default: return QStringLiteral("Null");
    }
}

std::optional<qint64> integerOf(const QJsonValue& v) {
    const auto n = core::jsonInteger(v);
    // The second test makes sure a fraction is refused and not rounded: 30 and 30.0 are accepted,
    // 30.5 gives none.
    if (!n || std::trunc(v.toDouble()) != v.toDouble()) return std::nullopt;
    return n;
}
std::optional<bool> boolOf(const QJsonValue& v) {
    if (!v.isBool()) return std::nullopt;
    return v.toBool();
}
std::optional<QString> textOf(const QJsonValue& v) {
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

}  // namespace

// Both id fields take the external id. An unreadable event_date or event_end_date throws, a
// missing type reads as "task", and unreadable metadata leaves an empty object, so the metadata
// getters then find nothing.
CalendarEvent CalendarEvent::fromRow(const CalendarEventData& row) {
    CalendarEvent e;
    e.id = row.externalEventId;
    e.externalEventId = row.externalEventId;
    e.companyId = row.companyId;
    e.groupId = row.groupId;
    e.title = row.title;
    e.description = row.description;
    e.eventDate = parsedTime(row.eventDate, "event_date");
    e.eventEndDate = parsedOptionalTime(row.eventEndDate, "event_end_date");
    e.eventType = row.eventType.value_or(QStringLiteral("task"));
    e.metadata = objectOf(row.metadata, row.externalEventId);
    return e;
}

// Read from the metadata on each call and not cached, so a value of the wrong kind is logged again
// each time.
std::optional<qint64> CalendarEvent::color() const {
    return metadataValue(metadata, id, "color", integerOf);
}
std::optional<qint64> AttendanceEvent::color() const {
    return metadataValue(metadata, id, "color", integerOf);
}
// False stands for a stored false as well as for a missing or unusable entry; the same goes for
// isCancelled and isRecurring.
bool CalendarEvent::isCompleted() const {
    return metadataValue(metadata, id, "is_completed", boolOf).value_or(false);
}
bool CalendarEvent::isCancelled() const {
    return metadataValue(metadata, id, "is_cancelled", boolOf).value_or(false);
}
std::optional<QString> CalendarEvent::priority() const {
    return metadataValue(metadata, id, "priority", textOf);
}
std::optional<qint64> CalendarEvent::durationMinutes() const {
    return metadataValue(metadata, id, "duration_minutes", integerOf);
}
bool CalendarEvent::isRecurring() const {
    return metadataValue(metadata, id, "is_recurring", boolOf).value_or(false);
}
std::optional<QString> CalendarEvent::category() const {
    return metadataValue(metadata, id, "category", textOf);
}

// Returns none, and not an empty list, whenever there is nothing to show: no key, a value that is
// no list, an empty list, or a list without a single object. A list that is returned has at least
// one element.
std::optional<std::vector<TaskAttachment>> CalendarEvent::attachments() const {
    const QJsonValue value = metadata.value(QLatin1String("attachments"));
    if (value.isNull() || value.isUndefined()) {
        Logger::debug(QStringLiteral("📎 No attachments key in metadata for event: ") + title);
        return std::nullopt;
    }
    if (value.isObject()) {
        Logger::warning(QStringLiteral("⚠️ Attachments is a Map, expected List for event: ") + title);
        return std::nullopt;
    }
    if (!value.isArray()) {
        Logger::warning(QStringLiteral("⚠️ Attachments is not a List or Map (type: ") + jsonKindName(value) +
                        QStringLiteral(") for event: ") + title);
        return std::nullopt;
    }
    const QJsonArray list = value.toArray();
    std::vector<TaskAttachment> out;
    for (int i = 0; i < list.size(); ++i) {
        // One bad element is skipped and the rest are kept, so an index in the result may be lower
        // than in the stored list: with a bad element 0, stored element 1 comes first.
        if (!list[i].isObject()) {
            Logger::warning(QStringLiteral("⚠️ Attachment %1 is not a Map (type: %2)").arg(i).arg(jsonKindName(list[i])));
            continue;
        }
        out.push_back(TaskAttachment::fromJson(list[i].toObject()));
    }
    Logger::debug(QStringLiteral("📎 Successfully parsed %1 out of %2 attachments").arg(out.size()).arg(list.size()));
    if (out.empty()) return std::nullopt;
    return out;
}

// A stored flag wins, even over a list that says otherwise, and spares decoding the attachments.
// The list is consulted when the flag is absent or is no bool.
bool CalendarEvent::hasAttachments() const {
    if (const std::optional<bool> stored = metadataValue(metadata, id, "has_attachments", boolOf)) return *stored;
    const auto list = attachments();
    return list && !list->empty();
}

// Follows the same order as hasAttachments: the stored count first, then the decoded list. The
// stored count is not compared with the list, so code that walks the attachments must use the
// list's own size.
qint64 CalendarEvent::attachmentCount() const {
    if (const std::optional<qint64> stored = metadataValue(metadata, id, "attachment_count", integerOf)) return *stored;
    const auto list = attachments();
    return list ? qint64(list->size()) : 0;
}

QJsonObject CalendarEvent::toJson() const {
    return QJsonObject{{"id", id},
                       {"external_event_id", externalEventId},
                       {"company_id", companyId},
                       {"group_id", textOrNullJson(groupId)},
                       {"title", title},
                       {"description", textOrNullJson(description)},
                       {"event_date", eventDate.toIso8601String()},
                       {"event_end_date", timeOrNull(eventEndDate)},
                       {"event_type", eventType},
                       {"metadata", metadata}};
}

QString CalendarEvent::toString() const {
    return QStringLiteral("CalendarEvent(id: ") + id + QStringLiteral(", title: ") + title + QStringLiteral(", date: ") +
           eventDate.toIso8601String() + QStringLiteral(")");
}

// Builds the event under two policies. The start, end, update, creation and deletion times throw
// when their text does not parse. The day fields, the two id lists, the pattern and the metadata
// fall back to none or empty instead, so the event still loads.
AttendanceEvent AttendanceEvent::fromRow(const AttendanceEventData& row) {
    AttendanceEvent e;
    const QString& key = row.externalEventId;
    e.id = key;
    e.externalEventId = key;
    e.companyId = row.companyId;
    e.createdBy = row.createdBy;
    e.name = row.name;
    e.description = row.description;
    e.eventType = row.eventType;
    e.locationType = row.locationType;
    e.locationName = row.locationName;
    e.locationAddress = row.locationAddress;
    e.locationUrl = row.locationUrl;
    e.startTime = parsedTime(row.startTime, "start_time");
    e.endTime = parsedOptionalTime(row.endTime, "end_time");
    e.isOpenTime = row.isOpenTime;
    e.capacity = row.capacity;
    e.requiresCheckout = row.requiresCheckout;
    if (row.recurrencePattern) {
        // objectOf returns an empty object on failure too, so the flag is what separates the
        // cases: a stored "{}" sets an empty pattern, while broken text or a list leaves the
        // pattern unset.
        bool bad = false;
        QJsonObject pattern = objectOf(row.recurrencePattern, key, &bad, "recurrence_pattern");
        if (!bad) e.recurrencePattern = std::move(pattern);
    }
    e.eventDate = dateOnly(row.eventDate, key);
    e.recurrenceStartDate = dateOnly(row.recurrenceStartDate, key);
    e.recurrenceEndDate = dateOnly(row.recurrenceEndDate, key);
    e.studentExternalIds = textList(row.studentExternalIds, key, "student_external_ids");
    e.groupIds = textList(row.groupIds, key, "group_ids");
    e.metadata = objectOf(row.metadata, key);
    e.updatedAt = parsedTime(row.updatedAt, "updated_at");
    e.createdAt = parsedTime(row.createdAt, "created_at");
    e.deletedAt = parsedOptionalTime(row.deletedAt, "deleted_at");
    return e;
}

// The first non-empty text wins, in the order name, address, link. An empty string is passed over
// like a missing one, and the pointers avoid copying the optionals.
QString AttendanceEvent::displayLocation() const {
    for (const auto* place : {&locationName, &locationAddress, &locationUrl}) {
        if (*place && !(*place)->isEmpty()) return **place;
    }
    return QStringLiteral("No location specified");
}

QJsonObject AttendanceEvent::toJson() const {
    // Days are written without a time, in the form dateOnly reads. The check is needed because
    // dayText gives an empty string for none, where the JSON should hold null.
    const auto day = [](const std::optional<core::DateTime>& v) { return v ? QJsonValue(dayText(v)) : QJsonValue(); };
    return QJsonObject{{"id", id},
                       {"external_event_id", externalEventId},
                       {"company_id", companyId},
                       {"created_by", textOrNullJson(createdBy)},
                       {"name", name},
                       {"description", textOrNullJson(description)},
                       {"event_type", eventType},
                       {"location_type", textOrNullJson(locationType)},
                       {"location_name", textOrNullJson(locationName)},
                       {"location_address", textOrNullJson(locationAddress)},
                       {"location_url", textOrNullJson(locationUrl)},
                       {"start_time", startTime.toIso8601String()},
                       {"end_time", timeOrNull(endTime)},
                       {"is_open_time", isOpenTime},
                       {"capacity", capacity ? QJsonValue(*capacity) : QJsonValue()},
                       {"requires_checkout", requiresCheckout},
                       {"recurrence_pattern", recurrencePattern ? QJsonValue(*recurrencePattern) : QJsonValue()},
                       {"event_date", day(eventDate)},
                       {"recurrence_start_date", day(recurrenceStartDate)},
                       {"recurrence_end_date", day(recurrenceEndDate)},
                       {"student_external_ids", QJsonArray::fromStringList(studentExternalIds)},
                       {"group_ids", QJsonArray::fromStringList(groupIds)},
                       {"metadata", metadata},
                       {"updated_at", updatedAt.toIso8601String()},
                       {"created_at", createdAt.toIso8601String()},
                       {"deleted_at", timeOrNull(deletedAt)}};
}

QString AttendanceEvent::toString() const {
    return QStringLiteral("AttendanceEvent(id: ") + id + QStringLiteral(", name: ") + name +
           QStringLiteral(", startTime: ") + startTime.toIso8601String() + QStringLiteral(")");
}

// Does not throw for a wrong kind: each field has a fallback, so an attachment object with gaps
// still gives a usable entry.
TaskAttachment TaskAttachment::fromJson(const QJsonObject& json) {
    const auto textOr = [&](const char* key, const QString& fallback) {
        const QJsonValue v = json.value(QLatin1String(key));
        // The fallback covers null and absent keys only. An empty text is kept, even for the type,
        // and a value of another kind becomes its JSON text, so a name of 5 reads as "5".
        if (v.isNull() || v.isUndefined()) return fallback;
        return v.isString() ? v.toString() : school_rows::jsonText(v);
    };
    TaskAttachment a;
    a.name = textOr("name", QString());
    a.url = textOr("url", QString());
    a.type = textOr("type", QStringLiteral("application/octet-stream"));
    const QJsonValue size = json.value(QLatin1String("size"));
    if (size.isDouble()) {
        const double d = std::trunc(size.toDouble());
        // The range is tested before the cast because converting a double beyond the range of
        // qint64 is undefined in C++. The bound of 9.0e18 lies just under the limit of about
        // 9.22e18. A size of 1536.7 has already been cut to 1536, and one out of range becomes 0.
        a.size = std::isfinite(d) && std::fabs(d) < 9.0e18 ? qint64(d) : 0;
    } else if (size.isString()) {
        // Text that is no whole number gives 0, the result of toLongLong on failure.
        a.size = size.toString().toLongLong();
    }
    const QJsonValue uploaded = json.value(QLatin1String("uploaded_at"));
    const auto parsed = uploaded.isString() ? core::DateTime::tryParse(uploaded.toString()) : std::nullopt;
    // A missing or unreadable time becomes the moment of reading. As attachments() decodes afresh
    // on each call, such an entry gets a new time every time, so it should not serve as a stable
    // key.
    a.uploadedAt = parsed.value_or(core::DateTime::now());
    return a;
}

QJsonObject TaskAttachment::toJson() const {
    return QJsonObject{{"name", name}, {"url", url}, {"type", type}, {"size", size}, {"uploaded_at", uploadedAt.toIso8601String()}};
}

namespace attachment_kind {

// Takes what follows the last dot, in lower case and without the dot: "Scan.PDF" gives "pdf",
// "a.tar.gz" gives "gz", and a name without a dot gives an empty string. A leading dot counts as
// well, so ".txt" gives "txt", unlike in uniqueDownloadPath.
QString fileExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

// Either sign is enough, so an image with a generic type is still known by its extension, and one
// without an extension by its type. The extension is compared in lower case, the type exactly as
// given. isPdf and isDocument work the same way, so a mismatched name and type can satisfy more
// than one of them.
bool isImage(const QString& name, const QString& type) {
    static const QStringList kinds{"jpg", "jpeg", "png", "gif", "webp", "bmp"};
    return kinds.contains(fileExtension(name)) || type.startsWith(QLatin1String("image/"));
}

bool isPdf(const QString& name, const QString& type) {
    return fileExtension(name) == QLatin1String("pdf") || type == QLatin1String("application/pdf");
}

bool isDocument(const QString& name, const QString& type) {
    static const QStringList kinds{"doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt"};
    // The type test looks for "document" anywhere after "application/", which catches the long
    // Office type names. A type such as "application/msword" does not contain it and is recognised
    // by the file extension alone.
    return kinds.contains(fileExtension(name)) ||
           (type.startsWith(QLatin1String("application/")) && type.contains(QLatin1String("document")));
}

// Steps are powers of 1024 with one decimal: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1048576
// gives "1.0 MB". MB is the largest unit. Rounding comes after the unit is chosen, so 1048575
// reads "1024.0 KB".
QString formattedFileSize(qint64 size) {
    if (size < 1024) return QString::number(size) + QStringLiteral(" B");
    if (size >= 1048576) return QString::number(double(size) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(double(size) / 1024.0, 'f', 1) + QStringLiteral(" KB");
}

}  // namespace attachment_kind

// The members pass their stored name, type or size to attachment_kind, where the rules live, so
// code holding just a name and a type can apply the same rules without building an attachment.
QString TaskAttachment::fileExtension() const { return attachment_kind::fileExtension(name); }
bool TaskAttachment::isImage() const { return attachment_kind::isImage(name, type); }
bool TaskAttachment::isPdf() const { return attachment_kind::isPdf(name, type); }
bool TaskAttachment::isDocument() const { return attachment_kind::isDocument(name, type); }
QString TaskAttachment::formattedFileSize() const { return attachment_kind::formattedFileSize(size); }

QString TaskAttachment::toString() const {
    return QStringLiteral("TaskAttachment(name: ") + name + QStringLiteral(", size: ") + QString::number(size) +
           QStringLiteral(", type: ") + type + QStringLiteral(")");
}

}  // namespace velm::app
