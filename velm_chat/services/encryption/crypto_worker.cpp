/*
 * Runs media encryption and decryption off the calling thread and hands back one reply per job.
 * run picks a worker by operation, enqueue appends the job, pump takes the next one when none is
 * in flight, and serve dispatches it and waits for its reply before pumping again. The worker
 * thread receives a copy of the job and posts the reply to the owner's loop, so the queue and the
 * job in flight stay with the owner thread and need no lock.
 */
#include "velm_chat/services/encryption/crypto_worker.h"

#include "core/async.h"
#include "core/completer.h"
#include "core/thread_context.h"
#include "core/thread_poster.h"
#include "core/worker.h"
#include "velm_chat/crypto/aes_gcm.h"
#include "velm_chat/services/encryption/key_text.h"
#include "velm_chat/utils/logger.h"

#include <QFile>
#include <QThread>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>

namespace velm::chat::encryption {

namespace mc = crypto::media_container;

namespace {

std::atomic<bool> startsFail{false};

const QString& requiredPath(const std::optional<QString>& path, const char* what) {
    if (!path || path->isEmpty()) throw std::invalid_argument(std::string("crypto job without an ") + what);
    return *path;
}

// Writes through the scratch path, then renames it over the output; on failure the scratch
// file goes and the output path is left as it was.
template <typename Write>
qint64 throughScratch(const CryptoJob& job, Write&& write) {
    const QString& output = requiredPath(job.outputPath, "output path");
    // The scratch file must lie on the output's file system, since rename cannot move a file
    // across two of them.
    const QString scratch = job.scratchPath.isEmpty() ? mc::cryptoScratchPath(output) : job.scratchPath;
    try {
        const qint64 bytes = write(scratch);
        // rename(2) replaces an existing output in one step.
        if (std::rename(QFile::encodeName(scratch).constData(), QFile::encodeName(output).constData()) != 0) {
            // Thrown inside the try, so a failed rename removes the scratch file as well.
            throw std::runtime_error(("Cannot move the decrypted file into place: " + output).toStdString());
        }
        return bytes;
    } catch (...) {
        QFile::remove(scratch);
        throw;
    }
}

QByteArrayView nonceOf(const CryptoJob& job) { return job.nonce ? QByteArrayView(*job.nonce) : QByteArrayView(); }

}  // namespace

CryptoReply runCryptoJob(const CryptoJob& job, const mc::Progress& progress) {
    CryptoReply reply;
    try {
        switch (job.operation) {
        case CryptoOp::encryptFile: {
            const QString& input = requiredPath(job.inputPath, "input path");
            reply.bytes = throughScratch(job, [&](const QString& scratch) {
                return mc::encryptFileSegmented(input, job.key, progress, scratch);
            });
            break;
        }
        case CryptoOp::decryptFile: {
            const QString& input = requiredPath(job.inputPath, "input path");
            reply.bytes = throughScratch(job, [&](const QString& scratch) {
                // The file's own header decides the format; the job's nonce is used only for the
                // one-shot form.
                if (mc::fileStartsWithStreamHeader(input)) {
                    return mc::decryptFileSegmented(input, job.key, progress, scratch);
                }
                return mc::decryptFileOneShot(input, nonceOf(job), job.key, progress, scratch);
            });
            break;
        }
        case CryptoOp::decryptBytes: {
            QByteArray sealed = decodeBase64(job.data.value_or(QString()), "encrypted media bytes");
            crypto::SecureBytes plain = mc::isStreamHeader(sealed) ? mc::decryptBytesSegmented(sealed, job.key)
                                                                  : crypto::aes_gcm::open(job.key, nonceOf(job), sealed);
            // The size is read before the move, which may leave plain empty.
            reply.bytes = plain.size();
            reply.data = std::move(plain);
            break;
        }
        }
        reply.success = true;
    } catch (const std::exception& e) {
        // Starts from a blank reply, so a failed job carries no byte count or data.
        reply = CryptoReply{};
        reply.error = QString::fromUtf8(e.what());
    } catch (...) {
        reply = CryptoReply{};
        reply.error = QStringLiteral("crypto job failed");
    }
    return reply;
}

// One worker thread: takes one function at a time and runs it; stops at its owner's end,
// cutting a file job short at its next segment.
struct CryptoWorker::Thread {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    bool stop = false;
    std::atomic<bool> stopping{false};
    std::unique_ptr<QThread> thread;

    // Takes functions until stop is set. stop is tested before the work, so functions still queued
    // at that point are dropped. Each one runs with the mutex released, so post never waits for a
    // running job, and it must not throw, as nothing here catches.
    void loop() {
        for (;;) {
            std::function<void()> next;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stop || !work.empty(); });
                if (stop) return;
                next = std::move(work.front());
                work.pop_front();
            }
            next();
        }
    }

    void post(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex);
            work.push_back(std::move(fn));
        }
        wake.notify_one();
    }

    // stopping makes a running file job throw at its next progress call. stop is set under the
    // mutex, so the loop cannot miss it between testing its condition and going to sleep. The wait
    // comes last because the loop uses these members until it returns.
    ~Thread() {
        stopping = true;
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
        if (thread) thread->wait();
    }
};

