#pragma once

#include "core/date_time.h"

#include <QByteArrayView>
#include <QString>

#include <stdexcept>

namespace velm::chat {

// A stored date-time text that matches neither form, or a value that has no stored form.
class DateTimeTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The chat database's stored form: UTC as ISO-8601 with "Z"; local as ISO-8601 without "Z",
// a blank and the offset as +hh:mm / -hh:mm. Throws DateTimeTextError for a local offset
// that is not a whole number of minutes.
QString toDatabaseText(const core::DateTime& value);

// The read rule: text that ends in an offset reads as local time at that instant; any other
// text reads as UTC (so SQLite's "YYYY-MM-DD HH:MM:SS" is UTC). Throws DateTimeTextError.
core::DateTime fromDatabaseText(const QString& text);
// The same rule over the UTF-8 bytes of a stored text (a column as SQLite hands it over);
// a standard form is parsed once per distinct text on each thread.
core::DateTime fromDatabaseUtf8(QByteArrayView utf8);

}  // namespace velm::chat
