#pragma once

#include "core/date_time.h"
#include "velm_rodavuz/school/school_tables.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <vector>

namespace velm::app {

// A backend row that cannot be stored: a required key missing or of another kind.
class SchoolRowError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The kinds of synchronisation the progress callbacks hear of; the pulls report pull.
enum class SyncOperation { pull, push };
QString syncOperationText(SyncOperation operation);

// Backend rows of the "nursery" tables as the school database stores them. Each throws
// SchoolRowError for a row to skip. Descriptive texts are fitted to their columns at a
// grapheme boundary; the keys are never cut (a cut key would name another row).
namespace school_rows {
// What a pull has already read of a row: the texts of its key and label (both required) and
// its updated_at and deleted_at as found. Handed on so that the row's conversion reads none
// of them again.
struct RowHead {
    QString key;
    QString label;
    QJsonValue updatedAt;
    QJsonValue deletedAt;
};
// The head of a row whose key and label are under keyColumn and labelKey; the key is read
// first.
RowHead rowHead(const QJsonObject& row, const char* keyColumn, const char* labelKey);

CalendarEventsCompanion calendarEvent(const QJsonObject& row);
CalendarEventsCompanion calendarEvent(const QJsonObject& row, const RowHead& head);
AttendanceEventsCompanion attendanceEvent(const QJsonObject& row);
AttendanceEventsCompanion attendanceEvent(const QJsonObject& row, const RowHead& head);
StudentNotesCompanion studentNote(const QJsonObject& row);
StudentNotesCompanion studentNote(const QJsonObject& row, const RowHead& head);
// parentUserId is the signed-in parent the pull runs for, never the row's.
ParentEnrollmentsCompanion parentEnrollment(const QJsonObject& row, const QString& parentUserId);

// The start of an attendance row without "start_time": its date, recurrence start or
// creation, at midnight UTC for a plain date; now (UTC) when there is none or it is bad.
QString derivedStartTime(const QJsonObject& row);
// "one_time", "recurring", "scheduled_interval", or the type lower-cased.
QString normalizedEventType(const QString& type);
// The required text of key, or SchoolRowError.
QString requiredText(const QJsonObject& row, const char* key);
// The same, of a value already looked up under key.
QString requiredText(const QJsonValue& value, const char* key);
// The value as JSON text (any kind of value).
QString jsonText(const QJsonValue& value);
}  // namespace school_rows

// An enrolment of the signed-in parent: "id", "student_external_id", "group_id",
// "student_name", "group_name", ... as text or null.
using EnrollmentEntry = QJsonObject;
EnrollmentEntry enrollmentEntry(const ParentEnrollmentData& row);

// The kind rules of an attached file, shared by task and note attachments; where a kind is
// chosen they are asked in the order image, PDF, document.
namespace attachment_kind {
// The text after the last "." of the name, lower-cased; empty without a dot.
QString fileExtension(const QString& name);
bool isImage(const QString& name, const QString& type);
bool isPdf(const QString& name, const QString& type);
bool isDocument(const QString& name, const QString& type);
// "1023 B", "1.0 KB", "1.0 MB".
QString formattedFileSize(qint64 size);
}  // namespace attachment_kind

// One file attached to a calendar task.
struct TaskAttachment {
    QString name;
    QString url;
    QString type;
    qint64 size = 0;
    core::DateTime uploadedAt;

    // Never fails: a bad entry still gives an attachment of its name.
    static TaskAttachment fromJson(const QJsonObject& json);
    QJsonObject toJson() const;
    QString fileExtension() const;
    bool isImage() const;
    bool isPdf() const;
    bool isDocument() const;
    QString formattedFileSize() const;
    QString toString() const;
};

// A calendar event or task of a group, as the calendar shows it.
struct CalendarEvent {
    QString id;
    QString externalEventId;
    QString companyId;
    std::optional<QString> groupId;
    QString title;
    std::optional<QString> description;
    core::DateTime eventDate;
    std::optional<core::DateTime> eventEndDate;
    QString eventType;
    QJsonObject metadata;

    // Throws SchoolRowError when event_date (or a present end) is not ISO-8601.
    static CalendarEvent fromRow(const CalendarEventData& row);

    // Typed reads of the metadata; a value of the wrong kind throws SchoolRowError.
    std::optional<qint64> color() const;
    bool isCompleted() const;
    bool isCancelled() const;
    std::optional<QString> priority() const;
    std::optional<qint64> durationMinutes() const;
    bool isRecurring() const;
    std::optional<QString> category() const;
    // The parsed "attachments" list; none when it is missing, empty or not a list.
    std::optional<std::vector<TaskAttachment>> attachments() const;
    bool hasAttachments() const;
    qint64 attachmentCount() const;

    QJsonObject toJson() const;
    QString toString() const;
};

// An attendance event: one occasion or a series.
struct AttendanceEvent {
    QString id;
    QString externalEventId;
    QString companyId;
    std::optional<QString> createdBy;
    QString name;
    std::optional<QString> description;
    QString eventType;
    std::optional<QString> locationType, locationName, locationAddress, locationUrl;
    core::DateTime startTime;
    std::optional<core::DateTime> endTime;
    bool isOpenTime = false;
    std::optional<qint64> capacity;
    bool requiresCheckout = false;
    std::optional<QJsonObject> recurrencePattern;
    std::optional<core::DateTime> eventDate, recurrenceStartDate, recurrenceEndDate;
    QStringList studentExternalIds;
    QStringList groupIds;
    QJsonObject metadata;
    core::DateTime updatedAt;
    core::DateTime createdAt;
    std::optional<core::DateTime> deletedAt;

    // Throws SchoolRowError when a time does not parse; bad lists, pattern or metadata are
    // logged and read as empty.
    static AttendanceEvent fromRow(const AttendanceEventData& row);
    QString displayLocation() const;
    // The metadata's "color"; throws SchoolRowError when it is no integer.
    std::optional<qint64> color() const;
    QJsonObject toJson() const;
    QString toString() const;
};

}  // namespace velm::app