struct CryptoWorker::Queued {
    CryptoJob job;
    core::Completer<CryptoReply> slot;
};

namespace {
struct Workers {
    CryptoWorker bulk{QStringLiteral("velm-crypto-worker")};
    CryptoWorker small{QStringLiteral("velm-crypto-worker-small")};
};
}  // namespace

CryptoWorker::CryptoWorker(QString name) : name_(std::move(name)) {}

CryptoWorker::~CryptoWorker() = default;

CryptoWorker& CryptoWorker::bulk() { return core::ThreadContext::local<Workers>().bulk; }

CryptoWorker& CryptoWorker::small() { return core::ThreadContext::local<Workers>().small; }

void CryptoWorker::failStartsForTests(bool fail) { startsFail = fail; }

QCoro::Task<CryptoReply> CryptoWorker::run(CryptoJob job) {
    if (job.outputPath && !job.outputPath->isEmpty() && job.scratchPath.isEmpty()) {
        job.scratchPath = mc::cryptoScratchPath(*job.outputPath);
    }
    CryptoWorker& worker = job.operation == CryptoOp::decryptBytes ? small() : bulk();
    auto replying = worker.enqueue(std::move(job));
    CryptoReply reply = co_await std::move(replying);
    co_return reply;
}

QCoro::Task<CryptoReply> CryptoWorker::enqueue(CryptoJob job) {
    auto queued = std::make_shared<Queued>();
    queued->job = std::move(job);
    queue_.push_back(queued);
    pump();
    CryptoReply reply = co_await queued->slot.wait();
    // While a hop is held, only this caller's reply is delayed; serve waits on the slot alone and
    // may already take the next job.
    if (const std::shared_ptr<core::Completer<void>> held = core::WorkerHopHold::heldHop()) co_await held->wait();
    co_return reply;
}

// Keeps at most one job in flight. With A, B and C enqueued in a row, A starts at once and the
// calls for B and C return here; A's serve later pumps B, and B's pumps C.
void CryptoWorker::pump() {
    if (inFlight_ || queue_.empty()) return;
    inFlight_ = queue_.front();
    queue_.pop_front();
    core::start(serve(inFlight_), QStringLiteral("crypto worker ") + name_);
}

QCoro::Task<> CryptoWorker::serve(std::shared_ptr<Queued> queued) {
    try {
        co_await dispatch(queued);
    } catch (...) {
        CryptoReply failed;
        failed.error = core::currentExceptionText();
        // Without this reply, a failed dispatch would leave the caller waiting and the queue stuck
        // behind this job.
        queued->slot.complete(std::move(failed));
    }
    co_await queued->slot.wait();
    // Cleared before pump, which returns at once while a job is in flight.
    inFlight_.reset();
    pump();
}

CryptoWorker::Thread* CryptoWorker::ensureStarted() {
    if (thread_) return thread_.get();
    if (startsFail) return nullptr;
    auto t = std::make_unique<Thread>();
    // The raw pointer stays good when t is moved into thread_, since the Thread object itself does
    // not move.
    Thread* raw = t.get();
    t->thread.reset(QThread::create([raw] { raw->loop(); }));
    t->thread->setObjectName(name_);
    t->thread->start();
    // QThread marks itself running before it creates the thread and clears the mark when that fails.
    if (!t->thread->isRunning()) {
        t->thread.reset();
        // thread_ is still null here, so the next job tries to start the thread again.
        return nullptr;
    }
    thread_ = std::move(t);
    return thread_.get();
}

QCoro::Task<> CryptoWorker::dispatch(std::shared_ptr<Queued> queued) {
    Thread* thread = ensureStarted();
    if (!thread) {
        Logger::warning(QStringLiteral("CRYPTO WORKER(") + name_ +
                        QStringLiteral("): spawn failed, falling back to compute(): the worker thread did not start"));
        CryptoJob job = queued->job;
        // Runs without a progress callback, so this job is not cut short by the worker's end.
        auto running = core::runOnWorker([job = std::move(job)] { return runCryptoJob(job); });
        CryptoReply reply = co_await std::move(running);
        queued->slot.complete(std::move(reply));
        co_return;
    }
    // The worker gets its own copy of the job; the reply comes back to this thread's loop.
    std::weak_ptr<Queued> slot = queued;
    const core::ThreadPoster owner = core::ThreadPoster::current();
    thread->post([job = queued->job, slot, owner, thread] {
        auto stopIfAsked = [thread](qint64, qint64) {
            // The throw unwinds through throughScratch, which removes the partial file. Byte jobs
            // pass no progress on and run to their end.
            if (thread->stopping) throw std::runtime_error("crypto worker stopped");
        };
        CryptoReply reply = runCryptoJob(job, stopIfAsked);
        owner.post([slot, reply = std::move(reply)]() mutable {
            // A job that no longer exists when the reply arrives is skipped.
            if (auto q = slot.lock()) q->slot.complete(std::move(reply));
        });
    });
}

}  // namespace velm::chat::encryption
