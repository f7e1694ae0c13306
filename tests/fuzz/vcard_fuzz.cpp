// Fuzz target: vCard files other programs share, through the card reader. Input bytes are
// mapped onto the characters vCards are made of, so most inputs are almost cards; the
// first byte picks the mapping (near-card text, or the raw bytes). Whatever it reads stays
// inside its bounds, without control characters.
#include "velm_chat/utils/vcard_reader.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace velm::chat::vcard_reader;

QByteArray bytesOf(const uint8_t* data, size_t size) {
    static const char* kTokens[] = {"BEGIN:VCARD\r\n", "END:VCARD\r\n", "FN:", "N:", "TEL:", "TEL;TYPE=CELL:", "tel:",
                                    ";", ":", "\\", "\\n", "\\,", "\r\n ", "\r\n", "\n", "\t", "=", "=C3=BC", "\"",
                                    "ENCODING=QUOTED-PRINTABLE", "item1.", "a", "1", "\xF0\x9F\x99\x82", "\xC3", "\x00"};
    constexpr size_t kCount = sizeof kTokens / sizeof *kTokens;
    if (data[0] % 2 == 1) return QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    QByteArray out;
    for (size_t i = 1; i < size; ++i) {
        const char* token = kTokens[data[i] % kCount];
        out += token[0] == '\0' ? QByteArray(1, '\0') : QByteArray(token);
    }
    return out;
}

bool clean(const QString& text, int limit) {
    if (text.size() > limit) return false;
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control) return false;
    return text.isEmpty() || !text.back().isHighSurrogate();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::optional<VCardContact> card = read(bytesOf(data, size));
    if (!card) return 0;
    if (card->name.isEmpty() && card->phones.isEmpty()) std::abort();
    if (!clean(card->name, kMaxNameChars) || card->phones.size() > kMaxPhones) std::abort();
    for (const QString& phone : card->phones)
        if (phone.isEmpty() || !clean(phone, kMaxPhoneChars)) std::abort();
    return 0;
}
