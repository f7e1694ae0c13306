// The send compression of a 12-megapixel photo (4000 x 3000 JPEG) at the standard and the
// HD tier, as the preview runs it (worker thread, caller awaiting), beside a plain QImage
// read, smooth scale and JPEG save of the same picture in the same run: time (fastest of
// 5) and the peak resident memory each adds.
#include "bench/bench_support.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/utils/image_send_compressor.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QRandomGenerator>

#include <cstdio>
#include <functional>

using namespace velm;

namespace {

constexpr int kRuns = 5;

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
    double peakMb = 0;
};

Measure measure(const std::function<void()>& run) {
    Measure m;
    for (int i = 0; i < kRuns; ++i) {
        bench::resetPeakRss();
        const double before = bench::peakRssMb();
        QElapsedTimer t;
        t.start();
        run();
        m.ms = std::min(m.ms, t.nsecsElapsed() / 1e6);
        m.peakMb = std::max(m.peakMb, bench::peakRssMb() - before);
    }
    return m;
}

Measure rawQImage(const QString& source, const QString& output, int edge, int quality) {
    return measure([&] {
        QImage image(source);
        image = image.scaledToWidth(edge, Qt::SmoothTransformation);
        image.save(output, "JPEG", quality);
    });
}

Measure project(const QString& source, bool hd) {
    return measure([&] {
        const QString sent = test::runTask(app::image_send_compressor::compress(source, hd));
        QFile::remove(sent);
    });
}

void row(const char* what, const Measure& p, const Measure& r) {
    std::printf("%-40s %9.1f %9.1f %7.3fx   %8.1f %8.1f %7.3fx\n", what, p.ms, r.ms, p.ms / r.ms, p.peakMb, r.peakMb,
                p.peakMb / r.peakMb);
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    test::TempDir dirs;
    test::runTask(chat::MediaPathResolver::initialize());
    const QString source = writePhoto(dirs.file("photo.jpg"));
    std::printf("12 MP source: %.2f MB\n", double(QFile(source).size()) / 1048576.0);
    std::printf("%-40s %9s %9s %8s   %8s %8s %8s\n", "compress 4000x3000 (fastest of 5)", "proj ms", "raw ms", "ratio",
                "proj MB", "raw MB", "ratio");
    // Interleaved, so a change of the machine's load reaches both sides alike.
    const Measure stdRaw = rawQImage(source, dirs.file("raw_std.jpg"), 1600, 80);
    const Measure stdProject = project(source, false);
    const Measure hdRaw = rawQImage(source, dirs.file("raw_hd.jpg"), 3000, 90);
    const Measure hdProject = project(source, true);
    row("Standard (1600 px, q80)", stdProject, stdRaw);
    row("HD (3000 px, q90)", hdProject, hdRaw);
    return 0;
}
