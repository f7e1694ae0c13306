/*
 * Encrypts and decrypts media by packing a key, a nonce and either file paths or bytes into a
 * CryptoJob and awaiting a CryptoWorker reply. Direct chats take the key from
 * PairwiseSecrets::derive, while group calls use the key they are given. Each operation takes a
 * SessionStamp before its first wait and checks it after the worker answers, ahead of looking at
 * success, so a changed session outranks a crypto error. Direct decryption may run twice: a first
 * failure drops the pairwise secret, refetches the peer's key and tries again, as far as the
 * refresh limiter allows.
 */
#include "velm_chat/services/encryption/media_file_crypto.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_chat/crypto/secure_random.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/encryption/crypto_worker.h"
#include "velm_chat/services/encryption/key_text.h"
#include "velm_chat/services/encryption/local_identity.h"
#include "velm_chat/services/encryption/pairwise_secrets.h"
#include "velm_chat/services/encryption/peer_keys.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"
#include "platform/secure_store.h"

#include <QFile>

namespace velm::chat {

using crypto::SecureBytes;
using encryption::CryptoJob;
using encryption::CryptoOp;
using encryption::CryptoReply;
using encryption::CryptoWorker;

namespace {

// The session a job started under: its answer counts only while the same chat session of
// the same account is installed in this context.
class SessionStamp {
public:
    // Both the session and the revision number are kept, because the answer is accepted only when
    // neither has changed since the job began.
    SessionStamp() : session_(ChatSession::current()), revision_(ChatSession::revision().value()) {}
    bool stillCurrent() const { return ChatSession::revision().value() == revision_ && ChatSession::stillCurrent(session_); }
    // Throws StateError, after removing what the job wrote, when the session changed.
    void requireCurrent(const QString& written) const {
        // Callers pass the output path only for a job that succeeded. For a failed job or one that
        // answers in memory they pass an empty string, and then no file is removed.
        if (stillCurrent()) return;
        if (!written.isEmpty()) QFile::remove(written);
        throw StateError(QStringLiteral("The account or chat session changed while the media file was processed"));
    }

private:
    std::shared_ptr<ChatSession> session_;
    int revision_;
};

// Key and nonce are moved into the job, so a second try has to derive the key again and build a
// new job.
CryptoJob fileJob(CryptoOp op, SecureBytes key, QString in, QString out, QByteArray nonce) {
    CryptoJob job;
    job.operation = op;
    job.inputPath = std::move(in);
    job.outputPath = std::move(out);
    job.key = std::move(key);
    job.nonce = std::move(nonce);
    return job;
}

// Counts in units of 1048576 bytes with two decimals for the log lines: 1572864 bytes gives
// "1.50".
QString megabytes(qint64 bytes) { return QString::number(double(bytes) / 1048576.0, 'f', 2); }

// The content stays empty because the ciphertext is in the output file. The 12-byte iv becomes 16
// base64 characters, with no padding.
EncryptedData encryptResult(const QByteArray& iv) { return EncryptedData{QString(), QString::fromLatin1(iv.toBase64()), {}}; }

// AES-GCM needs a nonce that does not repeat under one key, and a pairwise or group key serves
// many files, so each encryption draws 12 new random bytes. The QByteArray copies them and
// outlives the local buffer.
QByteArray freshIv() {
    const SecureBytes iv = crypto::secureRandomBytes(12);
    return QByteArray(reinterpret_cast<const char*>(iv.data()), iv.size());
}

}  // namespace

// The three helpers refer to each other, which fixes the order here. The callback given to
// PeerKeys looks up pairwise_ only when it is called, so it can be set before that member exists,
// but it must not be called until the constructor has finished. PairwiseSecrets takes plain
// pointers to the other two, which must already be built. Members are destroyed in reverse order
// of declaration, so pairwise_ goes before the objects it points to.
MediaFileCrypto::MediaFileCrypto(std::shared_ptr<EncryptionBackend> backend, platform::SecureStore* store)
    : backend_(std::move(backend)) {
    platform::SecureStore* secrets = store ? store : &platform::SecureStore::instance();
    identity_ = std::make_unique<encryption::LocalIdentity>(backend_, secrets);
    peerKeys_ = std::make_unique<encryption::PeerKeys>(
        backend_, [this](QString userId) { return pairwise_->clearForUser(std::move(userId)); });
    pairwise_ = std::make_unique<encryption::PairwiseSecrets>(secrets, peerKeys_.get(), identity_.get());
}

// Defined here because the header only forward-declares the helper types, and unique_ptr needs
// them complete to delete them.
MediaFileCrypto::~MediaFileCrypto() = default;

core::OrderedJsonObject MediaFileCrypto::toJsonMediaMetadata(const EncryptedData& data) {
    core::OrderedJsonObject json{{QStringLiteral("iv"), data.iv}};
    if (data.authTag) json.insert(QStringLiteral("authTag"), *data.authTag);
    json.insert(QStringLiteral("algorithm"), QStringLiteral("AES-GCM"));
    return json;
}

// derive hands back a held secret without doing ECDH, so the old one has to be dropped for the
// refetched peer key to have an effect. The caller must derive again afterwards.
QCoro::Task<> MediaFileCrypto::refreshPairwise(QString peerUserId, QString conversationId) {
    co_await pairwise_->invalidate(conversationId);
    co_await peerKeys_->forceRefresh(peerUserId);
}

QCoro::Task<EncryptedData> MediaFileCrypto::encryptFileToFile(QString conversationId, QString myUserId,
                                                                QString inputPath, QString outputPath,
                                                                QString peerUserId) {
    Logger::info(QStringLiteral("🔐 FILE-TO-FILE DM ENCRYPT: in=") + inputPath + QStringLiteral(" out=") + outputPath);
    // Taken before the first wait, so a session change during key confirmation or derivation is
    // noticed too, not only one during the file work.
    const SessionStamp stamp;
    const qint64 started = core::clock().monotonicMs();
    try {
        // Confirmation comes before derive, which judges a stored secret by the peer key cached at
        // that moment. It is skipped for the user's own id and for a peer confirmed recently,
        // which saves a wait for each file of a batch.
        if (peerUserId != myUserId && !encryption::PeerKeys::confirmedRecently(peerUserId)) {
            co_await peerKeys_->confirmActive(peerUserId);
        }
        SecureBytes secret = co_await pairwise_->derive(myUserId, peerUserId, conversationId);
        const QByteArray iv = freshIv();
        CryptoJob job = fileJob(CryptoOp::encryptFile, std::move(secret), inputPath, outputPath, iv);
        const CryptoReply reply = co_await CryptoWorker::run(std::move(job));
        stamp.requireCurrent(reply.success ? outputPath : QString());
        if (!reply.success) throw std::runtime_error(("Isolate encryption failed: " + reply.error).toStdString());
        Logger::info(QStringLiteral("🔐 FILE-TO-FILE DM ENCRYPT: ok in ") +
                     QString::number(core::clock().monotonicMs() - started) + QStringLiteral("ms, ") +
                     megabytes(reply.bytes) + QStringLiteral(" MB"));
        // The same iv that went into the job is returned, since the recipient's metadata has to
        // name the nonce actually used.
        co_return encryptResult(iv);
    } catch (...) {
        Logger::error(QStringLiteral("Failed to encrypt file to file"), core::currentExceptionText());
        throw;
    }
}

// The key is used as given, so there is no peer to confirm and no secret to derive. Choosing the
// right epoch is up to the caller.
QCoro::Task<EncryptedData> MediaFileCrypto::encryptFileToFileWithGroupKey(SecureBytes groupKey, QString inputPath,
                                                                            QString outputPath) {
    Logger::info(QStringLiteral("🔐 FILE-TO-FILE GROUP ENCRYPT: in=") + inputPath + QStringLiteral(" out=") + outputPath);
    const SessionStamp stamp;
    const qint64 started = core::clock().monotonicMs();
    const QByteArray iv = freshIv();
    CryptoJob job = fileJob(CryptoOp::encryptFile, std::move(groupKey), inputPath, outputPath, iv);
    const CryptoReply reply = co_await CryptoWorker::run(std::move(job));
    stamp.requireCurrent(reply.success ? outputPath : QString());
    if (!reply.success) throw std::runtime_error(("Isolate group-key encryption failed: " + reply.error).toStdString());
    Logger::info(QStringLiteral("🔐 FILE-TO-FILE GROUP ENCRYPT: ok in ") +
                 QString::number(core::clock().monotonicMs() - started) + QStringLiteral("ms, ") +
                 megabytes(reply.bytes) + QStringLiteral(" MB"));
    co_return encryptResult(iv);
}

QCoro::Task<> MediaFileCrypto::decryptFileToFile(QString conversationId, QString myUserId, QString inputPath,
                                                   QString iv, QString outputPath, QString peerUserId) {
    Logger::info(QStringLiteral("🔓 FILE-TO-FILE DM DECRYPT: in=") + inputPath + QStringLiteral(" out=") + outputPath);
    const SessionStamp stamp;
    const qint64 started = core::clock().monotonicMs();
    // Decoded outside the try block, so a malformed iv fails at once and does not cost a key
    // refresh that could not help. Both attempts share the decoded nonce.
    const QByteArray nonce = encryption::decodeBase64(iv, "iv");
    std::exception_ptr first;
    try {
        SecureBytes secret = co_await pairwise_->derive(myUserId, peerUserId, conversationId);
        CryptoJob job = fileJob(CryptoOp::decryptFile, std::move(secret), inputPath, outputPath, nonce);
        const CryptoReply reply = co_await CryptoWorker::run(std::move(job));
        stamp.requireCurrent(reply.success ? outputPath : QString());
        if (!reply.success) {
            throw std::runtime_error(reply.error.isEmpty() ? "isolate decrypt failed" : reply.error.toStdString());
        }
        Logger::info(QStringLiteral("🔓 FILE-TO-FILE DM DECRYPT: ok in ") +
                     QString::number(core::clock().monotonicMs() - started) + QStringLiteral("ms, ") +
                     megabytes(reply.bytes) + QStringLiteral(" MB"));
        co_return;
    } catch (const StateError&) {
        throw;
    } catch (...) {
        // A coroutine cannot await inside a catch handler, so the exception is kept and the retry
        // runs after the block. If no refresh is allowed, the caller gets this first error.
        first = std::current_exception();
    }
    // A peer's garbage file must not make every completion drop the secret and fetch the key.
    if (!refreshes_.mayRefresh(peerUserId)) std::rethrow_exception(first);
    Logger::warning(QStringLiteral("Initial file-to-file decryption failed, attempting key refresh..."));
    try {
        co_await refreshPairwise(peerUserId, conversationId);
        // The refresh waits on the store and the peer key, during which the account may change.
        // Checking here stops before a secret is derived for a session that is gone, and there is
        // no finished output to remove yet.
        stamp.requireCurrent(QString());
        SecureBytes secret = co_await pairwise_->derive(myUserId, peerUserId, conversationId);
        CryptoJob job = fileJob(CryptoOp::decryptFile, std::move(secret), inputPath, outputPath, nonce);
        const CryptoReply reply = co_await CryptoWorker::run(std::move(job));
        stamp.requireCurrent(reply.success ? outputPath : QString());
        if (!reply.success) {
            throw std::runtime_error(reply.error.isEmpty() ? "isolate decrypt failed (after key refresh)"
                                                           : reply.error.toStdString());
        }
    } catch (...) {
        Logger::error(QStringLiteral("File-to-file decryption still failed after key refresh"),
                      core::currentExceptionText());
        throw;
    }
}

// One attempt only: the key comes from the caller, so there is nothing here to refresh when
// decryption fails.
QCoro::Task<> MediaFileCrypto::decryptFileToFileWithGroupKey(QString inputPath, SecureBytes groupKey, QString iv,
                                                               QString outputPath) {
    Logger::info(QStringLiteral("🔓 FILE-TO-FILE GROUP DECRYPT: in=") + inputPath + QStringLiteral(" out=") + outputPath);
    const SessionStamp stamp;
    const qint64 started = core::clock().monotonicMs();
    const QByteArray nonce = encryption::decodeBase64(iv, "iv");
    CryptoJob job = fileJob(CryptoOp::decryptFile, std::move(groupKey), inputPath, outputPath, nonce);
    const CryptoReply reply = co_await CryptoWorker::run(std::move(job));
    stamp.requireCurrent(reply.success ? outputPath : QString());
    if (!reply.success) {
        throw std::runtime_error(("Isolate group-key file-to-file decryption failed: " + reply.error).toStdString());
    }
    Logger::info(QStringLiteral("🔓 FILE-TO-FILE GROUP DECRYPT: ok in ") +
                 QString::number(core::clock().monotonicMs() - started) + QStringLiteral("ms, ") +
                 megabytes(reply.bytes) + QStringLiteral(" MB"));
}

namespace {
// The content is passed on as its base64 text, while the nonce is decoded here and throws when it
// is not base64. The data is copied rather than moved, so decryptFileData can build a second job
// from the same message.
CryptoJob bytesJob(const EncryptedData& data, SecureBytes key) {
    CryptoJob job;
    job.operation = CryptoOp::decryptBytes;
    job.data = data.encryptedContent;
    job.key = std::move(key);
    job.nonce = encryption::decodeBase64(data.iv, "iv");
    return job;
}
}  // namespace

// Follows the same two-step course as decryptFileToFile, but the plaintext comes back in memory,
// so the session checks have no file to remove.
QCoro::Task<SecureBytes> MediaFileCrypto::decryptFileData(EncryptedData data, QString myUserId, QString peerUserId,
                                                            QString conversationId) {
    const SessionStamp stamp;
    std::exception_ptr first;
    try {
        SecureBytes secret = co_await pairwise_->derive(myUserId, peerUserId, conversationId);
        CryptoJob job = bytesJob(data, std::move(secret));
        CryptoReply reply = co_await CryptoWorker::run(std::move(job));
        stamp.requireCurrent(QString());
        if (!reply.success) {
            throw std::runtime_error(reply.error.isEmpty() ? "isolate decrypt failed" : reply.error.toStdString());
        }
        // reply.data is read only after success has been checked, and the bytes are moved out to
        // avoid another copy of the plaintext.
        co_return std::move(*reply.data);
    } catch (const StateError&) {
        throw;
    } catch (...) {
        first = std::current_exception();
    }
    if (!refreshes_.mayRefresh(peerUserId)) std::rethrow_exception(first);
    Logger::warning(QStringLiteral("Initial file decryption failed, attempting key refresh..."));
    try {
        co_await refreshPairwise(peerUserId, conversationId);
        SecureBytes secret = co_await pairwise_->derive(myUserId, peerUserId, conversationId);
        CryptoJob job = bytesJob(data, std::move(secret));
        CryptoReply reply = co_await CryptoWorker::run(std::move(job));
        stamp.requireCurrent(QString());
        if (!reply.success) {
            throw std::runtime_error(reply.error.isEmpty() ? "isolate decrypt failed (after key refresh)"
                                                           : reply.error.toStdString());
        }
        co_return std::move(*reply.data);
    } catch (...) {
        Logger::error(QStringLiteral("File decryption still failed after key refresh"), core::currentExceptionText());
        throw;
    }
}

// Makes a single attempt with the caller's key, and a session change discards the plaintext by
// throwing before it is returned.
QCoro::Task<SecureBytes> MediaFileCrypto::decryptFileDataWithGroupKey(EncryptedData data, SecureBytes groupKey) {
    const SessionStamp stamp;
    CryptoJob job = bytesJob(data, std::move(groupKey));
    CryptoReply reply = co_await CryptoWorker::run(std::move(job));
    stamp.requireCurrent(QString());
    if (!reply.success) throw std::runtime_error(("Isolate group-key decryption failed: " + reply.error).toStdString());
    co_return std::move(*reply.data);
}

}  // namespace velm::chat
