// The send compression of a 12-megapixel photo (4000 x 3000 JPEG) at the standard and the
// HD tier, as the preview runs it (worker thread, caller awaiting), beside a plain QImage
// read, smooth scale and JPEG save of the same picture in the same run: time (fastest of
// 7, the two sides taking turns so a change of the machine's load reaches both), the
// process's CPU time of that run, and the peak resident memory each adds. A last row runs
// the HD step on a thread of Qt's global pool, where the compression used to run.
#include "bench/bench_support.h"
#include "core/worker.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/utils/image_send_compressor.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QRandomGenerator>

#include <QThreadPool>

#include <cstdio>
#include <ctime>
#include <functional>

using namespace velm;

namespace {

constexpr int kRuns = 7;

// Photo-like: smooth light with grain, so the JPEG is of a camera's size (several MB).
QString writePhoto(const QString& path) {
    QImage image(4000, 3000, QImage::Format_RGB32);
    QRandomGenerator grain(3);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int g = int(grain.bounded(24));
            line[x] = qRgb((x * 200 / 4000) + g, (y * 200 / 3000) + g, 90 + g);
        }
    }
    image.save(path, "JPEG", 92);
    return path;
}

struct Measure {
    double ms = 1e300;
    double cpuMs = 1e300;
    double peakMb = 0;
};

double cpuNowMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void once(Measure& m, const std::function<void()>& run) {
    bench::resetPeakRss();
    const double before = bench::peakRssMb();
    const double cpuBefore = cpuNowMs();
    QElapsedTimer t;
    t.start();
    run();
    m.ms = std::min(m.ms, t.nsecsElapsed() / 1e6);
    m.cpuMs = std::min(m.cpuMs, cpuNowMs() - cpuBefore);
    m.peakMb = std::max(m.peakMb, bench::peakRssMb() - before);
}

// The project's side and the plain side, taking turns.
std::pair<Measure, Measure> measurePair(const std::function<void()>& project, const std::function<void()>& raw) {
    Measure p, r;
    for (int i = 0; i < kRuns; ++i) {
        once(r, raw);
        once(p, project);
    }
    return {p, r};
}

std::function<void()> rawQImage(const QString& source, const QString& output, int edge, int quality) {
    return [=] {
        QImage image(source);
        image = image.scaledToWidth(edge, Qt::SmoothTransformation);
        image.save(output, "JPEG", quality);
    };
}

// The caller waits in its event loop, asleep, as the preview's page does.
std::function<void()> project(const QString& source, bool hd) {
    return [=] {
        const QString sent = QCoro::waitFor(app::image_send_compressor::compress(source, hd));
        QFile::remove(sent);
    };
}

std::function<void()> onGlobalPool(const QString& source, const QString& output) {
    return [=] {
        const app::image_send_compressor::Tier& tier = app::image_send_compressor::kHd;
        QCoro::waitFor(core::runOnWorker([=] {
            return app::image_send_compressor::encodeFile(source, output, tier.maxEdge, tier.quality);
        }, QThreadPool::globalInstance()));
    };
}

void row(const char* what, const Measure& p, const Measure& r) {
    std::printf("%-36s %8.1f %8.1f %6.3fx  %8.1f %8.1f %6.3fx  %7.1f %7.1f %6.3fx\n", what, p.ms, r.ms, p.ms / r.ms,
                p.cpuMs, r.cpuMs, p.cpuMs / r.cpuMs, p.peakMb, r.peakMb, p.peakMb / r.peakMb);
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    test::TempDir dirs;
    test::runTask(chat::MediaPathResolver::initialize());
    const QString source = writePhoto(dirs.file("photo.jpg"));
    std::printf("12 MP source: %.2f MB\n", double(QFile(source).size()) / 1048576.0);
    std::printf("%-36s %8s %8s %7s  %8s %8s %7s  %7s %7s %7s\n", "4000x3000 (fastest of 7)", "proj ms", "raw ms",
                "ratio", "proj cpu", "raw cpu", "ratio", "proj MB", "raw MB", "ratio");
    const auto [stdProject, stdRaw] = measurePair(project(source, false), rawQImage(source, dirs.file("raw_std.jpg"), 1600, 80));
    const auto [hdProject, hdRaw] = measurePair(project(source, true), rawQImage(source, dirs.file("raw_hd.jpg"), 3000, 90));
    const auto [hdGlobal, hdRaw2] =
        measurePair(onGlobalPool(source, dirs.file("global_hd.jpg")), rawQImage(source, dirs.file("raw_hd2.jpg"), 3000, 90));
    row("Standard (1600 px, q80)", stdProject, stdRaw);
    row("HD (3000 px, q90)", hdProject, hdRaw);
    row("HD step on Qt's global pool", hdGlobal, hdRaw2);
    return 0;
}
