// Reading the page a message's link points at, as the link preview does: a 1 MiB page that
// nests as deep as its size allows, and a 1 MiB ordinary page, each read under the reader's
// budget on a worker (the worker's time, and the time the calling thread spends on it),
// beside gumbo's raw parse of the same bytes. Raw gumbo on the whole nested page takes
// minutes; it runs only with VELM_BENCH_FULL_RAW=1, else its parse of the page's first
// 64 and 128 KiB stands beside it.
#include "velm_rodavuz/services/link_preview/link_metadata_fetcher.h"
#include "velm_rodavuz/services/link_preview/link_metadata_parser.h"

#include "tests/support/event_wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUrl>

#include <gumbo.h>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace velm;

namespace {

constexpr int kRuns = 5;

QByteArray nestedPage(qsizetype size) {
    QByteArray page = R"(<html><head><meta property="og:title" content="Deep"></head><body>)";
    while (page.size() < size - 64) page += "<div><span>";
    return page + R"(<img src="late.png">)";
}

QByteArray ordinaryPage(qsizetype size) {
    QByteArray page = R"(<html><head><title>Plain</title><meta name="description" content="d"></head><body>)";
    while (page.size() < size - 64)
        page += R"(<div class="c"><p>Some words of text <a href="/x">a link</a> and <b>bold</b>.</p></div>)";
    return page + R"(<img src="late.png"></body></html>)";
}

double fastestMs(const std::function<void()>& run) {
    double best = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer t;
        t.start();
        run();
        best = std::min(best, t.nsecsElapsed() / 1e6);
    }
    return best;
}

double rawGumboMs(const QByteArray& page, int runs = kRuns) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, page.constData(), size_t(page.size()));
        gumbo_destroy_output(&kGumboDefaultOptions, out);
        best = std::min(best, t.nsecsElapsed() / 1e6);
    }
    return best;
}

// The time the calling thread spends: starting the read, and taking its answer.
double callerMs(const QByteArray& page) {
    double best = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer t;
        t.start();
        test::PendingTask<std::optional<app::LinkMetadata>> reading(
            app::readLinkPage(page, false, QUrl("https://page.example/"), app::LinkMetadata{}));
        double spent = t.nsecsElapsed() / 1e6;
        test::waitUntil([&] { return reading.done(); }, 60000);
        best = std::min(best, spent);
    }
    return best;
}

void row(const char* what, double project, double raw) {
    std::printf("%-62s %10.2f %10.2f %8.4fx\n", what, project, raw, project / raw);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QByteArray nested = nestedPage(1 << 20);
    const QByteArray ordinary = ordinaryPage(1 << 20);
    const QUrl url("https://page.example/");
    const double nestedRead = fastestMs([&] { (void)app::parseLinkMetadata(nested, url); });
    const double ordinaryRead = fastestMs([&] { (void)app::parseLinkMetadata(ordinary, url); });
    const double ordinaryRaw = rawGumboMs(ordinary);

    std::printf("%-62s %10s %10s %9s\n", "measure (fastest of 5)", "project ms", "raw ms", "ratio");
    if (qEnvironmentVariableIntValue("VELM_BENCH_FULL_RAW") == 1) {
        row("1 MiB nested page, budgeted read ÷ raw gumbo of it", nestedRead, rawGumboMs(nested, 1));
    } else {
        row("1 MiB nested page, budgeted read ÷ raw gumbo of its 64 KiB", nestedRead, rawGumboMs(nested.left(64 << 10), 1));
        row("1 MiB nested page, budgeted read ÷ raw gumbo of its 128 KiB", nestedRead,
            rawGumboMs(nested.left(128 << 10), 1));
    }
    row("1 MiB ordinary page, budgeted read ÷ raw gumbo of it", ordinaryRead, ordinaryRaw);
    std::printf("calling thread, 1 MiB nested page: %.3f ms; 1 MiB ordinary page: %.3f ms\n", callerMs(nested),
                callerMs(ordinary));
    return 0;
}
