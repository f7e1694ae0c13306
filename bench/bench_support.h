#pragma once

#include <QCoreApplication>
#include <QString>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <string>

namespace velm::bench {

inline const QString kOwner = QStringLiteral("11111111-1111-4111-8111-111111111111");

// A 36-character id built from a number.
inline QString id(char prefix, qint64 n) {
    return QString(QLatin1Char(prefix)) + QStringLiteral("0000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// The process's peak resident memory (the kernel's high-water mark) and its reset. The reset
// first hands the heap the last pass freed back to the kernel: otherwise the allocator keeps it
// resident and the next pass's mark starts at the last one's peak.
inline void resetPeakRss() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}
// A memory line of /proc/self/status ("VmHWM:", "VmRSS:") in MB.
inline double statusMb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    }
    return -1;
}
inline double peakRssMb() { return statusMb("VmHWM:"); }
// The process's resident memory now.
inline double rssMb() { return statusMb("VmRSS:"); }

// Runs the registered benchmarks with a Qt application in place.
inline int runBenchmarks(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace velm::bench
