#include "velm_rodavuz/screens/chat/composer/emoji_panel_view_model.h"

#include <QVariantMap>

namespace velm::app {

namespace picker = velm_emoji_picker;

EmojiPanelViewModel::EmojiPanelViewModel(const std::vector<picker::EmojiCategory>* set, QObject* parent)
    : QObject(parent), set_(set ? *set : picker::velmEmojiSet()) {
    for (const picker::EmojiCategory& c : set_) {
        for (const picker::Emoji& e : c.emoji) {
            index_.insert(e.emoji, &e);
            for (const QString& tone : e.tones) index_.insert(tone, &e);
        }
    }
}

QVariantList EmojiPanelViewModel::categories() const {
    QVariantList out{QVariantMap{{"id", "recent"}, {"glyph", "schedule"}}};
    for (const picker::EmojiCategory& c : set_) out.append(QVariantMap{{"id", c.id}, {"glyph", c.glyph}});
    return out;
}

void EmojiPanelViewModel::setCurrentCategory(int index) {
    if (index < 0 || index > int(set_.size()) || index == current_) return;
    current_ = index;
    Q_EMIT shownChanged();
}

QStringList EmojiPanelViewModel::shownEmoji() const {
    if (current_ == 0) return recent_;
    QStringList out;
    for (const picker::Emoji& e : set_[current_ - 1].emoji) out.append(e.emoji);
    return out;
}

void EmojiPanelViewModel::setSearching(bool on) {
    if (on == searching_) return;
    searching_ = on;
    if (!on) {
        query_.clear();
        results_.clear();
    }
    Q_EMIT searchChanged();
}

void EmojiPanelViewModel::setQuery(const QString& query) {
    if (query == query_) return;
    query_ = query;
    results_ = picker::search(set_, query_);
    Q_EMIT searchChanged();
}

const picker::Emoji* EmojiPanelViewModel::find(const QString& emoji) const {
    return index_.value(emoji, nullptr);
}

QString EmojiPanelViewModel::nameOf(const QString& emoji) const {
    const picker::Emoji* e = find(emoji);
    return e ? e->name : QString();
}

QStringList EmojiPanelViewModel::tonesOf(const QString& emoji) const {
    const picker::Emoji* e = find(emoji);
    if (!e || e->tones.isEmpty()) return {};
    return QStringList{e->emoji} + e->tones;
}

void EmojiPanelViewModel::pick(const QString& emoji) {
    if (emoji.isEmpty()) return;
    recent_.removeAll(emoji);
    recent_.prepend(emoji);
    if (recent_.size() > kMaxRecent) recent_.resize(kMaxRecent);
    if (current_ == 0) Q_EMIT shownChanged();
    Q_EMIT picked(emoji);
}

}  // namespace velm::app
