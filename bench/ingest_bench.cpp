// The ingest of 10,000 received texts (decrypt, store, status) beside its raw baseline in
// the same run: raw OpenSSL AES-256-GCM decryption of the same texts plus a raw sqlite3
// insert of each into the same schema, all in one transaction. The raw insert writes the
// row the project stores (every column it sets, read back from its first stored round);
// a second raw line writes only the eleven columns a bare message needs, for scale.
// Prints the rate of each and project ÷ raw as a share of the raw rate.
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/status/delivery_acknowledgment_service.h"
#include "velm_chat/services/inbound/inbound_backend.h"
#include "velm_chat/services/inbound/inbound_message_router.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/status/message_status_store.h"
#include "tests/support/encryption_accounts.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include "bench/bench_support.h"
#include "bench/raw_sqlite.h"

#include <QDir>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <vector>

// Under valgrind --tool=callgrind --instr-atstart=no only the project's rounds are counted.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

using namespace velm;

namespace {

constexpr int kTexts = 10000;
constexpr int kRounds = 3;
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");
const QString kChat = QStringLiteral("c0000000-0000-4000-8000-000000000001");
const QString kText = QStringLiteral("a received message of ordinary length, with a few words in it");

// Answers nothing and is never asked for much: the rows are plain texts of a known sender.
class QuietBackend final : public chat::InboundBackend {
public:
    QCoro::Task<std::optional<QJsonObject>> fetchSenderProfile(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QJsonObject>> fetchOwnParticipantRow(QString, QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> fetchDirectPeer(QString, QString) override { co_return std::nullopt; }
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

double seconds(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

QCoro::Task<> ingestAll(chat::InboundMessageRouter& router, std::vector<QJsonObject> rows) {
    std::vector<QCoro::Task<chat::IncomingResult>> running;
    running.reserve(rows.size());
    for (auto& row : rows) running.push_back(router.ingest(std::move(row), true));
    for (auto& task : running) co_await std::move(task);
}

struct RawText {
    QByteArray id, ciphertext, nonce, nonceBase64;
};

// The raw insert of the row the project stored: every non-NULL column of one stored row,
// in the same file layout, with the per-message columns bound from each raw text.
struct SameRowInsert {
    sqlite3_stmt* statement = nullptr;
    std::vector<int> perText;  // per column: 0 fixed, 1 id, 2 content, 3 ciphertext, 4 iv, 5 sequence
    std::vector<QByteArray> fixed;
    std::vector<qint64> fixedNumbers;
    std::vector<bool> isNumber;
};

SameRowInsert sameRowInsert(sqlite3* stored, sqlite3* target) {
    SameRowInsert insert;
    sqlite3_stmt* read = bench::prepareRaw(stored, "SELECT * FROM messages LIMIT 1");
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
                                                               : 0);
        insert.isNumber.push_back(type == SQLITE_INTEGER);
        insert.fixedNumbers.push_back(type == SQLITE_INTEGER ? sqlite3_column_int64(read, i) : 0);
        insert.fixed.push_back(type == SQLITE_INTEGER ? QByteArray()
                                                      : QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(read, i)),
                                                                   sqlite3_column_bytes(read, i)));
    }
    sqlite3_finalize(read);
    insert.statement = bench::prepareRaw(target, "INSERT INTO messages (" + columns + ") VALUES (" + marks + ")");
    return insert;
}

sqlite3* openEmptyRaw(const QString& folder, const QString& owner) {
    {
        chat::ChatDatabase empty{chat::AccountId(owner)};
        empty.select("SELECT 1");
        empty.close();
    }
    return bench::openRaw(QDir(folder).filePath("velm_chat_" + owner + ".db"));
}

// One raw round: decrypt every text and insert it through `bindRow`, in one transaction.
template <typename BindRow>
double rawRound(sqlite3* db, EVP_CIPHER_CTX* ctx, const std::vector<RawText>& texts, sqlite3_stmt* insert,
                BindRow&& bindRow) {
    sqlite3_stmt* begin = bench::prepareRaw(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* commit = bench::prepareRaw(db, "COMMIT");
    const auto start = std::chrono::steady_clock::now();
    bench::stepDone(begin);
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
        bench::stepDone(insert);
    }
    bench::stepDone(commit);
    const double took = seconds(start);
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    test::TempDir dirs;
    test::PreferencesScope prefs;
    const QString owner = bench::kOwner;
    test::runTask(chat::ChatSession::install(chat::AccountId(owner), chat::SessionOwner::host));
    auto& data = chat::DatabaseService::instance();
    data.initializeCurrentUser(QStringLiteral("me"), std::nullopt, owner, QStringLiteral("me_user"));
    data.upsertUser(QStringLiteral("Peer"), kPeer, true, QStringLiteral("peer_user"));
    auto chatRow = chat::ChatsCompanion::insert(kChat, "direct", "[\"" + kPeer + "\"]", "{}", "[]", "{}");
    chatRow.participantId = kPeer;
    chat::ChatSession::requireDb().insert(chatRow);

    auto keys = std::make_shared<test::FakeEncryptionBackend>();
    auto me = test::makeAccount(keys, owner);
    auto peer = test::makeAccount(keys, kPeer);
    chat::SignedInUserSource signedIn = [owner] { return std::optional<QString>(owner); };
    QuietBackend backend;
    HandedOver acknowledgments(signedIn);
    chat::ChatDatabaseStatusStore store(data);
    chat::MessageStatusManager status(store, acknowledgments, nullptr, signedIn);
    chat::InFlightIds inFlight;
    chat::InboundServices services{data, *me->service, status, acknowledgments, backend, signedIn,
                                   [] { return QUrl("https://backend.test"); }, {}, {}};
    chat::InboundMessageRouter router(services, inFlight, nullptr, nullptr, nullptr);

    // The peer's rows, encrypted before any timing. Each carries every column of the
    // backend's "messages" table, as realtime and sync deliver a row.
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
    serverRow.insert("sender_id", kPeer);
    serverRow.insert("conversation_id", kChat);
    serverRow.insert("content", "");
    serverRow.insert("is_encrypted", true);
    serverRow.insert("message_type", "text");
    std::vector<std::vector<QJsonObject>> rounds(kRounds);
    qint64 n = 0;
    for (auto& rows : rounds) {
        for (int i = 0; i < kTexts; ++i, ++n) {
            const auto sealed = test::runTask(peer->service->encryptMessage(kText, kPeer, owner, kChat));
            const QString created = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + n, true).toIso8601String();
            QJsonObject row = serverRow;
            row.insert("id", bench::id('m', n));
            row.insert("encrypted_content", sealed.encryptedContent);
            row.insert("encryption_metadata", QJsonObject{{"iv", sealed.iv}});
            row.insert("created_at", created);
            row.insert("updated_at", created);
            rows.push_back(row);
        }
    }
    // Raw: the same texts under a raw key, decrypted and inserted into an empty file of the schema.
    unsigned char key[32];
    RAND_bytes(key, sizeof key);
    std::vector<std::vector<RawText>> rawRounds(kRounds);
    for (auto& texts : rawRounds) {
        for (int i = 0; i < kTexts; ++i, ++n) {
            RawText t{bench::id('m', n).toUtf8(), QByteArray(), QByteArray(12, 0), QByteArray()};
            RAND_bytes(reinterpret_cast<unsigned char*>(t.nonce.data()), 12);
            const QByteArray plain = kText.toUtf8();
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
    }
    const QString folder = dirs.folders()->applicationSupport();
    sqlite3* bare = openEmptyRaw(folder, QStringLiteral("33333333-3333-4333-8333-333333333333"));
    sqlite3* same = openEmptyRaw(folder, QStringLiteral("44444444-4444-4444-8444-444444444444"));
    sqlite3_stmt* bareInsert = bench::prepareRaw(
        bare, "INSERT INTO messages (id, conversation_id, sender_id, type, content, status, reactions, mentions, "
              "link_previews, sequence_number, created_at) VALUES (?, ?, ?, 'text', ?, 'delivered', '{}', '[]', '[]', ?, ?)");
    const QByteArray chatUtf8 = kChat.toUtf8();
    const QByteArray peerUtf8 = kPeer.toUtf8();
    const QByteArray created = "2023-11-14T22:13:20.000Z";
    const auto bindBare = [&](const RawText& t, const QByteArray& text, qint64 seq) {
        sqlite3_bind_text(bareInsert, 1, t.id.constData(), int(t.id.size()), SQLITE_STATIC);
        sqlite3_bind_text(bareInsert, 2, chatUtf8.constData(), int(chatUtf8.size()), SQLITE_STATIC);
        sqlite3_bind_text(bareInsert, 3, peerUtf8.constData(), int(peerUtf8.size()), SQLITE_STATIC);
        sqlite3_bind_text(bareInsert, 4, text.constData(), int(text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(bareInsert, 5, seq);
        sqlite3_bind_text(bareInsert, 6, created.constData(), int(created.size()), SQLITE_STATIC);
    };
    SameRowInsert sameInsert;
    const auto bindSame = [&](const RawText& t, const QByteArray& text, qint64 seq) {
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
            default:
                if (sameInsert.isNumber[c]) {
                    sqlite3_bind_int64(sameInsert.statement, i, sameInsert.fixedNumbers[c]);
                } else {
                    sqlite3_bind_text(sameInsert.statement, i, sameInsert.fixed[c].constData(),
                                      int(sameInsert.fixed[c].size()), SQLITE_STATIC);
                }
            }
        }
    };
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);

