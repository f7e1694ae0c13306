#pragma once

#include <QObject>
#include <QString>
#include <QVector>

namespace velm::app {

// The whole text of a long message and the search inside it: the text with its emoji and
// links as spans, the matches of the query (letter case ignored, never overlapping), the
// current one, and the text with them marked. Both texts keep runs of spaces.
class LongMessageSearch final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString query READ query NOTIFY changed)
    Q_PROPERTY(int matchCount READ matchCount NOTIFY changed)
    Q_PROPERTY(int current READ current NOTIFY changed)
    Q_PROPERTY(int currentOffset READ currentOffset NOTIFY changed)
    Q_PROPERTY(QString counter READ counter NOTIFY changed)
    Q_PROPERTY(QString highlightedHtml READ highlightedHtml NOTIFY changed)
    Q_PROPERTY(QString displayHtml READ displayHtml NOTIFY changed)

public:
    using QObject::QObject;

    // UTF-16 offsets of the matches in `text`.
    static QVector<int> findMatches(const QString& text, const QString& query);

    void setText(const QString& text);
    QString text() const { return text_; }
    QString query() const { return query_; }
    int matchCount() const { return int(matches_.size()); }
    int current() const { return current_; }
    int currentOffset() const { return matches_.isEmpty() ? -1 : matches_[current_]; }
    // "2/5", "0/0" without matches, empty without a query.
    QString counter() const;
    // Empty unless there are matches.
    QString highlightedHtml() const;
    // Emoji at 20 in texts of at most 500 units, tappable links ("link:" + the matched
    // text) in texts of at most 2000; plain beyond.
    QString displayHtml() const { return displayHtml_; }

    Q_INVOKABLE void search(const QString& query);
    Q_INVOKABLE void next();
    Q_INVOKABLE void previous();
    Q_INVOKABLE void close() { search(QString()); }

Q_SIGNALS:
    void changed();

private:
    QString text_;
    QString displayHtml_;
    QString query_;
    QVector<int> matches_;
    int current_ = 0;
};

}  // namespace velm::app
