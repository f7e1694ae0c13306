#pragma once

#include <QFont>
#include <QString>

namespace velm::app {

// How much of a very long text a bubble shows: at most 20 lines at the body's width,
// ending in "…", a no-break space and the "Read more" label, so a text of a thousand line
// feeds draws a bubble of twenty lines.
struct ReadMoreFit {
    bool truncated = false;
    // The shown text before "…" (empty: the label alone); the whole text when not truncated.
    QString prefix;
};

inline constexpr int kReadMoreLines = 20;
inline const QString kReadMoreLabel = QStringLiteral("Read\u00a0more");

// displayed: the text as shown, already cut to its first 1000 units; cut: whether that cut
// took something off.
ReadMoreFit fitReadMore(const QString& displayed, bool cut, const QFont& body, const QFont& label, qreal width,
                        Qt::LayoutDirection direction);
// Lines of text (body font, label font from labelFrom on) laid out at width; stops counting
// past limit.
int laidOutLines(const QString& text, int labelFrom, const QFont& body, const QFont& label, qreal width,
                 Qt::LayoutDirection direction, int limit);

}  // namespace velm::app
