#include "velm_chat/database/case_fold_function.h"

#include "velm_chat/utils/search_case_fold.h"

#include <QString>

#include <sqlite3.h>

#include <cstring>

namespace velm::chat::sqlite {

namespace {

// Most texts are ASCII: folded byte by byte, without a trip through UTF-16.
void caseFold(sqlite3_context* context, int, sqlite3_value** arguments) {
    sqlite3_value* value = arguments[0];
    if (sqlite3_value_type(value) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    const int size = sqlite3_value_bytes(value);
    if (!text) {
        sqlite3_result_error_nomem(context);
        return;
    }
    int firstUpper = -1;
    bool ascii = true;
    for (int i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            ascii = false;
            break;
        }
        if (firstUpper < 0 && c >= 'A' && c <= 'Z') firstUpper = i;
    }
    if (ascii && firstUpper < 0) {
        sqlite3_result_text(context, text, size, SQLITE_TRANSIENT);
        return;
    }
    if (ascii) {
        auto* out = static_cast<char*>(sqlite3_malloc(size > 0 ? size : 1));
        if (!out) {
            sqlite3_result_error_nomem(context);
            return;
        }
        std::memcpy(out, text, size_t(size));
        for (int i = firstUpper; i < size; ++i) {
            if (out[i] >= 'A' && out[i] <= 'Z') out[i] = char(out[i] - 'A' + 'a');
        }
        sqlite3_result_text(context, out, size, sqlite3_free);
        return;
    }
    const QByteArray folded = foldCaseForSearch(QString::fromUtf8(text, size)).toUtf8();
    sqlite3_result_text(context, folded.constData(), int(folded.size()), SQLITE_TRANSIENT);
}

}  // namespace

int addCaseFoldFunction(sqlite3* db) {
    return sqlite3_create_function_v2(db, "casefold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                      caseFold, nullptr, nullptr, nullptr);
}

}  // namespace velm::chat::sqlite
