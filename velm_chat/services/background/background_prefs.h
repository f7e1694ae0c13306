#pragma once

#include <QString>
#include <QStringList>

// The preference lists of the push path: JSON arrays of texts, each change one locked
// read-modify-write of the whole list, so a second context's change is never lost.
namespace velm::chat::background_prefs {

QStringList list(const QString& key);
// Appends the value (skipped when unique and already listed) and keeps the newest max
// entries (all when max is 0). Answers the list's size afterwards.
qsizetype append(const QString& key, const QString& value, bool unique, qsizetype max = 0);

}  // namespace velm::chat::background_prefs
