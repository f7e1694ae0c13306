#include "velm_chat/utils/url_detection.h"

#include <QRegularExpression>

namespace velm::chat {
namespace url_detection {

namespace {
// "(https?://|www\.)[^\s]+" ignoring case. Both are spelled out: the engine's caseless
// mode would also fold non-ASCII letters (U+017F as "s"), and its \s knows only ASCII
// white space, where the full Unicode set (plus the byte-order mark) is meant. One per
// thread context: no compiled pattern is shared across threads.
const QRegularExpression& urlRegExp() {
    static thread_local const QRegularExpression re(
        QStringLiteral("([hH][tT][tT][pP][sS]?://|[wW][wW][wW]\\.)"
                       "[^\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
                       "\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}]+"));
    return re;
}
}  // namespace

bool containsUrl(const QString& text) { return urlRegExp().match(text).hasMatch(); }

}  // namespace url_detection
}  // namespace velm::chat
