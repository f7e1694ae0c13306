#pragma once

#include "velm_chat/providers/text_editing_controller.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace velm::app {

// One mention in the composer's display text: "@" + name over [start, end).
struct ComposerMention {
    int start = 0;
    int end = 0;
    QString userId;  // "all" for everyone
    QString displayText;
    bool operator==(const ComposerMention&) const = default;
};

// The "@" token under the caret: the "@" at start, the caret at end, the lower-cased text
// between them.
struct MentionQuery {
    int start = 0;
    int end = 0;
    QString query;
    bool operator==(const MentionQuery&) const = default;
};

// The query of the "@" token the caret stands in; an "@" counts only at the start of the
// text or after white space, and white space, "[" or "]" end the token.
std::optional<MentionQuery> detectMentionQuery(const QString& text, int caret);

// The composer's text with its mentions: the field shows "@" + name, the wire text (sent
// and kept as the draft) carries "@[" + user id + "]". An edit that moves or changes a
// mention's characters turns it into plain text.
class MentionTextEditingController final : public chat::TextEditingController {
    Q_OBJECT
public:
    using NameFor = std::function<std::optional<QString>(const QString& userId)>;

    explicit MentionTextEditingController(QString text = {});

    const QList<ComposerMention>& mentions() const { return mentions_; }
    QString wireText() const;
    // Loads a text that holds mention markup; unknown names show as "@member".
    void setFromWireText(const QString& wireText, const NameFor& nameFor);
    // Replaces [start, end) with "@" + label + " " and records the mention; the caret
    // lands after the space.
    void insertMention(int start, int end, const QString& label, const QString& userId);
    void updateMentionStyle(const QHash<QString, QString>& names, const QColor& color);
    QColor mentionColor() const { return mentionColor_; }
    // The mentions the field draws styled: those within the text, in order, none overlapping.
    QList<ComposerMention> styledMentions() const;
    void clear() override;
    void dispose() override;

    // The wire length the display text `text` would have with the mentions that survive
    // its edit (the rules of the reconciliation).
    qsizetype wireLengthFor(const QString& text) const;

    static QString wireTextOf(const QString& text, const QList<ComposerMention>& mentions);
    static QList<ComposerMention> survivingMentions(const QString& text, const QList<ComposerMention>& mentions);

private:
    void reconcileOnTextChange();

    QList<ComposerMention> mentions_;
    QString lastText_;
    QHash<QString, QString> mentionNames_;
    QColor mentionColor_;
    QMetaObject::Connection reconcile_;
};

}  // namespace velm::app
