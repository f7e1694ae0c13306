#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace velm::app {

// The emoji the composer's panel and the reactions' full picker show: Unicode's emoji in
// its order (base forms, each with its skin-tone forms), named by CLDR's English annotations, with the
// coloured circles and squares next to the blue circle and the white large square.
namespace velm_emoji_picker {

struct Emoji {
    QString emoji;
    QString name;
    QStringList keywords;
    QStringList tones;  // its five skin-tone forms, light to dark; none for most
};

struct EmojiCategory {
    QString id;     // "smileys", "animals", "food", "activities", "travel", "objects", "symbols", "flags"
    QString glyph;  // its tab icon
    std::vector<Emoji> emoji;
};

// Reads the generated list (category, emoji, name, words joined by "|", skin-tone forms
// joined by "|", one line each); malformed lines are skipped.
std::vector<EmojiCategory> parseEmojiSet(const QString& tsv);
// The set compiled into the program, read once.
const std::vector<EmojiCategory>& velmEmojiSet();
// Emoji whose name or one of whose words contains every word of the query (case-insensitive),
// the one named exactly so first, then those whose name begins with it; an empty query
// finds nothing.
QStringList search(const std::vector<EmojiCategory>& set, const QString& query, int max = 200);

}  // namespace velm_emoji_picker

}  // namespace velm::app
