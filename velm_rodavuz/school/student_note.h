#pragma once

#include "core/date_time.h"

#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

namespace velm::app {

struct StudentNoteData;

// One file attached to a student note; its url's path holds the segment
// "student_note_attachments" and then the object's path in that bucket.
struct StudentNoteAttachment {
    QString name;
    QString url;
    QString type;
    qint64 size = 0;

    QString fileExtension() const;
    bool isImage() const;
    bool isPdf() const;
    bool isDocument() const;
    QString formattedFileSize() const;
    QString toString() const;
    bool operator==(const StudentNoteAttachment&) const = default;
};

// One note the school staff wrote about a child.
struct StudentNote {
    QString id;
    QString studentExternalId;
    QString companyId;
    QString note;
    core::DateTime createdAt;
    core::DateTime updatedAt;
    std::optional<QString> createdBy;
    std::optional<std::vector<StudentNoteAttachment>> attachments;
    std::optional<core::DateTime> deletedAt;

    // The note of a stored row. Malformed attachment columns are logged and leave the
    // attachments absent; a date that does not parse throws SchoolRowError.
    static StudentNote fromRow(const StudentNoteData& row);
    QJsonObject toJson() const;
};

}  // namespace velm::app
