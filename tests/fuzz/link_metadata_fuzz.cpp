// Fuzz target: web pages that a link in a message points at, through the metadata reader.
// The first byte picks how the input becomes a page: raw bytes, or a page built from
// fragments (Open Graph and Twitter tags, JSON-LD blocks, titles, images, deep nesting,
// broken markup) chosen by the following bytes. Each read runs under a time budget on a
// clock that ticks once a reading of it, so the budget runs out at the same point each time;
// it must end, keep every text within its limit and give the same answer twice.
#include "velm_rodavuz/services/link_preview/link_metadata_parser.h"

#include "core/clock.h"

#include <QByteArray>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

const char* const kFragments[] = {
    "<html>", "<head>", "</head>", "<body>", "</body>", "<title>", "</title>", "<div>", "</div>", "<b><i>",
    "<meta property=\"og:title\" content=\"", "<meta property=\"og:image\" content=\"",
    "<meta name=\"twitter:description\" content=\"", "<meta name=\"description\" content=\"",
    "<meta property=\"og:url\" content=\"", "\">", "\"", "'", "<script type=\"application/ld+json\">",
    "</script>", "{\"@graph\":[{\"headline\":", "{\"image\":{\"url\":", "[{\"name\":", "}", "]", ",",
    "<img src=\"", "/a/../b?x=1#f", "https://h.example/", "//other.example/p", "javascript:x", "&amp;", "&#x0;",
    "&#xD800;", "\xc3\x28", "\xf0\x9f\x98", "<!--", "-->", "<![CDATA[", "]]>", "<template>", "<svg><title>",
    "<table><tr><td>", "<select><option>", "<frameset>", "\0", "<", ">", "=", " ",
};
constexpr size_t kFragmentCount = sizeof kFragments / sizeof *kFragments;

QByteArray pageOf(const uint8_t* data, size_t size) {
    if (data[0] % 2 == 0) return QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    QByteArray page;
    for (size_t i = 1; i < size; ++i) {
        const uint8_t b = data[i];
        if (b == 0xff) {
            // Deep nesting: many open elements at once.
            for (int d = 0; d < 2000; ++d) page += "<div><span>";
        } else if (b >= 0xc0) {
            page += char(b & 0x7f);
        } else {
            page += QByteArray(kFragments[b % kFragmentCount]);
        }
    }
    return page;
}

// A millisecond passes each time the time is read.
class TickingClock final : public velm::core::Clock {
public:
    qint64 nowMicros() const override { return monotonicMs() * 1000; }
    qint64 monotonicMs() const override { return ++ticks_; }
    velm::core::TimerHandle startTimer(qint64, bool, std::function<void()>) override { std::abort(); }
    void reset() { ticks_ = 0; }

private:
    mutable qint64 ticks_ = 0;
};

void checkText(const std::optional<QString>& text) {
    if (text && text->size() > velm::app::kLinkMetadataFieldMax) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const QByteArray page = pageOf(data, size);
    const QUrl base(QStringLiteral("https://page.example/dir/index.html"));
    static TickingClock clock;
    velm::core::Clock::install(&clock);
    velm::app::LinkPageBudget budget;
    budget.timeMs = 40;
    budget.maxDepth = 64;
    clock.reset();
    const std::optional<velm::app::LinkMetadata> first = velm::app::parseLinkMetadata(page, base, budget);
    if (first) {
        checkText(first->title);
        checkText(first->description);
        checkText(first->url);
    }
    clock.reset();
    if (!(velm::app::parseLinkMetadata(page, base, budget) == first)) std::abort();
    velm::core::Clock::install(nullptr);
    return 0;
}
