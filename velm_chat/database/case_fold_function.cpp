#include "velm_chat/database/case_fold_function.h"

#include "velm_chat/utils/search_case_fold.h"

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace velm::chat::sqlite {

namespace {

// The code point of the UTF-8 sequence at text[i], i moved past it; a byte that starts no
// valid sequence stands for itself.
char32_t decode(const unsigned char* text, int size, int& i) {
    const unsigned char lead = text[i];
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length == 1 || i + length > size) {
        ++i;
        return lead;
    }
    char32_t c = lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
        if ((text[i + k] & 0xC0) != 0x80) {
            ++i;
            return lead;
        }
        c = (c << 6) | (text[i + k] & 0x3F);
    }
    i += length;
    return c;
}

int encode(char32_t c, char* out) {
    if (c < 0x80) {
        out[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = char(0xC0 | (c >> 6));
        out[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = char(0xE0 | (c >> 12));
        out[1] = char(0x80 | ((c >> 6) & 0x3F));
        out[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (c >> 18));
    out[1] = char(0x80 | ((c >> 12) & 0x3F));
    out[2] = char(0x80 | ((c >> 6) & 0x3F));
    out[3] = char(0x80 | (c & 0x3F));
    return 4;
}

// The text folded code point by code point, as foldCaseForSearch does, straight from
// UTF-8 into out (room for size + size / 2 bytes: a folded code point takes at most one byte
// more than the two it may come from); its length. A run of ASCII is folded byte by byte.
int foldInto(const unsigned char* text, int size, char* out) {
    int written = 0;
    for (int i = 0; i < size;) {
        const unsigned char c = text[i];
        if (c < 0x80) {
            out[written++] = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            ++i;
            continue;
        }
        const int start = i;
        const char32_t point = decode(text, size, i);
        if (i - start == 1) {
            out[written++] = char(c);
            continue;
        }
        written += encode(foldCaseForSearch(point), out + written);
    }
    return written;
}

// folded_contains(text, needle): 1 when the text, folded, holds the needle (folded by the
// caller) as it stands, with no wildcard; 0 otherwise and for a NULL. The scan calls this
// once a row: one pass over the text into a buffer kept for the thread, then a plain
// substring search, instead of a folded copy handed to LIKE and matched again.
void foldedContains(sqlite3_context* context, int, sqlite3_value** arguments) {
    sqlite3_value* value = arguments[0];
    sqlite3_value* wanted = arguments[1];
    if (sqlite3_value_type(value) == SQLITE_NULL || sqlite3_value_type(wanted) == SQLITE_NULL) {
        sqlite3_result_int(context, 0);
        return;
    }
    const auto* needle = sqlite3_value_text(wanted);
    const int needleSize = sqlite3_value_bytes(wanted);
    const auto* text = sqlite3_value_text(value);
    const int size = sqlite3_value_bytes(value);
    if (!needle || !text) {
        sqlite3_result_error_nomem(context);
        return;
    }
    thread_local std::string folded;
    if (folded.size() < size_t(size) + size_t(size) / 2 + 1) folded.resize(size_t(size) + size_t(size) / 2 + 1);
    const int length = foldInto(text, size, folded.data());
    const std::string_view haystack(folded.data(), size_t(length));
    const std::string_view part(reinterpret_cast<const char*>(needle), size_t(needleSize));
    sqlite3_result_int(context, haystack.find(part) != std::string_view::npos ? 1 : 0);
}

}  // namespace

int addCaseFoldFunction(sqlite3* db) {
    return sqlite3_create_function_v2(db, "folded_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, foldedContains, nullptr, nullptr, nullptr);
}

}  // namespace velm::chat::sqlite
