/*
 * Lets a test put one student note row into the AppDatabase singleton with a single call. Company
 * and update time are fixed, so stored notes differ only in id, student, creation time and the
 * optional columns.
 */
#pragma once

#include "velm_rodavuz/school/app_database.h"

#include <QString>

#include <optional>

namespace velm::test {

// Stores the note "Note " + id about the student in the school database, as a pull does.
inline void storeStudentNote(const char* id, const char* student, const char* created,
                             std::optional<QString> names = {}, std::optional<QString> urls = {},
                             std::optional<QString> author = {}) {
    app::StudentNotesCompanion c;
    c.noteId = QString::fromLatin1(id);
    c.studentExternalId = QString::fromLatin1(student);
    c.companyId = QStringLiteral("school");
    c.note = QStringLiteral("Note ") + QString::fromLatin1(id);
    // The text is passed on unparsed, so a test can also plant a creation time that does not read
    // as a date.
    c.createdAt = QString::fromLatin1(created);
    c.updatedAt = QStringLiteral("2025-03-09T00:00:00Z");
    c.createdBy = chat::Value<QString>::of(author);
    c.attachmentNames = chat::Value<QString>::of(names);
    c.attachmentUrls = chat::Value<QString>::of(urls);
    app::AppDatabase::instance().upsertStudentNote(c);
}

}  // namespace velm::test
