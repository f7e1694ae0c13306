#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace velm::chat::vcard_reader {

// A phone-book entry read from a vCard file another program shared.
struct VCardContact {
    QString name;
    QStringList phones;

    bool operator==(const VCardContact&) const = default;
};

// Bounds on what is read; a file over kMaxBytes is not read at all, further phones are
// left out and a longer name is cut.
inline constexpr qsizetype kMaxBytes = 1024 * 1024;
inline constexpr int kMaxPhones = 20;
inline constexpr int kMaxNameChars = 200;
inline constexpr int kMaxPhoneChars = 64;

// The first card of a vCard text (versions 2.1, 3.0 and 4.0, UTF-8): its formatted name
// (FN, else the parts of N), and its TEL values in order, trimmed, without a "tel:"
// prefix, empty ones dropped. Folded lines are unfolded, escapes undone, quoted-printable
// values decoded. None when there is no card, or it has neither a name nor a phone.
std::optional<VCardContact> read(const QByteArray& bytes);

}  // namespace velm::chat::vcard_reader
