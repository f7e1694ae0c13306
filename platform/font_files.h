#pragma once

#include <QStringList>

namespace velm::platform {

// The font files this process reads for the named families: a family installed both as a
// plain font file and as web fonts (WOFF, WOFF2) is read from its plain file alone. FreeType
// unpacks a WOFF2 face (Brotli, then its table transforms) each time a face is opened, and Qt
// opens each face once in every thread that draws with it. A family with web copies only is
// left as it is. Replaces fontconfig's current configuration when something is left out, so
// it runs before anything reads fonts; safe on any thread. Returns the files left out.
QStringList preferPlainFontFiles(const QStringList& families);

// Of one family's files, the web copies to leave out: none unless a plain file remains.
QStringList webCopiesBesidePlainFiles(const QStringList& files);

// The files of a family in fontconfig's current configuration.
QStringList familyFontFiles(const QString& family);

}  // namespace velm::platform
