#include "backend/devserver/query_string.h"

#include <QStringDecoder>

namespace velm::devserver {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<QString> decode(QByteArrayView text, bool plusIsSpace, QString* error) {
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plusIsSpace) {
            bytes += ' ';
        } else if (c == '%') {
            const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
            const int low = high >= 0 ? hexValue(text[i + 2]) : -1;
            if (low < 0) {
                if (error) *error = "invalid percent-encoding";
                return std::nullopt;
            }
            bytes += char(high * 16 + low);
            i += 2;
        } else {
            bytes += c;
        }
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = utf8.decode(bytes);
    if (utf8.hasError()) {
        if (error) *error = "the query is not valid UTF-8";
        return std::nullopt;
    }
    return decoded;
}

}  // namespace

std::optional<QueryItems> parseQueryString(QByteArrayView text, QString* error) {
    QueryItems items;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = text.indexOf('&', start);
        if (end < 0) end = text.size();
        const QByteArrayView item = text.sliced(start, end - start);
        start = end + 1;
        if (item.isEmpty()) continue;
        const qsizetype eq = item.indexOf('=');
        auto key = decode(eq < 0 ? item : item.first(eq), true, error);
        auto value = eq < 0 ? std::optional<QString>(QString()) : decode(item.sliced(eq + 1), true, error);
        if (!key || !value) return std::nullopt;
        items.append({*key, *value});
    }
    return items;
}

std::optional<QString> decodePath(QByteArrayView text, QString* error) { return decode(text, false, error); }

}  // namespace velm::devserver
