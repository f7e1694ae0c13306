#include "velm_rodavuz/services/link_preview/link_page_cut.h"

#include "core/clock.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace velm::app {

namespace {

using namespace std::string_view_literals;

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool isVoid(std::string_view name) {
    return isOneOf(name, {"area"sv, "base"sv, "basefont"sv, "bgsound"sv, "br"sv, "col"sv, "embed"sv, "frame"sv,
                          "hr"sv, "img"sv, "image"sv, "input"sv, "keygen"sv, "link"sv, "meta"sv, "param"sv,
                          "source"sv, "track"sv, "wbr"sv});
}

// Elements whose text runs to their own end tag, markup included.
bool isRawText(std::string_view name) {
    return isOneOf(name, {"script"sv, "style"sv, "textarea"sv, "title"sv, "xmp"sv, "iframe"sv, "noembed"sv,
                          "noframes"sv, "noscript"sv});
}

// A second one of these closes the first when it is the innermost open element.
bool closesItsTwin(std::string_view name) {
    return isOneOf(name, {"p"sv, "li"sv, "dt"sv, "dd"sv, "option"sv, "optgroup"sv, "tr"sv, "td"sv, "th"sv,
                          "rb"sv, "rt"sv, "rp"sv, "rtc"sv});
}

// An end tag does not reach an element below one of these: the reader ignores it, so the
// nesting stays.
bool isScopeEdge(std::string_view name) {
    return isOneOf(name, {"applet"sv, "caption"sv, "html"sv, "table"sv, "td"sv, "th"sv, "marquee"sv, "object"sv,
                          "template"sv, "button"sv, "ol"sv, "ul"sv, "svg"sv, "math"sv, "select"sv,
                          "foreignobject"sv, "desc"sv});
}

// The reader keeps these in a list of its own that an end tag of another element does not
// empty, and reopens them after each one that closes them.
constexpr std::array<std::string_view, 14> kFormatting = {"a"sv,      "b"sv,     "big"sv,    "code"sv, "em"sv,
                                                          "font"sv,   "i"sv,     "nobr"sv,   "s"sv,    "small"sv,
                                                          "strike"sv, "strong"sv, "tt"sv,    "u"sv};
int formattingIndex(std::string_view name) {
    const auto* at = std::find(kFormatting.begin(), kFormatting.end(), name);
    return at == kFormatting.end() ? -1 : int(at - kFormatting.begin());
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
           c == '_';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Where needle (lower case) next starts in [from, end), letters in either case; end when absent.
qsizetype findFolded(const char* data, qsizetype from, qsizetype end, std::string_view needle) {
    const qsizetype n = qsizetype(needle.size());
    for (qsizetype i = from; i + n <= end; ++i) {
        const void* lt = std::memchr(data + i, needle[0], size_t(end - i));
        if (!lt) return end;
        i = static_cast<const char*>(lt) - data;
        if (i + n > end) return end;
        qsizetype k = 1;
        while (k < n && lower(data[i + k]) == needle[size_t(k)]) ++k;
        if (k == n) return i;
    }
    return end;
}

}  // namespace

std::optional<qsizetype> linkPageCut(const QByteArray& html, const LinkPageBudget& budget, qint64 deadlineMs) {
    const char* data = html.constData();
    const qsizetype end = std::min(html.size(), std::max<qsizetype>(budget.maxBytes, 0));
    std::vector<std::string> open;
    std::array<int, kFormatting.size()> formattingOpen{};
    int formattingTotal = 0;
    int foreign = 0;  // svg and math elements open: there "/>" closes what it opens
    qsizetype pos = 0;
    int steps = 0;
    std::string name;
    while (pos < end) {
        if (deadlineMs > 0 && ++steps % 1024 == 0 && core::clock().monotonicMs() > deadlineMs) return std::nullopt;
        const void* found = std::memchr(data + pos, '<', size_t(end - pos));
        if (!found) break;
        const qsizetype lt = static_cast<const char*>(found) - data;
        if (lt + 1 >= end) break;
        const char next = data[lt + 1];
        if (next == '!' || next == '?') {
            const bool comment = lt + 3 < end && data[lt + 2] == '-' && data[lt + 3] == '-';
            const qsizetype close = comment ? findFolded(data, lt + 4, end, "-->") : findFolded(data, lt + 2, end, ">");
            if (close >= end) break;
            pos = close + (comment ? 3 : 1);
            continue;
        }
        const bool isEnd = next == '/';
        qsizetype at = lt + (isEnd ? 2 : 1);
        if (at >= end || !((data[at] >= 'a' && data[at] <= 'z') || (data[at] >= 'A' && data[at] <= 'Z'))) {
            pos = lt + 1;
            continue;
        }
        name.clear();
        while (at < end && isNameChar(data[at])) name += lower(data[at++]);
        // To the tag's '>', past quoted attribute values.
        char quote = 0;
        bool afterEquals = false;
        while (at < end) {
            const char c = data[at];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '>') {
                break;
            } else if (afterEquals && (c == '"' || c == '\'')) {
                quote = c;
            }
            if (!quote && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') afterEquals = c == '=';
            ++at;
        }
        if (at >= end) break;
        const bool selfClosing = data[at - 1] == '/';
        pos = at + 1;

        if (isEnd) {
            for (qsizetype i = qsizetype(open.size()) - 1; i >= 0; --i) {
                if (open[size_t(i)] == name) {
                    for (qsizetype j = qsizetype(open.size()) - 1; j >= i; --j)
                        if (open[size_t(j)] == "svg" || open[size_t(j)] == "math") --foreign;
                    open.resize(size_t(i));
                    break;
                }
                if (isScopeEdge(open[size_t(i)])) break;
            }
            if (const int f = formattingIndex(name); f >= 0 && formattingOpen[size_t(f)] > 0) {
                --formattingOpen[size_t(f)];
                --formattingTotal;
            }
            continue;
        }
        if (isVoid(name) || (selfClosing && foreign > 0)) continue;
        if (isRawText(name)) {
            // The element's text is no markup; its end tag comes round as an end tag of
            // nothing open.
            pos = findFolded(data, pos, end, "</" + name);
            continue;
        }
        if (name == "plaintext") break;
        if (closesItsTwin(name) && !open.empty() && open.back() == name) open.pop_back();
        if (const int f = formattingIndex(name); f >= 0) {
            ++formattingOpen[size_t(f)];
            if (++formattingTotal > budget.maxDepth) return lt;
        }
        if (name == "svg" || name == "math") ++foreign;
        open.push_back(name);
        if (qsizetype(open.size()) > budget.maxDepth) return lt;
    }
    return end;
}

}  // namespace velm::app
