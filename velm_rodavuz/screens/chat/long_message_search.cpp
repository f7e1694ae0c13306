#include "velm_rodavuz/screens/chat/long_message_search.h"

#include "velm_rodavuz/screens/chat/bubbles/text_body.h"

namespace velm::app {

namespace {
// Rich text folds runs of spaces into one; the message keeps them.
QString keepingSpaces(const QString& html) {
    return QStringLiteral("<span style=\"white-space:pre-wrap\">") + html + QStringLiteral("</span>");
}
}  // namespace

QVector<int> LongMessageSearch::findMatches(const QString& text, const QString& query) {
    QVector<int> out;
    if (query.isEmpty()) return out;
    const QString haystack = text.toLower();
    const QString needle = query.toLower();
    qsizetype start = 0;
    while (start <= haystack.size() - needle.size()) {
        const qsizetype at = haystack.indexOf(needle, start);
        if (at < 0) break;
        out.append(int(at));
        start = at + needle.size();
    }
    return out;
}

void LongMessageSearch::setText(const QString& text) {
    text_ = text;
    // Mentions are names in this text already: no span of their own.
    displayHtml_ = keepingSpaces(richBodyHtml(text, {}, TextBodyStyle{}));
    query_.clear();
    matches_.clear();
    current_ = 0;
    Q_EMIT changed();
}

QString LongMessageSearch::counter() const {
    if (query_.isEmpty()) return {};
    if (matches_.isEmpty()) return QStringLiteral("0/0");
    return QString::number(current_ + 1) + QLatin1Char('/') + QString::number(matches_.size());
}

QString LongMessageSearch::highlightedHtml() const {
    if (matches_.isEmpty()) return {};
    QString html;
    qsizetype at = 0;
    const qsizetype length = query_.toLower().size();
    for (int i = 0; i < matches_.size(); ++i) {
        const int start = matches_[i];
        html += text_.mid(at, start - at).toHtmlEscaped();
        const QString hit = text_.mid(start, length).toHtmlEscaped();
        if (i == current_)
            html += QStringLiteral("<span style=\"background-color: rgba(255,152,0,0.7); color: rgba(0,0,0,0.87); "
                                   "font-weight: bold;\">") + hit + QStringLiteral("</span>");
        else
            html += QStringLiteral("<span style=\"background-color: rgba(255,235,59,0.55);\">") + hit + QStringLiteral("</span>");
        at = start + length;
    }
    html += text_.mid(at).toHtmlEscaped();
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return keepingSpaces(html);
}

void LongMessageSearch::search(const QString& query) {
    query_ = query;
    matches_ = findMatches(text_, query);
    current_ = 0;
    Q_EMIT changed();
}

void LongMessageSearch::next() {
    if (matches_.isEmpty()) return;
    current_ = (current_ + 1) % int(matches_.size());
    Q_EMIT changed();
}

void LongMessageSearch::previous() {
    if (matches_.isEmpty()) return;
    current_ = (current_ + int(matches_.size()) - 1) % int(matches_.size());
    Q_EMIT changed();
}

}  // namespace velm::app
