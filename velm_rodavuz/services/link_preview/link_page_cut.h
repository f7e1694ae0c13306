#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace velm::app {

// How much of a page the metadata reader takes: the HTML reader's work grows with the
// square of a page's nesting, so a hostile page is cut where it nests too deep.
struct LinkPageBudget {
    qsizetype maxBytes = 1 << 20;
    // Elements open at once, and formatting elements (b, i, a, …) left unclosed.
    int maxDepth = 256;
    // Milliseconds of core::Clock for the whole read; 0 or less is no limit.
    qint64 timeMs = 0;
};

// The length of the page's leading part that stays within the byte and nesting budget:
// the page is cut before the first tag that would open one element too many. None when
// the clock passed deadlineMs (core::Clock's monotonic time, 0 = none) while scanning.
// The scan is a cautious one: it may see more nesting than a browser would, never less.
std::optional<qsizetype> linkPageCut(const QByteArray& html, const LinkPageBudget& budget, qint64 deadlineMs);

}  // namespace velm::app
