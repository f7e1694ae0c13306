#include "velm_rodavuz/widgets/velm_emoji_picker.h"

#include <QFile>
#include <QHash>

namespace velm::app::velm_emoji_picker {

namespace {
QString glyphFor(const QString& id) {
    static const QHash<QString, QString> glyphs{
        {"smileys", "mood"},          {"animals", "pets"},   {"food", "fastfood"},
        {"activities", "directions_run"}, {"travel", "location_city"}, {"objects", "lightbulb"},
        {"symbols", "emoji_symbols"}, {"flags", "flag"},
    };
    return glyphs.value(id, QStringLiteral("mood"));
}
}  // namespace

std::vector<EmojiCategory> parseEmojiSet(const QString& tsv) {
    std::vector<EmojiCategory> out;
    for (const QStringView line : QStringView(tsv).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QList<QStringView> fields = line.split(QLatin1Char('\t'));
        if (fields.size() < 3 || fields[0].isEmpty() || fields[1].isEmpty()) continue;
        const QString id = fields[0].toString();
        if (out.empty() || out.back().id != id) out.push_back(EmojiCategory{id, glyphFor(id), {}});
        Emoji e{fields[1].toString(), fields[2].toString(), {}};
        if (fields.size() > 3)
            for (const QStringView w : fields[3].split(QLatin1Char('|'), Qt::SkipEmptyParts)) e.keywords.append(w.toString());
        if (fields.size() > 4)
            for (const QStringView t : fields[4].split(QLatin1Char('|'), Qt::SkipEmptyParts)) e.tones.append(t.toString());
        out.back().emoji.push_back(std::move(e));
    }
    return out;
}

const std::vector<EmojiCategory>& velmEmojiSet() {
    static const std::vector<EmojiCategory> set = [] {
        QFile file(QStringLiteral(":/velm/emoji/emoji.tsv"));
        if (!file.open(QIODevice::ReadOnly)) return std::vector<EmojiCategory>{};
        return parseEmojiSet(QString::fromUtf8(file.readAll()));
    }();
    return set;
}

QStringList search(const std::vector<EmojiCategory>& set, const QString& query, int max) {
    const QStringList words = query.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty()) return {};
    const QString whole = words.join(QLatin1Char(' '));
    QStringList exact;
    QStringList first;
    QStringList rest;
    for (const EmojiCategory& c : set) {
        for (const Emoji& e : c.emoji) {
            const QString name = e.name.toLower();
            bool all = true;
            for (const QString& w : words) {
                bool found = name.contains(w);
                for (qsizetype k = 0; !found && k < e.keywords.size(); ++k) found = e.keywords[k].toLower().contains(w);
                if (!found) {
                    all = false;
                    break;
                }
            }
            if (!all) continue;
            (name == whole ? exact : name.startsWith(whole) ? first : rest).append(e.emoji);
        }
    }
    exact.append(first);
    exact.append(rest);
    if (exact.size() > max) exact.resize(max);
    return exact;
}

}  // namespace velm::app::velm_emoji_picker
