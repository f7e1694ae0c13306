/*
 * Reads the first card of a vCard file into a name and a list of phones. read() joins the bytes
 * into logical lines, splits each into a property, decodes its value to text and only then undoes
 * the backslash escapes. Values stay bytes until they are whole, since one UTF-8 character can
 * span several quoted-printable codes or a line fold. fitted() bounds what is kept, and lines
 * without a property are skipped.
 */
#include "velm_chat/utils/vcard_reader.h"

namespace velm::chat::vcard_reader {

namespace {

// "\n", "\,", "\;" and "\\" undone; a line break inside a value becomes a space.
QString unescaped(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c == QLatin1Char('\\') && i + 1 < value.size()) {
            // The pair is consumed at once, so an escaped backslash followed by n stays a
            // backslash and an n.
            const QChar next = value[++i];
            out += next == QLatin1Char('n') || next == QLatin1Char('N') ? QChar(QLatin1Char(' ')) : next;
        } else {
            out += c;
        }
    }
    return out;
}

// The components of a structured value, split at the separators that are not escaped.
QStringList components(const QString& value) {
    // Starts with one empty component, so out.back() is valid from the first character on.
    QStringList out{QString()};
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c == QLatin1Char('\\') && i + 1 < value.size()) {
            // The backslash is kept because read() unescapes each component after the split;
            // undoing escapes first would turn an escaped semicolon into a separator.
            out.back() += c;
            out.back() += value[++i];
        } else if (c == QLatin1Char(';')) {
            out << QString();
        } else {
            out.back() += c;
        }
    }
    return out;
}

QByteArray quotedPrintableDecoded(const QByteArray& value) {
    QByteArray out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        // Both hex digits must be present: "=C3=A9" gives two bytes, which read() then takes as
        // the one letter é. An "=" without valid digits is kept as it is.
        if (value[i] == '=' && i + 2 < value.size()) {
            bool ok = false;
            const int byte = value.mid(i + 1, 2).toInt(&ok, 16);
            if (ok) {
                out += char(byte);
                i += 2;
                continue;
            }
        }
        out += value[i];
    }
    return out;
}

// Control characters out, at most limit characters, never half of a surrogate pair.
QString fitted(QString text, int limit) {
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
    text = text.simplified();
    if (text.size() <= limit) return text;
    // With a limit of 200, a low surrogate at index 200 has its first half at 199, so only 199
    // units are kept.
    qsizetype cut = limit;
    if (text[cut].isLowSurrogate()) --cut;
    return text.left(cut).trimmed();
}

struct Property {
    QString name;  // upper-cased, without its group
    bool quotedPrintable = false;
    QByteArray value;
};

std::optional<Property> propertyOf(const QByteArray& line) {
    qsizetype colon = -1;
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        // A colon inside quotes belongs to a parameter and does not start the value.
        if (line[i] == '"') quoted = !quoted;
        else if (line[i] == ':' && !quoted) {
            colon = i;
            break;
        }
    }
    if (colon < 0) return std::nullopt;
    const QList<QByteArray> head = line.left(colon).split(';');
    Property p;
    QByteArray name = head.front().trimmed().toUpper();
    // "ITEM1.TEL" becomes "TEL".
    if (const qsizetype dot = name.lastIndexOf('.'); dot >= 0) name = name.mid(dot + 1);
    p.name = QString::fromLatin1(name);
    for (qsizetype i = 1; i < head.size(); ++i) {
        const QByteArray param = head[i].trimmed().toUpper();
        if (param == "ENCODING=QUOTED-PRINTABLE" || param == "QUOTED-PRINTABLE") p.quotedPrintable = true;
    }
    p.value = line.mid(colon + 1);
    return p;
}

// The logical lines: folded continuations (a leading space or tab) joined, and a
// quoted-printable value's soft line breaks ("=" at the end) joined with the next line.
QList<QByteArray> logicalLines(const QByteArray& bytes) {
    QByteArray text = bytes;
    // This pair must go first, or each would become two line breaks and an empty line would part a
    // value from its continuation.
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    QList<QByteArray> out;
    for (const QByteArray& raw : text.split('\n')) {
        if (!out.isEmpty() && !raw.isEmpty() && (raw[0] == ' ' || raw[0] == '\t')) {
            out.back() += raw.mid(1);
            continue;
        }
        // Asking for the encoding name spares base64 data, which may also end in "=".
        if (!out.isEmpty() && out.back().endsWith('=') && out.back().toUpper().contains("QUOTED-PRINTABLE")) {
            out.back().chop(1);
            out.back() += raw;
            continue;
        }
        out << raw;
    }
    return out;
}

}  // namespace

std::optional<VCardContact> read(const QByteArray& bytes) {
    if (bytes.size() > kMaxBytes) return std::nullopt;
    bool inCard = false;
    bool sawCard = false;
    QString formatted;
    QString structured;
    QStringList phones;
    for (const QByteArray& line : logicalLines(bytes)) {
        const QByteArray trimmed = line.trimmed().toUpper();
        if (!inCard) {
            if (trimmed == "BEGIN:VCARD") inCard = sawCard = true;
            continue;
        }
        // Later cards are not read; a card without this line is read to the end of the file.
        if (trimmed == "END:VCARD") break;
        const std::optional<Property> p = propertyOf(line);
        if (!p) continue;
        const QString value =
            QString::fromUtf8(p->quotedPrintable ? quotedPrintableDecoded(p->value) : p->value);
        if (p->name == QLatin1String("FN")) {
            // A blank FN leaves the place open for a later one.
            if (formatted.isEmpty()) formatted = fitted(unescaped(value), kMaxNameChars);
        } else if (p->name == QLatin1String("N")) {
            if (!structured.isEmpty()) continue;
            // family;given;additional;prefix;suffix, shown as prefix given additional family suffix.
            QStringList parts = components(value);
            while (parts.size() < 5) parts << QString();
            // "Doe;Jane;;Dr." padded to five parts gives "Dr. Jane Doe".
            QStringList shown;
            for (int i : {3, 1, 2, 0, 4})
                if (const QString part = unescaped(parts[i]).trimmed(); !part.isEmpty()) shown << part;
            structured = fitted(shown.join(QLatin1Char(' ')), kMaxNameChars);
        } else if (p->name == QLatin1String("TEL")) {
            if (phones.size() >= kMaxPhones) continue;
            QString phone = unescaped(value).trimmed();
            if (phone.startsWith(QLatin1String("tel:"), Qt::CaseInsensitive)) phone = phone.mid(4);
            phone = fitted(phone, kMaxPhoneChars);
            if (!phone.isEmpty()) phones << phone;
        }
    }
    if (!sawCard) return std::nullopt;
    // Chosen after the loop, so FN wins even when N comes first in the card.
    VCardContact contact{formatted.isEmpty() ? structured : formatted, phones};
    if (contact.name.isEmpty() && contact.phones.isEmpty()) return std::nullopt;
    return contact;
}

}  // namespace velm::chat::vcard_reader
