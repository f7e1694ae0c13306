// A 50 MB media file sent on loopback: encrypted into the stream container and uploaded by
// the transfer facility (the body streamed from disk, a header provider per attempt,
// bounded progress), beside a raw baseline over the same bytes in the same run: raw
// OpenSSL AES-256-GCM file to file in 1 MiB chunks, then one Qt HTTP POST of that file.
// A sink on its own thread reads each body and answers 200. Prints throughput of each as a
// ratio and the peak resident memory of each pass (reset before it): the file is never
// held whole. VELM_BENCH_MEDIA_DIR names the folder for the files (default: temporary).
#include "bench/bench_files.h"
#include "bench/bench_support.h"
#include "bench/raw_gcm.h"

#include "tests/support/event_wait.h"
#include "velm_chat/crypto/media_container.h"
#include "velm_chat/services/transfer/transfer_facility.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace mc = velm::chat::crypto::media_container;
using velm::chat::crypto::SecureBytes;

namespace {

constexpr qint64 kChunk = 1 << 20;
constexpr qint64 k50MB = 50LL * 1000 * 1000;
const SecureBytes kKey(QByteArray(32, '\x42'));

QString folder() { return velm::bench::mediaBenchFolder(); }
QString plainFile(qint64 bytes) { return velm::bench::randomPlainFile(bytes); }

// An HTTP/1.1 server that reads every request body to its end and answers 200.
class Sink : public QObject {
public:
    Sink() {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                s->setReadBufferSize(256 * 1024);
                auto* head = new QByteArray;
                auto* remaining = new qint64(-1);
                connect(s, &QTcpSocket::readyRead, s, [s, head, remaining] {
                    while (s->bytesAvailable() > 0) {
                        if (*remaining < 0) {
                            head->append(s->read(s->bytesAvailable()));
                            const qsizetype end = head->indexOf("\r\n\r\n");
                            if (end < 0) return;
                            const qsizetype at = head->toLower().indexOf("content-length:");
                            const qsizetype eol = head->indexOf("\r\n", at);
                            *remaining = head->mid(at + 15, eol - at - 15).trimmed().toLongLong() - (head->size() - end - 4);
                            head->clear();
                        } else {
                            *remaining -= s->read(std::min<qint64>(s->bytesAvailable(), 1 << 20)).size();
                        }
                        if (*remaining == 0) {
                            s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
                            *remaining = -1;
                        }
                    }
                });
                connect(s, &QTcpSocket::disconnected, s, [s, head, remaining] {
                    delete head;
                    delete remaining;
                    s->deleteLater();
                });
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }

private:
    QTcpServer server_;
};

struct SinkThread {
    SinkThread() {
        thread.start();
        QMetaObject::invokeMethod(
            &owner,
            [this] {
                sink = new Sink;
                port = sink->port();
            },
            Qt::BlockingQueuedConnection);
    }
    ~SinkThread() {
        QMetaObject::invokeMethod(&owner, [this] { delete sink; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
    QThread thread;
    QObject owner;
    Sink* sink = nullptr;
    quint16 port = 0;
    bool moved = [this] {
        owner.moveToThread(&thread);
        return true;
    }();
};

SinkThread& sink() {
    static SinkThread s;
    return s;
}

QUrl sinkUrl() { return QUrl(QStringLiteral("http://127.0.0.1:%1/storage/v1/object/media_files/x.enc").arg(sink().port)); }

// One POST of the file with Qt's HTTP client, the body read from the file as it goes.
void rawPost(const QString& path) {
    static QNetworkAccessManager nam;
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    QNetworkRequest request(sinkUrl());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, file.size());
    QNetworkReply* reply = nam.post(request, &file);
    velm::test::waitUntil([reply] { return reply->isFinished(); }, 120000);
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) throw std::runtime_error("raw post failed");
    delete reply;
}

QCoro::Task<velm::chat::TaskHeaders> benchHeaders() {
    co_return velm::chat::TaskHeaders{{"Authorization", "Bearer bench"}, {"Content-Type", "application/octet-stream"}};
}

// Ours: the stream container, then one task of the transfer facility.
void oursUpload(const QString& in, const QString& out) {
    mc::encryptFileSegmented(in, kKey, {}, out);
    static velm::chat::TransferFacility facility;
    bool done = false;
    bool ok = false;
    facility.registerCallbacks(
        QStringLiteral("default"),
        [&](velm::chat::TaskStatusUpdate u) {
            if (u.status == velm::chat::TaskStatus::complete || u.status == velm::chat::TaskStatus::failed) {
                done = true;
                ok = u.status == velm::chat::TaskStatus::complete;
            }
        },
        [](velm::chat::TaskProgressUpdate) {});
    velm::chat::UploadTask task;
    task.taskId = QStringLiteral("bench");
    task.url = sinkUrl();
    task.headers = benchHeaders;
    task.baseDirectory = QFileInfo(out).absolutePath();
    task.filename = QFileInfo(out).fileName();
    if (!facility.enqueue(task)) throw std::runtime_error("enqueue refused");
    velm::test::waitUntil([&] { return done; }, 120000);
    if (!ok) throw std::runtime_error("upload failed");
}

double rawSeconds = 0, oursSeconds = 0, rawPeak = 0, oursPeak = 0;

template <typename Pass>
double timed(double& peak, Pass&& pass) {
    velm::bench::resetPeakRss();
    QElapsedTimer t;
    t.start();
    pass();
    const double seconds = double(t.nsecsElapsed()) / 1e9;
    peak = std::max(peak, velm::bench::peakRssMb());
    return seconds;
}

void BM_Upload50MB(benchmark::State& state) {
    const QString in = plainFile(k50MB);
    const QString rawOut = folder() + "/raw.enc";
    const QString ourOut = folder() + "/ours.enc";
    sink();
    int i = 0;
    for (auto _ : state) {
        // Alternating which goes first, so both meet the same page cache.
        double r = 0, o = 0;
        if (i++ % 2 == 0) {
            r = timed(rawPeak, [&] { velm::bench::rawGcmFile(true, in, rawOut, kKey); rawPost(rawOut); });
            o = timed(oursPeak, [&] { oursUpload(in, ourOut); });
        } else {
            o = timed(oursPeak, [&] { oursUpload(in, ourOut); });
            r = timed(rawPeak, [&] { velm::bench::rawGcmFile(true, in, rawOut, kKey); rawPost(rawOut); });
        }
        rawSeconds += r;
        oursSeconds += o;
        state.SetIterationTime(o);
    }
    const double mb = double(k50MB) * double(state.iterations()) / 1e6;
    state.SetBytesProcessed(k50MB * state.iterations());
    state.counters["MB_per_s"] = mb / oursSeconds;
    state.counters["raw_MB_per_s"] = mb / rawSeconds;
    state.counters["ratio"] = rawSeconds / oursSeconds;
    state.counters["peak_rss_MB"] = oursPeak;
    state.counters["raw_peak_rss_MB"] = rawPeak;
}

BENCHMARK(BM_Upload50MB)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const int rc = velm::bench::runBenchmarks(argc, argv);
    if (oursSeconds > 0) {
        std::printf("upload 50 MB (encrypt + loopback POST): ours %.0f MB/s, raw %.0f MB/s, ratio %.2f of raw; "
                    "peak RSS ours %.1f MB, raw %.1f MB\n",
                    6 * 50.0 / oursSeconds, 6 * 50.0 / rawSeconds, rawSeconds / oursSeconds, oursPeak, rawPeak);
    }
    return rc;
}