    double project = 1e9;
    double baseline = 1e9;
    double bareBaseline = 1e9;
    for (int r = 0; r < kRounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        CALLGRIND_START_INSTRUMENTATION;
        test::runTask(ingestAll(router, std::move(rounds[r])));
        CALLGRIND_STOP_INSTRUMENTATION;
        project = std::min(project, seconds(start));

        if (r == 0) {
            sqlite3* stored = bench::openRaw(QDir(folder).filePath("velm_chat_" + owner + ".db"));
            sameInsert = sameRowInsert(stored, same);
            sqlite3_close(stored);
        }
        baseline = std::min(baseline, rawRound(same, ctx, rawRounds[r], sameInsert.statement, bindSame));
        bareBaseline = std::min(bareBaseline, rawRound(bare, ctx, rawRounds[r], bareInsert, bindBare));
    }
    EVP_CIPHER_CTX_free(ctx);
    const qint64 storedCount =
        chat::ChatSession::requireDb().select("SELECT COUNT(*) AS n FROM messages").front().value("n").toInteger();
    std::printf("\n%-70s %12s %12s\n", "ingest of 10,000 received texts (fastest of 3)", "texts/s", "seconds");
    std::printf("%-70s %12.0f %12.3f\n", "project: decrypt, store, status (InboundMessageRouter)", kTexts / project, project);
    std::printf("%-70s %12.0f %12.3f\n", "raw: AES-256-GCM decrypt + sqlite3 insert of the stored row, one txn",
                kTexts / baseline, baseline);
    std::printf("%-70s %12.0f %12.3f\n", "raw, bare row: the same with 11 columns only", kTexts / bareBaseline,
                bareBaseline);
    std::printf("%-70s %11.0f%% %12s\n", "project rate ÷ raw rate (goal ≥ 50 %)", 100.0 * baseline / project,
                baseline / project >= 0.5 ? "ok" : "UNDER");
    std::printf("%-70s %11.0f%%\n", "project rate ÷ bare-row raw rate", 100.0 * bareBaseline / project);
    std::printf("stored rows: %lld of %d; columns in the stored row: %zu\n", static_cast<long long>(storedCount),
                kTexts * kRounds, sameInsert.perText.size());
    sqlite3_finalize(bareInsert);
    sqlite3_finalize(sameInsert.statement);
    sqlite3_close(bare);
    sqlite3_close(same);
    test::runTask(chat::ChatSession::uninstall());
    return 0;
}
