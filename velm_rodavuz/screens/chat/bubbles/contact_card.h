#pragma once

#include "velm_rodavuz/screens/chat/bubbles/link_tap.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace velm::app {

class SnackBarHost;

// The JSON content of a "contact" message: a phone-book entry.
struct ContactCardPayload {
    QString name;
    QStringList phones;

    // The name trimmed (empty when absent) and the trimmed non-empty phones; none for an
    // empty text, one that is not a JSON object or has no phones list, or with neither a
    // name nor phones.
    static std::optional<ContactCardPayload> tryDecode(const std::optional<QString>& content);
};

// The card as a vCard 3.0 text, lines ended by LF (FN, N, one TEL per phone; "\", ",", ";",
// LF and CR escaped, other control characters dropped), and the file name it is written
// under ("contact.vcf" without a name).
QString contactVCard(const ContactCardPayload& card);
QString contactVCardFileName(const ContactCardPayload& card);
// Writes the card into the account's private (0700) folder of handed-off files, replacing the
// file whole; the path, none when the folder is not private or the write failed.
std::optional<QString> writeContactVCard(const ContactCardPayload& card);

// Writes the vCard and hands it to the operating system, which keeps it for the contacts
// program a while (HandedOffFiles); a failure is a snack bar, never thrown, and removes it.
void openAddToContacts(const ContactCardPayload& card, SnackBarHost* snackBars, const LinkLauncher& launch);

// An in-app user share: "velm user: " + name + " (@" + username + ")", the whole text.
struct VelmUserRef {
    QString name;
    QString username;
};
std::optional<VelmUserRef> tryParseVelmUserShare(const QString& text);

}  // namespace velm::app
