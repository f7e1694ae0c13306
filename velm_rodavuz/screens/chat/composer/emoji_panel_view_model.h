#pragma once

#include "velm_rodavuz/widgets/velm_emoji_picker.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QVariantList>

namespace velm::app {

// The composer's emoji panel: the category tabs (recent first, where it opens), the grid of
// the chosen tab, the search by name and the recent emoji (at most 28, newest first, kept
// while the program runs). A pick is announced; the composer puts it at the caret.
class EmojiPanelViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList categories READ categories CONSTANT)
    Q_PROPERTY(int currentCategory READ currentCategory WRITE setCurrentCategory NOTIFY shownChanged)
    Q_PROPERTY(QStringList shownEmoji READ shownEmoji NOTIFY shownChanged)
    Q_PROPERTY(bool recentEmpty READ recentEmpty NOTIFY shownChanged)
    Q_PROPERTY(bool searching READ searching WRITE setSearching NOTIFY searchChanged)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY searchChanged)
    Q_PROPERTY(QStringList results READ results NOTIFY searchChanged)

public:
    static constexpr int kMaxRecent = 28;

    // The set shown; the program's compiled one unless given.
    explicit EmojiPanelViewModel(const std::vector<velm_emoji_picker::EmojiCategory>* set = nullptr,
                                 QObject* parent = nullptr);

    // Tab 0 is the recent emoji, then one per category.
    QVariantList categories() const;
    int currentCategory() const { return current_; }
    void setCurrentCategory(int index);
    QStringList shownEmoji() const;
    bool recentEmpty() const { return current_ == 0 && recent_.isEmpty(); }
    bool searching() const { return searching_; }
    void setSearching(bool on);
    QString query() const { return query_; }
    void setQuery(const QString& query);
    QStringList results() const { return results_; }
    const QStringList& recent() const { return recent_; }

    // The name of an emoji of the set, or of one of its skin-tone forms.
    Q_INVOKABLE QString nameOf(const QString& emoji) const;
    // The choice a long press offers: the emoji and its five skin-tone forms; none when it
    // has no tones.
    Q_INVOKABLE QStringList tonesOf(const QString& emoji) const;
    Q_INVOKABLE void pick(const QString& emoji);

Q_SIGNALS:
    void shownChanged();
    void searchChanged();
    void picked(const QString& emoji);

private:
    const velm_emoji_picker::Emoji* find(const QString& emoji) const;
    const std::vector<velm_emoji_picker::EmojiCategory>& set_;
    // Every emoji and skin-tone form of the set to its entry.
    QHash<QString, const velm_emoji_picker::Emoji*> index_;
    QStringList recent_;
    int current_ = 0;
    bool searching_ = false;
    QString query_;
    QStringList results_;
};

}  // namespace velm::app
