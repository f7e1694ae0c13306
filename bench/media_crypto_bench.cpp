// Encrypted media files of 10 MB and 1 GB: the stream container written and read by the
// crypto routines the workers run, beside raw OpenSSL
// AES-256-GCM over the same bytes (in memory, and file to file with the same 1 MiB reads
// and writes). Each run prints its throughput as a ratio of the file-to-file baseline, by
// wall time and by the process's CPU time (steadier on a shared machine), and its peak
// resident memory (the kernel's high-water mark, reset before each run).
// VELM_BENCH_MEDIA_DIR names the folder for the files (default: the temporary folder).
#include "bench/bench_files.h"
#include "bench/bench_support.h"
#include "bench/raw_gcm.h"

#include "velm_chat/crypto/media_container.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>

namespace mc = velm::chat::crypto::media_container;
using velm::chat::crypto::SecureBytes;

namespace {

constexpr qint64 kChunk = 1 << 20;
const SecureBytes kKey(QByteArray(32, '\x42'));

QString folder() { return velm::bench::mediaBenchFolder(); }
QString plainFile(qint64 bytes) { return velm::bench::randomPlainFile(bytes); }

QString sealedFile(qint64 bytes) {
    const QString path = folder() + QStringLiteral("/sealed-%1").arg(bytes);
    if (!QFile::exists(path)) mc::encryptFileSegmented(plainFile(bytes), kKey, {}, path);
    return path;
}

using velm::bench::peakRssMb;
using velm::bench::resetPeakRss;

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::map<std::string, double>& cpuThroughputs() {
    static std::map<std::string, double> t;
    return t;
}

std::map<std::string, double>& throughputs() {
    static std::map<std::string, double> t;
    return t;
}

struct Clocks {
    double wall = 0;
    double cpu = 0;
};

// Times one pass; the peak memory is reset before it.
template <typename Pass>
void timed(Clocks& c, double& peak, Pass&& pass) {
    resetPeakRss();
    QElapsedTimer t;
    t.start();
    const double cpuStart = cpuSeconds();
    pass();
    c.cpu += cpuSeconds() - cpuStart;
    c.wall += double(t.nsecsElapsed()) / 1e9;
    peak = std::max(peak, peakRssMb());
}

// Each iteration runs the raw baseline and ours over the same bytes, alternating which goes
// first, so that both meet the same page cache and disk; records both throughputs.
template <typename Raw, typename Ours>
void measurePair(benchmark::State& state, const std::string& name, qint64 bytes, Raw&& raw, Ours&& ours) {
    Clocks r, o;
    double peakRaw = 0, peakOurs = 0;
    int i = 0;
    for (auto _ : state) {
        const double before = o.wall;
        if (i++ % 2 == 0) {
            timed(r, peakRaw, raw);
            timed(o, peakOurs, ours);
        } else {
            timed(o, peakOurs, ours);
            timed(r, peakRaw, raw);
        }
        state.SetIterationTime(o.wall - before);
    }
    const double n = double(bytes) * double(state.iterations()) / 1e6;
    const std::string key = name + "/" + std::to_string(bytes);
    throughputs()[key] = n / o.wall;
    throughputs()["raw_" + key] = n / r.wall;
    cpuThroughputs()[key] = n / o.cpu;
    cpuThroughputs()["raw_" + key] = n / r.cpu;
    state.SetBytesProcessed(bytes * state.iterations());
    state.counters["MB_per_s"] = n / o.wall;
    state.counters["raw_MB_per_s"] = n / r.wall;
    state.counters["ratio_wall"] = r.wall / o.wall;
    state.counters["ratio_cpu"] = r.cpu / o.cpu;
    state.counters["peak_rss_MB"] = peakOurs;
    state.counters["raw_peak_rss_MB"] = peakRaw;
}

void rawGcmFile(bool seal, const QString& in, const QString& out) { velm::bench::rawGcmFile(seal, in, out, kKey); }

void rawGcmInMemory(qint64 bytes) {
    static QByteArray buffer(kChunk + 16, '\x07');
    auto* b = reinterpret_cast<unsigned char*>(buffer.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char iv[12] = {};
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), iv);
    for (qint64 done = 0; done < bytes; done += kChunk) {
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        int len = 0;
        EVP_EncryptUpdate(ctx, b, &len, b, int(std::min(kChunk, bytes - done)));
        EVP_EncryptFinal_ex(ctx, b + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, b + kChunk);
    }
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(buffer.data());
}

QString rawSealedFile(qint64 bytes) {
    const QString path = folder() + QStringLiteral("/raw-sealed-%1").arg(bytes);
    if (!QFile::exists(path)) rawGcmFile(true, plainFile(bytes), path);
    return path;
}

void BM_Encrypt(benchmark::State& state) {
    const qint64 bytes = state.range(0);
    const QString in = plainFile(bytes);
    const QString out = folder() + "/enc.out";
    measurePair(state, "encrypt", bytes, [&] { rawGcmFile(true, in, out); },
                [&] { mc::encryptFileSegmented(in, kKey, {}, out); });
}

void BM_Decrypt(benchmark::State& state) {
    const qint64 bytes = state.range(0);
    const QString raw = rawSealedFile(bytes);
    const QString ours = sealedFile(bytes);
    const QString out = folder() + "/dec.out";
    measurePair(state, "decrypt", bytes, [&] { rawGcmFile(false, raw, out); },
                [&] { mc::decryptFileSegmented(ours, kKey, {}, out); });
}

// The cipher alone, for scale: what file access costs on this machine.
void BM_RawGcmInMemory(benchmark::State& state) {
    const qint64 bytes = state.range(0);
    Clocks c;
    double peak = 0;
    for (auto _ : state) {
        const double before = c.wall;
        timed(c, peak, [&] { rawGcmInMemory(bytes); });
        state.SetIterationTime(c.wall - before);
    }
    throughputs()["memory/" + std::to_string(bytes)] = double(bytes) * double(state.iterations()) / 1e6 / c.wall;
    state.counters["MB_per_s"] = throughputs()["memory/" + std::to_string(bytes)];
}

constexpr qint64 k10MB = 10 * 1000 * 1000;
constexpr qint64 k1GB = 1000LL * 1000 * 1000;

#define VELM_MEDIA_BENCH(fn) \
    BENCHMARK(fn)->Arg(k10MB)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond); \
    BENCHMARK(fn)->Arg(k1GB)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond)

VELM_MEDIA_BENCH(BM_RawGcmInMemory);
VELM_MEDIA_BENCH(BM_Encrypt);
VELM_MEDIA_BENCH(BM_Decrypt);

}  // namespace

int main(int argc, char** argv) {
    const int rc = velm::bench::runBenchmarks(argc, argv);
    auto& t = throughputs();
    auto& c = cpuThroughputs();
    for (const qint64 bytes : {k10MB, k1GB}) {
        const std::string size = std::to_string(bytes);
        for (const char* name : {"encrypt", "decrypt"}) {
            const std::string key = std::string(name) + "/" + size;
            if (t[key] <= 0) continue;
            std::printf("ratio %-8s %11s bytes: wall %.2f of raw OpenSSL file to file (%.0f vs %.0f MB/s), "
                        "CPU %.2f (%.0f vs %.0f MB/s); the cipher alone in memory: %.0f MB/s\n",
                        name, size.c_str(), t[key] / t["raw_" + key], t[key], t["raw_" + key],
                        c[key] / c["raw_" + key], c[key], c["raw_" + key], t["memory/" + size]);
        }
    }
    return rc;
}
