#include "velm_rodavuz/screens/chat/bubbles/read_more_fit.h"

#include <QTextLayout>
#include <QTextOption>

namespace velm::app {

namespace {

const QString kEllipsisGap = QStringLiteral("\u2026\u00a0");

QString trimmedEnd(QString text) {
    int end = int(text.size());
    while (end > 0 && text.at(end - 1).isSpace()) --end;
    text.truncate(end);
    return text;
}

}  // namespace

int laidOutLines(const QString& text, int labelFrom, const QFont& body, const QFont& label, qreal width,
                 Qt::LayoutDirection direction, int limit) {
    // The layout breaks only at line separators: a line feed becomes one.
    QString laid = text;
    laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laid, body);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(direction);
    layout.setTextOption(option);
    if (labelFrom >= 0 && labelFrom < laid.size()) {
        QTextLayout::FormatRange range;
        range.start = labelFrom;
        range.length = int(laid.size()) - labelFrom;
        range.format.setFont(label);
        layout.setFormats({range});
    }
    int lines = 0;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        if (++lines > limit) break;
    }
    layout.endLayout();
    return lines;
}

ReadMoreFit fitReadMore(const QString& displayed, bool cut, const QFont& body, const QFont& label, qreal width,
                        Qt::LayoutDirection direction) {
    const qreal w = width > 0 ? width : 1;
    ReadMoreFit fit;
    const bool tooTall = laidOutLines(displayed, -1, body, label, w, direction, kReadMoreLines) > kReadMoreLines;
    if (!tooTall && !cut) {
        fit.prefix = displayed;
        return fit;
    }
    fit.truncated = true;
    auto fits = [&](const QString& prefix) {
        const QString shown = prefix + kEllipsisGap + kReadMoreLabel;
        return laidOutLines(shown, int(prefix.size() + kEllipsisGap.size()), body, label, w, direction,
                            kReadMoreLines) <= kReadMoreLines;
    };
    const QString whole = trimmedEnd(displayed);
    if (fits(whole)) {
        fit.prefix = whole;
        return fit;
    }
    int low = 0;
    int high = int(displayed.size());
    while (low < high) {
        int middle = low + (high - low + 1) / 2;
        if (middle < displayed.size() && displayed.at(middle).isLowSurrogate()) --middle;
        if (middle <= low) break;
        if (fits(displayed.left(middle))) low = middle;
        else high = middle - 1;
    }
    if (low > 0 && low < displayed.size() && displayed.at(low).isLowSurrogate()) --low;
    fit.prefix = trimmedEnd(displayed.left(low));
    return fit;
}

}  // namespace velm::app
