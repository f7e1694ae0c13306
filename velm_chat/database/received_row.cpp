#include "velm_chat/database/received_row.h"

#include "velm_chat/database/sqlite.h"

#include <QStringList>

#include <array>
#include <vector>

namespace velm::chat {

namespace {
#define VELM_RECEIVED_ROW_NAME(field, sqlName) sqlName,
constexpr const char* kNames[] = {VELM_RECEIVED_ROW_COLUMNS(VELM_RECEIVED_ROW_NAME)};
#undef VELM_RECEIVED_ROW_NAME
constexpr size_t kCount = std::size(kNames);

template <typename T>
Value<T> companionValue(const std::optional<T>& v) {
    return Value<T>::absentIfNull(v);
}
template <typename T>
Value<T> companionValue(const T& v) {
    return Value<T>(v);
}

// The table's rules for the named columns, in their order; and whether the columns an
// insert must give are all among them (else every row takes the typed path).
struct ColumnRules {
    std::array<const ColumnDesc*, kCount> columns{};
    bool complete = true;
};

const ColumnRules& rules() {
    static const ColumnRules r = [] {
        ColumnRules out;
        const TableSchema& schema = Message::schema();
        std::vector<bool> named(schema.columns.size(), false);
        for (size_t i = 0; i < kCount; ++i) {
            const int at = schema.indexOf(QString::fromLatin1(kNames[i]));
            if (at < 0) {
                out.complete = false;
                continue;
            }
            out.columns[i] = &schema.columns[size_t(at)];
            named[size_t(at)] = true;
        }
        for (size_t i = 0; i < schema.columns.size(); ++i) {
            if (!named[i] && schema.columns[i].requiredOnInsert()) out.complete = false;
        }
        return out;
    }();
    return r;
}

// A received message's update time is mostly its creation time: the text of an equal
// date-time (the same instant and the same kind) is reused, not written again.
class DateTexts {
public:
    sqlite::SqlValue operator()(const core::DateTime& v) {
        if (!last_ || !(*last_ == v)) {
            last_ = &v;
            text_ = toSqlValue(v);
        }
        return text_;
    }
    sqlite::SqlValue operator()(const std::optional<core::DateTime>& v) { return v ? (*this)(*v) : sqlite::SqlValue(); }
    template <typename T>
    sqlite::SqlValue operator()(const T& v) {
        return toSqlValue(v);
    }

private:
    const core::DateTime* last_ = nullptr;
    sqlite::SqlValue text_;
};

}  // namespace

MessagesCompanion ReceivedRow::toCompanion() const {
    MessagesCompanion c;
#define VELM_RECEIVED_ROW_TO_COMPANION(field, sqlName) c.field = companionValue(field);
    VELM_RECEIVED_ROW_COLUMNS(VELM_RECEIVED_ROW_TO_COMPANION)
#undef VELM_RECEIVED_ROW_TO_COMPANION
    return c;
}

namespace received_row {

const QString& insertSql() {
    static const QString sql = [] {
        QStringList names;
        for (const char* name : kNames) names << QLatin1Char('"') + QLatin1String(name) + QLatin1Char('"');
        return QStringLiteral("INSERT INTO \"messages\" (%1) VALUES (%2)")
            .arg(names.join(QStringLiteral(", ")), sqlite::placeholders(qsizetype(kCount)));
    }();
    return sql;
}

const QByteArray& statementKey() {
    static const QByteArray key = QByteArrayLiteral("received message row");
    return key;
}

bool bind(sqlite::Statement& statement, const ReceivedRow& row) {
    const ColumnRules& r = rules();
    if (!r.complete) return false;
    DateTexts value;
    const std::array<sqlite::SqlValue, kCount> values{
#define VELM_RECEIVED_ROW_VALUE(field, sqlName) value(row.field),
        VELM_RECEIVED_ROW_COLUMNS(VELM_RECEIVED_ROW_VALUE)
#undef VELM_RECEIVED_ROW_VALUE
    };
    for (size_t i = 0; i < kCount; ++i) {
        if (valueFailure(*r.columns[i], values[i])) return false;
    }
    // A reset statement's parameters are all NULL already.
    for (size_t i = 0; i < kCount; ++i) {
        if (!values[i].isNull()) statement.bind(int(i) + 1, values[i]);
    }
    return true;
}

}  // namespace received_row

}  // namespace velm::chat
