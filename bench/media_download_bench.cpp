// A received media file of 64 MiB over loopback: the program's download (the transfer
// facility streaming the encrypted object to its temporary file) and decryption (the group
// form of the media file operations, on the crypto worker) beside a raw HTTP GET over a
// plain socket and raw OpenSSL AES-256-GCM over a file of the same size. The server is a
// separate process (python3's http.server), so the figures are the client's alone. Prints
// throughput as a ratio of the raw pass and each pass's peak resident memory (the kernel's
// high-water mark, reset before each pass).
#include "bench/bench_support.h"
#include "bench/raw_gcm.h"

#include "platform/secure_store.h"
#include "tests/support/task_runner.h"
#include "velm_chat/crypto/media_container.h"
#include "velm_chat/services/encryption/media_file_crypto.h"
#include "velm_chat/services/transfer/media_download_source.h"
#include "velm_chat/services/transfer/transfer_facility.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <string>

using namespace velm;
namespace mc = velm::chat::crypto::media_container;
using chat::crypto::SecureBytes;

namespace {

constexpr qint64 kBytes = 64LL * 1024 * 1024;
constexpr qint64 kChunk = 1 << 20;
const SecureBytes kKey(QByteArray(32, '\x42'));

QTemporaryDir& folder() {
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/velm-download-bench-XXXXXX"));
    return dir;
}
QString at(const QString& name) { return folder().path() + QLatin1Char('/') + name; }

void writePlain(const QString& path) {
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    QByteArray chunk(kChunk, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char*>(chunk.data()), int(chunk.size()));
    for (qint64 done = 0; done < kBytes; done += kChunk) f.write(chunk.constData(), std::min(kChunk, kBytes - done));
}

using velm::bench::peakRssMb;
using velm::bench::resetPeakRss;

// The file server in its own process, on a free loopback port.
struct FileServer {
    FileServer() {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        process.start(QStringLiteral("python3"), {QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(port),
                                                  QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                                                  QStringLiteral("--directory"), folder().path()});
        process.waitForStarted();
        for (int i = 0; i < 100; ++i) {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port);
            if (s.waitForConnected(100)) return;
            QThread::msleep(50);
        }
    }
    ~FileServer() {
        process.terminate();
        process.waitForFinished(3000);
    }
    QString url(const QString& name) const { return QStringLiteral("http://127.0.0.1:%1/%2").arg(port).arg(name); }
    quint16 port = 0;
    QProcess process;
};

FileServer& server() {
    static FileServer s;
    return s;
}

// HTTP/1.0 GET over a plain socket, the body written to a file as it comes.
void rawGet(quint16 port, const QString& name, const QString& out) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.waitForConnected(5000);
    socket.write("GET /" + name.toLatin1() + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QFile file(out);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
    QByteArray head;
    bool inBody = false;
    while (socket.state() == QAbstractSocket::ConnectedState || socket.bytesAvailable() > 0) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(5000)) break;
        QByteArray chunk = socket.read(kChunk);
        if (!inBody) {
            head += chunk;
            const qsizetype end = head.indexOf("\r\n\r\n");
            if (end < 0) continue;
            inBody = true;
            chunk = head.mid(end + 4);
        }
        file.write(chunk);
    }
}

struct Pass {
    double seconds = 0;
    double peakMb = 0;
};

template <typename F>
Pass timed(F&& f) {
    resetPeakRss();
    QElapsedTimer t;
    t.start();
    f();
    return Pass{double(t.nsecsElapsed()) / 1e9, peakRssMb()};
}

Pass ours(const QString& name) {
    return timed([&] {
        chat::TransferFacility facility;
        chat::DownloadTask task;
        task.taskId = QStringLiteral("bench");
        task.url = server().url(name);
        task.baseDirectory = folder().path();
        task.directory = QStringLiteral("dl");
        task.filename = QStringLiteral("ours.enc");
        task.maxBytes = chat::media_download_source::largestEncryptedBodyBytes();
        const chat::TaskStatusUpdate done = test::runTask(facility.download(task, [](double) {}));
        if (done.status != chat::TaskStatus::complete) throw std::runtime_error("download failed");
        platform::InMemorySecureStore store;
        chat::MediaFileCrypto crypto(nullptr, &store);
        test::runTask(crypto.decryptFileToFileWithGroupKey(task.filePath(), kKey,
                                                           QStringLiteral("AAAAAAAAAAAAAAAA"), at("ours.out")));
    });
}

Pass raw(const QString& name) {
    return timed([&] {
        rawGet(server().port, name, at("raw.enc"));
        bench::rawGcmFile(false, at("raw.enc"), at("raw.out"), kKey);
    });
}

void BM_DownloadAndDecrypt(benchmark::State& state) {
    writePlain(at("plain"));
    mc::encryptFileSegmented(at("plain"), kKey, {}, at("sealed.enc"));
    bench::rawGcmFile(true, at("plain"), at("raw-sealed.enc"), kKey);
    Pass o, r, oPeak, rPeak;
    int i = 0;
    for (auto _ : state) {
        // Alternate which goes first, so both meet the same page cache.
        const Pass a = (i % 2 == 0) ? raw("raw-sealed.enc") : ours("sealed.enc");
        const Pass b = (i % 2 == 0) ? ours("sealed.enc") : raw("raw-sealed.enc");
        const Pass& thisOurs = (i % 2 == 0) ? b : a;
        const Pass& thisRaw = (i % 2 == 0) ? a : b;
        o.seconds += thisOurs.seconds;
        r.seconds += thisRaw.seconds;
        oPeak.peakMb = std::max(oPeak.peakMb, thisOurs.peakMb);
        rPeak.peakMb = std::max(rPeak.peakMb, thisRaw.peakMb);
        state.SetIterationTime(thisOurs.seconds);
        ++i;
    }
    const double mb = double(kBytes) * double(state.iterations()) / 1e6;
    state.counters["MB_per_s"] = mb / o.seconds;
    state.counters["raw_MB_per_s"] = mb / r.seconds;
    state.counters["ratio"] = r.seconds / o.seconds;
    state.counters["peak_rss_MB"] = oPeak.peakMb;
    state.counters["raw_peak_rss_MB"] = rPeak.peakMb;
    std::printf("ratio download+decrypt 64 MiB: %.2f of raw (%.0f vs %.0f MB/s); peak RSS %.1f MB vs raw %.1f MB\n",
                r.seconds / o.seconds, mb / o.seconds, mb / r.seconds, oPeak.peakMb, rPeak.peakMb);
}

BENCHMARK(BM_DownloadAndDecrypt)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return velm::bench::runBenchmarks(argc, argv); }
