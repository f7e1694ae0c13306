#pragma once

// What the ingest and catch-up benches share: the quiet services around the inbound
// router, the server row's shape, and the raw baseline (AES-256-GCM decrypt and a sqlite3
// insert of the row the project stores, one transaction).
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/date_time_text.h"
#include "velm_chat/services/inbound/inbound_backend.h"
#include "velm_chat/services/status/delivery_acknowledgment_service.h"

#include "bench/bench_support.h"
#include "bench/raw_sqlite.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace velm::bench {

// The sender, the direct chat and the text of the received rows.
inline const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");
inline const QString kChat = QStringLiteral("c0000000-0000-4000-8000-000000000001");
inline const QString kText = QStringLiteral("a received message of ordinary length, with a few words in it");

// Answers nothing and is never asked for much: the rows are plain texts of a known sender.
class QuietBackend final : public chat::InboundBackend {
public:
    QCoro::Task<std::optional<QJsonObject>> fetchSenderProfile(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QJsonObject>> fetchOwnParticipantRow(QString, QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> fetchDirectPeer(QString, QString) override { co_return std::nullopt; }
    QCoro::Task<QStringList> fetchActiveAdminIds(QString) override { co_return QStringList(); }
    QCoro::Task<QJsonArray> fetchMessageRows(QStringList) override { co_return QJsonArray(); }
    QCoro::Task<std::optional<QString>> thisDeviceId(QString) override { co_return std::nullopt; }
    QCoro::Task<QList<chat::LinkedDevice>> listDevices(QString) override { co_return {}; }
    QCoro::Task<QJsonObject> updateMessageStatusBatch(QList<QJsonObject>) override { co_return QJsonObject(); }
};

// The acknowledgement leaves the device; the bench stops at the hand-over.
class HandedOver final : public chat::DeliveryAcknowledgmentService {
public:
    using DeliveryAcknowledgmentService::DeliveryAcknowledgmentService;
    QCoro::Task<bool> acknowledgeDelivery(QString, QString, QString) override { co_return true; }
};

inline double seconds(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A server row of the backend's "messages" table as realtime and sync deliver it (every
// column), from the peer in the chat, without its id, text and times.
inline QJsonObject serverRowTemplate(const QString& peer, const QString& chat) {
    QJsonObject serverRow;
    for (const char* column :
         {"recipient_id", "encryption_epoch", "type", "delivered_at", "read_at", "media_downloaded_at", "media_url",
          "media_size", "media_duration", "original_filename", "waveform_data", "thumbnail_path", "video_dimensions",
          "reply_to_message_id", "encrypted_reply_preview", "reply_encryption_metadata", "edited_at", "forwarded_from",
          "iv", "encryption_iv", "auth_tag", "authTag"}) {
        serverRow.insert(QLatin1String(column), QJsonValue::Null);
    }
    for (const char* flag : {"is_edited", "is_announcement", "is_forwarded"}) serverRow.insert(QLatin1String(flag), false);
    serverRow.insert("forward_count", 0);
    serverRow.insert("status", "sent");
    serverRow.insert("status_order", 1);
    serverRow.insert("reactions", QJsonObject());
    serverRow.insert("sender_id", peer);
    serverRow.insert("conversation_id", chat);
    serverRow.insert("content", "");
    serverRow.insert("is_encrypted", true);
    serverRow.insert("message_type", "text");
    return serverRow;
}

struct RawText {
    QByteArray id, ciphertext, nonce, nonceBase64;
    // The row's own time, as the project stores it and as the server sent it: rows of one
    // shared time would all meet at one place of every index on time.
    QByteArray createdAt, serverTime;
};

// count texts under a raw key, each with its nonce, ids numbered from firstId, each a
// millisecond after the one before it.
inline std::vector<RawText> rawTexts(const unsigned char* key, const QString& text, int count, qint64 firstId) {
    std::vector<RawText> texts;
    const QByteArray plain = text.toUtf8();
    for (int i = 0; i < count; ++i) {
        const core::DateTime at = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + firstId + i, true);
        RawText t{id('m', firstId + i).toUtf8(), QByteArray(), QByteArray(12, 0), QByteArray(),
                  chat::toDatabaseText(at).toUtf8(), at.toIso8601String().toUtf8()};
        RAND_bytes(reinterpret_cast<unsigned char*>(t.nonce.data()), 12);
        t.ciphertext.resize(plain.size() + 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, reinterpret_cast<unsigned char*>(t.nonce.data()));
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(t.ciphertext.data()), &len,
                          reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size()));
        EVP_EncryptFinal_ex(ctx, nullptr, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, t.ciphertext.data() + plain.size());
        EVP_CIPHER_CTX_free(ctx);
        t.ciphertext = t.ciphertext.toBase64();
        t.nonceBase64 = t.nonce.toBase64();
        texts.push_back(t);
    }
    return texts;
}

// The raw insert of the row the project stored: every non-NULL column of one stored row,
// in the same file layout, with the per-message columns bound from each raw text.
struct SameRowInsert {
    sqlite3_stmt* statement = nullptr;
    // per column: 0 fixed, 1 id, 2 content, 3 ciphertext, 4 iv, 5 sequence, 6 stored time, 7 server time
    std::vector<int> perText;
    std::vector<QByteArray> fixed;
    std::vector<qint64> fixedNumbers;
    std::vector<bool> isNumber;
};

