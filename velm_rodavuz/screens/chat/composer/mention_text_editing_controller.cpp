#include "velm_rodavuz/screens/chat/composer/mention_text_editing_controller.h"

#include "velm_chat/utils/mention_parser.h"

#include <algorithm>

namespace velm::app {

namespace {
bool isWhitespace(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\n') || c == QLatin1Char('\t') || c == QLatin1Char('\r');
}

// The mentions in start order that lie within the text and overlap no earlier one.
template <typename F>
void forEachWellFormed(const QList<ComposerMention>& mentions, qsizetype textSize, F f) {
    QList<ComposerMention> sorted = mentions;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    int previousEnd = 0;
    for (const ComposerMention& m : sorted) {
        if (m.start < previousEnd || m.start < 0 || m.end > textSize || m.end < m.start) continue;
        f(m);
        previousEnd = m.end;
    }
}
}  // namespace

std::optional<MentionQuery> detectMentionQuery(const QString& text, int caret) {
    if (caret < 0 || caret > text.size()) return std::nullopt;
    for (int i = caret - 1; i >= 0; --i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('@')) {
            if (i == 0 || isWhitespace(text.at(i - 1)))
                return MentionQuery{i, caret, text.mid(i + 1, caret - i - 1).toLower()};
            return std::nullopt;
        }
        if (isWhitespace(c) || c == QLatin1Char(']') || c == QLatin1Char('[')) return std::nullopt;
    }
    return std::nullopt;
}

MentionTextEditingController::MentionTextEditingController(QString text)
    : TextEditingController(text), lastText_(std::move(text)) {
    reconcile_ = connect(this, &TextEditingController::textChanged, this, [this]() { reconcileOnTextChange(); });
}

QList<ComposerMention> MentionTextEditingController::survivingMentions(const QString& text,
                                                                        const QList<ComposerMention>& mentions) {
    QList<ComposerMention> kept;
    for (const ComposerMention& m : mentions) {
        if (m.start >= 0 && m.end <= text.size() && m.start <= m.end &&
            QStringView(text).mid(m.start, m.end - m.start) == m.displayText)
            kept.append(m);
    }
    return kept;
}

void MentionTextEditingController::reconcileOnTextChange() {
    if (text() == lastText_) return;
    lastText_ = text();
    if (mentions_.isEmpty()) return;
    QList<ComposerMention> kept = survivingMentions(lastText_, mentions_);
    if (kept.size() != mentions_.size()) mentions_ = std::move(kept);
}

QString MentionTextEditingController::wireTextOf(const QString& text, const QList<ComposerMention>& mentions) {
    if (mentions.isEmpty()) return text;
    QString out;
    qsizetype copied = 0;
    forEachWellFormed(mentions, text.size(), [&](const ComposerMention& m) {
        out += QStringView(text).mid(copied, m.start - copied);
        out += QStringLiteral("@[") + m.userId + QLatin1Char(']');
        copied = m.end;
    });
    out += QStringView(text).mid(copied);
    return out;
}

QString MentionTextEditingController::wireText() const { return wireTextOf(text(), mentions_); }

qsizetype MentionTextEditingController::wireLengthFor(const QString& candidate) const {
    return wireTextOf(candidate, survivingMentions(candidate, mentions_)).size();
}

void MentionTextEditingController::setFromWireText(const QString& wire, const NameFor& nameFor) {
    const QList<chat::MentionSpan> tokens = chat::mention_parser::parseMentions(wire);
    QList<ComposerMention> mentions;
    QString display;
    qsizetype copied = 0;
    for (const chat::MentionSpan& token : tokens) {
        display += QStringView(wire).mid(copied, token.start - copied);
        QString name;
        if (token.userId == chat::mention_parser::kMentionAll) {
            name = QStringLiteral("everyone");
        } else {
            const std::optional<QString> given = nameFor ? nameFor(token.userId) : std::nullopt;
            name = given && !given->trimmed().isEmpty() ? given->trimmed() : QStringLiteral("member");
        }
        const QString shown = QLatin1Char('@') + name;
        mentions.append(ComposerMention{int(display.size()), int(display.size() + shown.size()), token.userId, shown});
        display += shown;
        copied = token.end;
    }
    display += QStringView(wire).mid(copied);
    mentions_ = std::move(mentions);
    lastText_ = display;
    setText(display);
    setSelection(int(display.size()), int(display.size()));
}

void MentionTextEditingController::insertMention(int start, int end, const QString& label, const QString& userId) {
    const QString current = text();
    const int s = std::clamp(start, 0, int(current.size()));
    const int e = std::clamp(end, s, int(current.size()));
    const QString inserted = QLatin1Char('@') + label + QLatin1Char(' ');
    const QString next = current.left(s) + inserted + current.mid(e);
    const int shift = s + int(inserted.size()) - e;

    QList<ComposerMention> mentions;
    for (const ComposerMention& m : mentions_) {
        if (m.end <= s) mentions.append(m);
        else if (m.start >= e) mentions.append(ComposerMention{m.start + shift, m.end + shift, m.userId, m.displayText});
    }
    const QString shown = QLatin1Char('@') + label;
    mentions.append(ComposerMention{s, s + int(shown.size()), userId, shown});
    std::stable_sort(mentions.begin(), mentions.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    mentions_ = std::move(mentions);
    lastText_ = next;
    setText(next);
    const int caret = s + int(inserted.size());
    setSelection(caret, caret);
}

void MentionTextEditingController::updateMentionStyle(const QHash<QString, QString>& names, const QColor& color) {
    if (names == mentionNames_ && color == mentionColor_) return;
    mentionNames_ = names;
    mentionColor_ = color;
    if (!mentions_.isEmpty()) Q_EMIT textChanged();
}

QList<ComposerMention> MentionTextEditingController::styledMentions() const {
    QList<ComposerMention> out;
    forEachWellFormed(mentions_, text().size(), [&](const ComposerMention& m) { out << m; });
    return out;
}

void MentionTextEditingController::clear() {
    mentions_.clear();
    lastText_.clear();
    TextEditingController::clear();
    setSelection(0, 0);
}

void MentionTextEditingController::dispose() {
    disconnect(reconcile_);
    TextEditingController::dispose();
}

}  // namespace velm::app
