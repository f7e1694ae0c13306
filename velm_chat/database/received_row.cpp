#include "velm_chat/database/received_row.h"

#include "velm_chat/database/date_time_text.h"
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

// Binds a row's fields by kind, with no SqlValue in between: texts straight from their
// QString, numbers as numbers; an unset optional is left unbound (NULL on a reset
// statement). The whole row is checked before anything is bound.
class RowBinding {
public:
    RowBinding(sqlite::Statement& statement, const ColumnRules& rules) : statement_(statement), rules_(rules) {}

    bool keeps(size_t i, const QString& v) { return lengthKept(*rules_.columns[i], v.size()); }
    bool keeps(size_t, qint64) { return true; }
    bool keeps(size_t, bool) { return true; }
    bool keeps(size_t, double) { return true; }
    bool keeps(size_t i, const core::DateTime& v) { return lengthKept(*rules_.columns[i], text(v).size()); }
    template <typename T>
    bool keeps(size_t i, const std::optional<T>& v) {
        return v ? keeps(i, *v) : rules_.columns[i]->nullable;
    }

    void put(size_t i, const QString& v) { statement_.bindText(int(i) + 1, v); }
    void put(size_t i, qint64 v) { statement_.bindInteger(int(i) + 1, v); }
    void put(size_t i, bool v) { statement_.bindInteger(int(i) + 1, v ? 1 : 0); }
    void put(size_t i, double v) { statement_.bindReal(int(i) + 1, v); }
    void put(size_t i, const core::DateTime& v) { statement_.bindText(int(i) + 1, text(v)); }
    template <typename T>
    void put(size_t i, const std::optional<T>& v) {
        if (v) put(i, *v);
    }

private:
    // A received message's times are mostly equal (created, updated, server time): the
    // text of an equal date-time (the same instant and the same kind) is made once a row.
    const QString& text(const core::DateTime& v) {
        for (size_t k = 0; k < dateCount_; ++k) {
            if (dates_[k].first == v) return dates_[k].second;
        }
        QString made = toDatabaseText(v);
        if (dateCount_ == dates_.size()) {
            last_ = std::move(made);
            return last_;
        }
        dates_[dateCount_] = {v, std::move(made)};
        return dates_[dateCount_++].second;
    }

    sqlite::Statement& statement_;
    const ColumnRules& rules_;
    std::array<std::pair<core::DateTime, QString>, 5> dates_;
    size_t dateCount_ = 0;
    QString last_;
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
        // A row of an id already stored is left as it is: the table's key decides, in the
        // same step, what a read before the insert would have.
        return QStringLiteral("INSERT INTO \"messages\" (%1) VALUES (%2) ON CONFLICT (\"id\") DO NOTHING")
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
    RowBinding binding(statement, r);
    size_t i = 0;
#define VELM_RECEIVED_ROW_KEEPS(field, sqlName) \
    if (!binding.keeps(i++, row.field)) return false;
    VELM_RECEIVED_ROW_COLUMNS(VELM_RECEIVED_ROW_KEEPS)
#undef VELM_RECEIVED_ROW_KEEPS
    i = 0;
#define VELM_RECEIVED_ROW_PUT(field, sqlName) binding.put(i++, row.field);
    VELM_RECEIVED_ROW_COLUMNS(VELM_RECEIVED_ROW_PUT)
#undef VELM_RECEIVED_ROW_PUT
    return true;
}

}  // namespace received_row

}  // namespace velm::chat
