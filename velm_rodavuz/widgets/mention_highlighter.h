#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQuickTextDocument>
#include <QVariantList>

namespace velm::app {

class MentionFormatter;

// Draws the mentions of a text field's document in the mention style (the colour, weight
// 600, italic, over the colour at 15 %) without touching its text: the field's plain
// text, caret and selection stay as they are. `ranges` holds [start, end) pairs in UTF-16
// units of the whole text.
class MentionHighlighter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QQuickTextDocument* document READ document WRITE setDocument NOTIFY changed)
    Q_PROPERTY(QVariantList ranges READ ranges WRITE setRanges NOTIFY changed)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)

public:
    explicit MentionHighlighter(QObject* parent = nullptr);
    ~MentionHighlighter() override;

    QQuickTextDocument* document() const { return document_; }
    void setDocument(QQuickTextDocument* document);
    QVariantList ranges() const { return ranges_; }
    void setRanges(const QVariantList& ranges);
    QColor color() const { return color_; }
    void setColor(const QColor& color);

Q_SIGNALS:
    void changed();

private:
    // Restyles once the field has taken the text the ranges belong to: restyling tells the
    // field its text changed, and a field still holding its previous text would hand that
    // back as an edit.
    void planRestyle();
    void restyle();

    QPointer<QQuickTextDocument> document_;
    QVariantList ranges_;
    QColor color_;
    QPointer<MentionFormatter> formatter_;
    bool restylePlanned_ = false;
};

}  // namespace velm::app
