#include "velm_chat/services/encryption/key_text.h"

#include "velm_chat/services/encryption/encryption_failure.h"

#include <array>

namespace velm::chat::encryption {

namespace {

// The value of each ASCII character in standard base64, -1 outside the alphabet.
constexpr auto kBase64Values = [] {
    std::array<signed char, 128> values{};
    values.fill(-1);
    for (int i = 0; i < 26; ++i) {
        values['A' + i] = static_cast<signed char>(i);
        values['a' + i] = static_cast<signed char>(26 + i);
    }
    for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<signed char>(52 + i);
    values['+'] = 62;
    values['/'] = 63;
    return values;
}();

// Read straight from the text, with no Latin-1 copy: this runs twice for every text
// received. The rules are those of Qt's AbortOnBase64DecodingErrors: padding may be left
// out, but where present it is one or two '=' ending a text whose length is a multiple of
// four; any other character fails. False (with `out` unspecified) for a text that breaks them.
template <typename Bytes>
bool base64Into(const QString& text, Bytes& out) {
    const char16_t* in = reinterpret_cast<const char16_t*>(text.utf16());
    qsizetype end = text.size();
    if (end > 0 && in[end - 1] == u'=') {
        if (end % 4 != 0) return false;
        end -= in[end - 2] == u'=' ? 2 : 1;
    }
    auto value = [in](qsizetype i) -> int { return in[i] < 128 ? kBase64Values[in[i]] : -1; };
    out.resize(end / 4 * 3 + end % 4 * 3 / 4);
    char* dst = out.data();
    qsizetype i = 0;
    for (; i + 4 <= end; i += 4) {
        const int a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
        if ((a | b | c | d) < 0) return false;
        const unsigned v = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
        *dst++ = char(v >> 16);
        *dst++ = char(v >> 8);
        *dst++ = char(v);
    }
    // An unpadded tail: two or three characters give one or two bytes, one gives none.
    unsigned bits = 0;
    int count = 0;
    for (; i < end; ++i) {
        const int v = value(i);
        if (v < 0) return false;
        bits = bits << 6 | unsigned(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            *dst++ = char(bits >> count);
        }
    }
    return true;
}

[[noreturn]] void failBase64(const char* what) { fail(QStringLiteral("Invalid base64 in ") + QLatin1String(what)); }

}  // namespace

QByteArray decodeBase64(const QString& text, const char* what) {
    QByteArray out(0, Qt::Uninitialized);
    if (!base64Into(text, out)) failBase64(what);
    return out;
}

void decodeBase64Into(const QString& text, const char* what, DecodedBytes& out) {
    if (!base64Into(text, out)) failBase64(what);
}

crypto::SecureBytes decodeSecret(const QString& text, const QString& what) {
    auto bytes = crypto::SecureBytes::fromBase64(text);
    if (!bytes) fail(QStringLiteral("Invalid base64 in ") + what);
    return *bytes;
}

}  // namespace velm::chat::encryption