inline SameRowInsert sameRowInsert(sqlite3* stored, sqlite3* target) {
    SameRowInsert insert;
    sqlite3_stmt* read = prepareRaw(stored, "SELECT * FROM messages LIMIT 1");
    if (sqlite3_step(read) != SQLITE_ROW) std::abort();
    QByteArray columns;
    QByteArray marks;
    for (int i = 0; i < sqlite3_column_count(read); ++i) {
        const int type = sqlite3_column_type(read, i);
        if (type == SQLITE_NULL) continue;
        const QByteArray name = sqlite3_column_name(read, i);
        columns += (columns.isEmpty() ? "" : ", ") + name;
        marks += marks.isEmpty() ? "?" : ", ?";
        insert.perText.push_back(name == "id"                  ? 1
                                 : name == "content"           ? 2
                                 : name == "encrypted_content" ? 3
                                 : name == "iv"                ? 4
                                 : name == "sequence_number"   ? 5
                                 : name == "created_at" || name == "updated_at" ? 6
                                 : name == "server_timestamp"  ? 7
                                                               : 0);
        insert.isNumber.push_back(type == SQLITE_INTEGER);
        insert.fixedNumbers.push_back(type == SQLITE_INTEGER ? sqlite3_column_int64(read, i) : 0);
        insert.fixed.push_back(type == SQLITE_INTEGER ? QByteArray()
                                                      : QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(read, i)),
                                                                   sqlite3_column_bytes(read, i)));
    }
    sqlite3_finalize(read);
    insert.statement = prepareRaw(target, "INSERT INTO messages (" + columns + ") VALUES (" + marks + ")");
    return insert;
}

inline void bindSameRow(SameRowInsert& sameInsert, const RawText& t, const QByteArray& text, qint64 seq) {
    for (size_t c = 0; c < sameInsert.perText.size(); ++c) {
        const int i = int(c) + 1;
        switch (sameInsert.perText[c]) {
        case 1: sqlite3_bind_text(sameInsert.statement, i, t.id.constData(), int(t.id.size()), SQLITE_STATIC); break;
        case 2: sqlite3_bind_text(sameInsert.statement, i, text.constData(), int(text.size()), SQLITE_TRANSIENT); break;
        case 3:
            sqlite3_bind_text(sameInsert.statement, i, t.ciphertext.constData(), int(t.ciphertext.size()), SQLITE_STATIC);
            break;
        case 4:
            sqlite3_bind_text(sameInsert.statement, i, t.nonceBase64.constData(), int(t.nonceBase64.size()),
                              SQLITE_STATIC);
            break;
        case 5: sqlite3_bind_int64(sameInsert.statement, i, seq); break;
        case 6:
            sqlite3_bind_text(sameInsert.statement, i, t.createdAt.constData(), int(t.createdAt.size()), SQLITE_STATIC);
            break;
        case 7:
            sqlite3_bind_text(sameInsert.statement, i, t.serverTime.constData(), int(t.serverTime.size()), SQLITE_STATIC);
            break;
        default:
            if (sameInsert.isNumber[c]) {
                sqlite3_bind_int64(sameInsert.statement, i, sameInsert.fixedNumbers[c]);
            } else {
                sqlite3_bind_text(sameInsert.statement, i, sameInsert.fixed[c].constData(),
                                  int(sameInsert.fixed[c].size()), SQLITE_STATIC);
            }
        }
    }
}

inline sqlite3* openEmptyRaw(const QString& folder, const QString& owner) {
    {
        chat::ChatDatabase empty{chat::AccountId(owner)};
        empty.select("SELECT 1");
        empty.close();
    }
    return openRaw(QDir(folder).filePath("velm_chat_" + owner + ".db"));
}

// One raw round: decrypt every text and insert it through `bindRow`, in one transaction.
template <typename BindRow>
double rawRound(sqlite3* db, EVP_CIPHER_CTX* ctx, const std::vector<RawText>& texts, sqlite3_stmt* insert,
                BindRow&& bindRow) {
    sqlite3_stmt* begin = prepareRaw(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* commit = prepareRaw(db, "COMMIT");
    const auto start = std::chrono::steady_clock::now();
    stepDone(begin);
    qint64 seq = 0;
    for (const auto& t : texts) {
        const QByteArray sealed = QByteArray::fromBase64(t.ciphertext);
        QByteArray plain(sealed.size() - 16, Qt::Uninitialized);
        int len = 0;
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(t.nonce.constData()));
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                          reinterpret_cast<const unsigned char*>(sealed.constData()), int(plain.size()));
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(sealed.constData()) + plain.size());
        if (EVP_DecryptFinal_ex(ctx, nullptr, &len) != 1) std::abort();
        const QString text = QString::fromUtf8(plain);
        const QByteArray textUtf8 = text.toUtf8();
        bindRow(t, textUtf8, 1700000000000 + seq++);
        stepDone(insert);
    }
    stepDone(commit);
    const double took = seconds(start);
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    return took;
}

}  // namespace velm::bench
