#pragma once

#include "velm_chat/crypto/media_container.h"
#include "velm_chat/crypto/secure_bytes.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QThread;

namespace velm::chat::encryption {

enum class CryptoOp { encryptFile, decryptFile, decryptBytes };

// One media crypto job, copied to the worker thread whole: nothing of it is shared.
struct CryptoJob {
    CryptoOp operation = CryptoOp::encryptFile;
    std::optional<QString> inputPath;
    std::optional<QString> outputPath;
    std::optional<QString> data;  // decryptBytes: standard base64 of the encrypted bytes
    crypto::SecureBytes key;      // the conversation key
    std::optional<QByteArray> nonce;  // the one-shot form's 12 bytes
    QString scratchPath;          // set by run: where a file job writes before its rename
};

// Exactly one per job; every failure arrives here, never as an exception.
struct CryptoReply {
    bool success = false;
    qint64 bytes = 0;
    std::optional<crypto::SecureBytes> data;  // decryptBytes
    QString error;
};

// Runs one job on the calling thread. File jobs write their output through the scratch path
// and rename it into place; on failure the scratch file is removed and the output path is
// untouched. progress may throw to stop the job at a segment boundary.
CryptoReply runCryptoJob(const CryptoJob& job, const crypto::media_container::Progress& progress = {});

// The two long-lived worker threads of a thread context: "velm-crypto-worker" for file jobs
// and "velm-crypto-worker-small" for byte jobs, so that a voice note never waits behind a
// large file. Each takes its jobs first in, first out, one at a time; a worker that cannot be
// started runs the job on the global thread pool instead. Workers end with their context.
class CryptoWorker {
public:
    explicit CryptoWorker(QString name);
    ~CryptoWorker();
    CryptoWorker(const CryptoWorker&) = delete;
    CryptoWorker& operator=(const CryptoWorker&) = delete;

    // Byte jobs to the small worker, the others to the bulk worker; never throws.
    static QCoro::Task<CryptoReply> run(CryptoJob job);
    // This thread context's workers.
    static CryptoWorker& bulk();
    static CryptoWorker& small();

    const QString& name() const { return name_; }
    bool busy() const { return inFlight_ != nullptr; }
    qsizetype queued() const { return qsizetype(queue_.size()); }
    // Tests: the next starts fail, so jobs take the fallback.
    static void failStartsForTests(bool fail);

    struct Queued;
    struct Thread;

private:
    QCoro::Task<CryptoReply> enqueue(CryptoJob job);
    void pump();
    // Dispatches the job in flight, waits for its reply, then takes the next.
    QCoro::Task<> serve(std::shared_ptr<Queued> queued);
    QCoro::Task<> dispatch(std::shared_ptr<Queued> queued);
    // The running worker thread, started when needed; null when it cannot be started.
    Thread* ensureStarted();

    QString name_;
    std::unique_ptr<Thread> thread_;
    std::deque<std::shared_ptr<Queued>> queue_;
    std::shared_ptr<Queued> inFlight_;
};

}  // namespace velm::chat::encryption
