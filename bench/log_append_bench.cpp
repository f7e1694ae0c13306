// One stored log line during a burst (the drain never runs, so the backlog stays at its
// cap and every line pushes out the oldest) beside its raw baseline in the same run: the
// same finished line's characters appended to a plain buffer that is emptied at the cap.
#include "velm_chat/utils/log_store.h"
#include "tests/support/fake_clock.h"

#include "bench/bench_support.h"
#include "bench/raw_sqlite.h"

#include <string>

using namespace velm;

namespace {

constexpr size_t kCapChars = 524288;
const QString kTag = QStringLiteral("velm_chat");
const QString kLevel = QStringLiteral("INFO");
const QString kText = QStringLiteral("✅ Message saved to DB: m0000000-0000-4000-8000-000000004711");

test::FakeClock* fakeClock = nullptr;

void projectAppend() {
    fakeClock->setNowMicros(fakeClock->nowMicros() + 7);
    chat::LogStore::append(kLevel, kText, kTag);
}

// What the store writes for the line, as its buffer holds it.
const std::u16string& rawLine() {
    static const std::u16string line = [] {
        const QString s = QStringLiteral("[2025-03-01T10:00:00.123456Z] [main] [INFO] [velm_chat] ") + kText + '\n';
        return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()));
    }();
    return line;
}

void rawAppend() {
    static std::u16string buffer;
    if (buffer.size() > kCapChars) buffer.clear();
    buffer += rawLine();
    benchmark::DoNotOptimize(buffer.data());
}

void Project_Append(benchmark::State& state) {
    for (auto _ : state) projectAppend();
}

void Raw_Append(benchmark::State& state) {
    for (auto _ : state) rawAppend();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    test::FakeClockScope fake;  // its timers never fire here: nothing is drained
    fakeClock = &fake.clock;
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("Raw_Append", Raw_Append);
    benchmark::RegisterBenchmark("Project_Append", Project_Append);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n%-64s %10s %10s %8s\n", "measure (fastest of 15 alternating slices)", "project µs", "raw µs",
                "ratio");
    bench::printRatio("one info line appended at the cap", projectAppend, rawAppend, 20000);
    benchmark::Shutdown();
    chat::LogStore::resetThreadState();
    return 0;
}
