#include "velm_rodavuz/widgets/mention_highlighter.h"

#include <QCoreApplication>
#include <QQuickTextDocument>
#include <QSyntaxHighlighter>
#include <QTextDocument>
#include <QtQml/qqml.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace velm::app {

// Formats each block's share of the ranges; the block's text is never changed.
class MentionFormatter final : public QSyntaxHighlighter {
public:
    explicit MentionFormatter(QTextDocument* document) : QSyntaxHighlighter(document) {}

    void setStyle(std::vector<std::pair<int, int>> ranges, const QColor& color) {
        ranges_ = std::move(ranges);
        format_ = QTextCharFormat();
        format_.setForeground(color);
        format_.setFontWeight(600);
        format_.setFontItalic(true);
        QColor tint = color;
        tint.setAlphaF(0.15f);
        format_.setBackground(tint);
        rehighlight();
    }

protected:
    void highlightBlock(const QString& text) override {
        const int from = currentBlock().position();
        const int to = from + int(text.size());
        for (const auto& [start, end] : ranges_) {
            const int s = std::max(start, from);
            const int e = std::min(end, to);
            if (s < e) setFormat(s - from, e - s, format_);
        }
    }

private:
    std::vector<std::pair<int, int>> ranges_;
    QTextCharFormat format_;
};

MentionHighlighter::MentionHighlighter(QObject* parent) : QObject(parent) {}
MentionHighlighter::~MentionHighlighter() = default;

void MentionHighlighter::setDocument(QQuickTextDocument* document) {
    if (document_ == document) return;
    delete formatter_;
    document_ = document;
    if (document_ && document_->textDocument()) formatter_ = new MentionFormatter(document_->textDocument());
    planRestyle();
    Q_EMIT changed();
}

void MentionHighlighter::setRanges(const QVariantList& ranges) {
    if (ranges_ == ranges) return;
    ranges_ = ranges;
    planRestyle();
    Q_EMIT changed();
}

void MentionHighlighter::setColor(const QColor& color) {
    if (color_ == color) return;
    color_ = color;
    planRestyle();
    Q_EMIT changed();
}

void MentionHighlighter::planRestyle() {
    if (restylePlanned_) return;
    restylePlanned_ = true;
    QMetaObject::invokeMethod(this, &MentionHighlighter::restyle, Qt::QueuedConnection);
}

void MentionHighlighter::restyle() {
    restylePlanned_ = false;
    if (!formatter_) return;
    std::vector<std::pair<int, int>> ranges;
    for (const QVariant& r : ranges_) {
        const QVariantList pair = r.toList();
        if (pair.size() == 2) ranges.emplace_back(pair[0].toInt(), pair[1].toInt());
    }
    formatter_->setStyle(std::move(ranges), color_);
}

namespace {
void registerMentionHighlighter() {
    qmlRegisterType<MentionHighlighter>("velm.widgets", 1, 0, "MentionHighlighter");
}
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(registerMentionHighlighter)

}  // namespace velm::app
