/*
 * Builds a StudentNote from its stored row, gathering the attachments from parallel JSON lists,
 * and writes a note out as JSON. Bad data is handled in two ways: an unreadable attachment list is
 * logged and costs the note only its attachments, while a time that does not parse makes fromRow
 * throw SchoolRowError. Questions about an attachment's kind and size go to attachment_kind, so
 * notes follow the same rules as calendar tasks.
 */
#include "velm_rodavuz/school/student_note.h"

#include "core/async.h"
#include "velm_rodavuz/school/school_records.h"
#include "velm_rodavuz/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace velm::app {

namespace {

// An empty text is not valid JSON and throws too; only a null column stands for a missing list,
// and callers test for that first.
QJsonArray noteColumnList(const QString& text, const char* column) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw SchoolRowError(std::string("FormatException: ") + column + ": " + error.errorString().toStdString());
    if (!doc.isArray()) throw SchoolRowError(std::string(column) + " is not a list");
    return doc.array();
}

// A null column gives an empty list, but a single element that is not text rejects the whole list,
// since skipping it would shift the later entries against the other lists.
QStringList noteTextList(const std::optional<QString>& text, const char* column) {
    QStringList out;
    if (!text) return out;
    for (const QJsonValue& v : noteColumnList(*text, column)) {
        if (!v.isString()) throw SchoolRowError(std::string(column) + " holds an element that is no text");
        out << v.toString();
    }
    return out;
}

// Fractions are cut, so 1536.9 gives 1536. The bound of 9.0e18 lies just below the qint64 maximum
// of about 9.22e18 and keeps the cast from overflowing. Text must be a whole number: "2048" gives
// 2048, "2.5" gives 0.
qint64 noteSizeOf(const QJsonValue& v) {
    if (v.isDouble()) {
        const double d = std::trunc(v.toDouble());
        return std::isfinite(d) && std::fabs(d) < 9.0e18 ? qint64(d) : 0;
    }
    if (v.isString()) return v.toString().toLongLong();
    return 0;
}

// The names set the count. Three names with one url, two types and no sizes give three
// attachments: the last two have an empty url, the third gets the octet-stream type, and all have
// size 0. Surplus urls, types and sizes are ignored.
std::optional<std::vector<StudentNoteAttachment>> noteAttachmentsOf(const StudentNoteData& row) {
    if (!row.attachmentNames || !row.attachmentUrls) return std::nullopt;
    try {
        const QStringList names = noteTextList(row.attachmentNames, "attachment_names");
        const QStringList urls = noteTextList(row.attachmentUrls, "attachment_urls");
        const QStringList types = noteTextList(row.attachmentTypes, "attachment_types");
        std::vector<qint64> sizes;
        if (row.attachmentSizes)
            for (const QJsonValue& v : noteColumnList(*row.attachmentSizes, "attachment_sizes")) sizes.push_back(noteSizeOf(v));
        // Stands after all four lists are read, so a broken type or size list is logged even when
        // there are no names.
        if (names.isEmpty() || urls.isEmpty()) return std::nullopt;
        std::vector<StudentNoteAttachment> out;
        for (qsizetype i = 0; i < names.size(); ++i) {
            out.push_back(StudentNoteAttachment{names[i], urls.value(i),
                                                i < types.size() ? types[i] : QStringLiteral("application/octet-stream"),
                                                size_t(i) < sizes.size() ? sizes[size_t(i)] : 0});
        }
        return out;
    } catch (...) {
        Logger::warning(QStringLiteral("⚠️ Error parsing attachments for note ") + row.noteId + QStringLiteral(": ") +
                        core::currentExceptionText());
        return std::nullopt;
    }
}

core::DateTime noteTimeOf(const QString& text, const char* column) {
    const auto parsed = core::DateTime::tryParse(text);
    if (!parsed) throw SchoolRowError(std::string("FormatException: ") + column + " is not a date-time");
    return *parsed;
}

}  // namespace

QString StudentNoteAttachment::fileExtension() const { return attachment_kind::fileExtension(name); }
bool StudentNoteAttachment::isImage() const { return attachment_kind::isImage(name, type); }
bool StudentNoteAttachment::isPdf() const { return attachment_kind::isPdf(name, type); }
bool StudentNoteAttachment::isDocument() const { return attachment_kind::isDocument(name, type); }
QString StudentNoteAttachment::formattedFileSize() const { return attachment_kind::formattedFileSize(size); }

QString StudentNoteAttachment::toString() const {
    return QStringLiteral("StudentNoteAttachment(name: ") + name + QStringLiteral(", size: ") + QString::number(size) +
           QStringLiteral(", type: ") + type + QStringLiteral(")");
}

StudentNote StudentNote::fromRow(const StudentNoteData& row) {
    StudentNote n;
    n.attachments = noteAttachmentsOf(row);
    // The note is known by the backend's key; the local rowid is not passed on.
    n.id = row.noteId;
    n.studentExternalId = row.studentExternalId;
    n.companyId = row.companyId;
    n.note = row.note;
    n.createdBy = row.createdBy;
    n.createdAt = noteTimeOf(row.createdAt, "created_at");
    n.updatedAt = noteTimeOf(row.updatedAt, "updated_at");
    if (row.deletedAt) n.deletedAt = noteTimeOf(*row.deletedAt, "deleted_at");
    return n;
}

// The four arrays are filled in one loop and so always have equal length. A note without
// attachments gives four empty arrays, not nulls, whereas a missing created_by or deleted_at is
// written as null.
QJsonObject StudentNote::toJson() const {
    QJsonArray names, urls, types, sizes;
    for (const StudentNoteAttachment& a : attachments.value_or(std::vector<StudentNoteAttachment>{})) {
        names << a.name;
        urls << a.url;
        types << a.type;
        sizes << a.size;
    }
    return QJsonObject{{"id", id},
                       {"student_external_id", studentExternalId},
                       {"company_id", companyId},
                       {"note", note},
                       {"created_at", createdAt.toIso8601String()},
                       {"updated_at", updatedAt.toIso8601String()},
                       {"created_by", createdBy ? QJsonValue(*createdBy) : QJsonValue()},
                       {"attachment_names", names},
                       {"attachment_urls", urls},
                       {"attachment_types", types},
                       {"attachment_sizes", sizes},
                       {"deleted_at", deletedAt ? QJsonValue(deletedAt->toIso8601String()) : QJsonValue()}};
}

}  // namespace velm::app
