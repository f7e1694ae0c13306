// The chat database and text encryption beside their raw baselines, in one run: raw sqlite3
// on the same schema, PRAGMAs and values, and raw OpenSSL AES-256-GCM with base64. Prints
// project ÷ raw for each measure at the end, from alternating slices of both.
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_list_query.h"
#include "velm_chat/database/date_time_text.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/encryption_accounts.h"

#include "bench/bench_support.h"
#include "bench/raw_sqlite.h"

#include <QDir>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#endif

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string_view>

using namespace velm;

namespace {

using bench::id;
using bench::openRaw;
using bench::prepareRaw;
using bench::readRaw;
using bench::secondsPerIteration;
using bench::stepDone;
using bench::kOwner;
const QString kChat = QStringLiteral("c0000000-0000-4000-8000-000000000001");
constexpr int kMessages = 100000;
constexpr int kChats = 10000;
// A tenth of the list, to show that one chat's change does not grow with the list.
constexpr int kFewChats = 1000;
// Ten times the list, the same.
constexpr int kMostChats = 100000;
constexpr int kBatch = 1000;
constexpr int kBatches = 20;
constexpr int kSingles = 3000;
constexpr int kRepetitions = 5;

// ---- inputs, made before any timing ----

struct MessageInput {
    QString id;
    QString content;
    qint64 sequence;
    core::DateTime createdAt;
    // The same values as the raw side binds them.
    QByteArray idUtf8, contentUtf8, createdAtUtf8;
};

MessageInput messageInput(const QString& chat, qint64 n) {
    MessageInput in{id('m', n), QStringLiteral("message number %1 with a little text").arg(n), 1700000000000 + n,
                    core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + n, n % 3 == 0), {}, {}, {}};
    Q_UNUSED(chat);
    in.idUtf8 = in.id.toUtf8();
    in.contentUtf8 = in.content.toUtf8();
    in.createdAtUtf8 = chat::toDatabaseText(in.createdAt).toUtf8();
    return in;
}

chat::MessagesCompanion companion(const QString& chat, const MessageInput& in) {
    auto m = chat::MessagesCompanion::insert(in.id, chat, kOwner, "text", "sent", "{}", "[]", "[]");
    m.content = in.content;
    m.sequenceNumber = in.sequence;
    m.createdAt = in.createdAt;
    return m;
}

// ---- raw sqlite3 ----

const char* const kRawInsert =
    "INSERT INTO messages (id, conversation_id, sender_id, type, content, status, reactions, mentions, "
    "link_previews, sequence_number, created_at) VALUES (?, ?, ?, 'text', ?, 'sent', '{}', '[]', '[]', ?, ?)";

void bindRawInsert(sqlite3_stmt* st, const QByteArray& chat, const QByteArray& owner, const MessageInput& in) {
    sqlite3_bind_text(st, 1, in.idUtf8.constData(), int(in.idUtf8.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, chat.constData(), int(chat.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, owner.constData(), int(owner.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 4, in.contentUtf8.constData(), int(in.contentUtf8.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 5, in.sequence);
    sqlite3_bind_text(st, 6, in.createdAtUtf8.constData(), int(in.createdAtUtf8.size()), SQLITE_STATIC);
}

// ---- fixtures ----

// A database made by the project (schema, indexes, PRAGMAs), then reached raw as well.
struct Databases {
    Databases() {
        auto filled = std::make_shared<chat::ChatDatabase>(chat::AccountId(kOwner));
        inputs.reserve(kMessages);
        for (int i = 0; i < kMessages; ++i) inputs.push_back(messageInput(kChat, i));
        filled->transaction([&] {
            for (const auto& in : inputs) filled->insert(companion(kChat, in));
        });
        fillChats(*filled, kChats);
        project = filled;
        raw = openRaw(path(kOwner));
        // Empty files of the same schema for the inserts, one per side.
        for (const QString owner : {ownerId(1), ownerId(2), ownerId(3), ownerId(4)}) {
            chat::ChatDatabase empty{chat::AccountId(owner)};
            empty.select("SELECT 1");
            empty.close();
        }
        writes = std::make_shared<chat::ChatDatabase>(chat::AccountId(ownerId(1)));
        rawWrites = openRaw(path(ownerId(2)));
        rawInsert = prepareRaw(rawWrites, kRawInsert);
        fewChats = std::make_shared<chat::ChatDatabase>(chat::AccountId(ownerId(3)));
        fillChats(*fewChats, kFewChats);
        mostChats = std::make_shared<chat::ChatDatabase>(chat::AccountId(ownerId(4)));
        fillChats(*mostChats, kMostChats);
        rawBegin = prepareRaw(rawWrites, "BEGIN IMMEDIATE");
        rawCommit = prepareRaw(rawWrites, "COMMIT");
        // Enough for the benchmarks and for the alternating slices after them.
        for (qint64 n = 0; n < kBatch * (kBatches * kRepetitions + 20) + kSingles * (kRepetitions + 2); ++n) {
            writeInputs.push_back(messageInput(kChat, kMessages + n));
        }
    }
    static void fillChats(chat::ChatDatabase& db, int count) {
        db.transaction([&] {
            for (int i = 0; i < count; ++i) {
                auto c = chat::ChatsCompanion::insert(id('c', i + 10), "direct", chat::idListJson({id('u', i)}), "{}",
                                                      "[]", "{}");
                c.participantId = id('u', i);
                c.isPinned = i % 500 == 0;
                c.lastMessageText = QStringLiteral("last words of chat %1").arg(i);
                // Mixed stored forms, as real files hold them.
                c.lastMessageAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + i * 60000LL, i % 2 == 0);
                db.insert(c);
            }
        });
    }
    static QString ownerId(int n) { return QStringLiteral("%1%1%1%1%1%1%1%1-0000-4000-8000-000000000000").arg(n + 2); }
    QString path(const QString& owner) const {
        return QDir(dirs.folders()->applicationSupport()).filePath("velm_chat_" + owner + ".db");
    }

    test::TempDir dirs;
    test::FakeClockScope clock;
    std::vector<MessageInput> inputs;
    std::shared_ptr<chat::ChatDatabase> project;
    sqlite3* raw = nullptr;
    std::shared_ptr<chat::ChatDatabase> writes;
    std::shared_ptr<chat::ChatDatabase> fewChats;
    std::shared_ptr<chat::ChatDatabase> mostChats;
    sqlite3* rawWrites = nullptr;
    sqlite3_stmt* rawInsert = nullptr;
    sqlite3_stmt* rawBegin = nullptr;
    sqlite3_stmt* rawCommit = nullptr;
    std::vector<MessageInput> writeInputs;
    size_t nextProjectWrite = 0;
    size_t nextRawWrite = 0;
};

Databases& dbs() {
    static Databases d;
    return d;
}

const QByteArray kChatUtf8 = kChat.toUtf8();
const QByteArray kOwnerUtf8 = kOwner.toUtf8();

// ---- inserts ----

void Raw_InsertBatch(benchmark::State& state) {
    auto& d = dbs();
    for (auto _ : state) {
        stepDone(d.rawBegin);
        for (int i = 0; i < kBatch; ++i) {
            bindRawInsert(d.rawInsert, kChatUtf8, kOwnerUtf8, d.writeInputs[d.nextRawWrite++]);
            stepDone(d.rawInsert);
        }
        stepDone(d.rawCommit);
    }
}

void Project_InsertBatch(benchmark::State& state) {
    auto& d = dbs();
    std::vector<chat::MessagesCompanion> batch;
    for (auto _ : state) {
        state.PauseTiming();
        batch.clear();
        for (int i = 0; i < kBatch; ++i) batch.push_back(companion(kChat, d.writeInputs[d.nextProjectWrite++]));
        state.ResumeTiming();
        d.writes->insertMessagesWithPreviews(batch);
    }
}

void Raw_InsertOne(benchmark::State& state) {
    auto& d = dbs();
    for (auto _ : state) {
        bindRawInsert(d.rawInsert, kChatUtf8, kOwnerUtf8, d.writeInputs[d.nextRawWrite++]);
        stepDone(d.rawInsert);
    }
}

void Project_InsertOne(benchmark::State& state) {
    auto& d = dbs();
    std::vector<chat::MessagesCompanion> rows;
    rows.reserve(kSingles);
    for (int i = 0; i < kSingles; ++i) rows.push_back(companion(kChat, d.writeInputs[d.nextProjectWrite++]));
    size_t next = 0;
    for (auto _ : state) d.writes->insert(rows[next++]);
}

// ---- pages ----

const char* const kRawPage = "SELECT * FROM messages WHERE conversation_id = ? AND is_deleted = 0 ORDER BY "
                             "sequence_number DESC, JULIANDAY(created_at) DESC, rowid DESC LIMIT ? OFFSET ?";

void Raw_PageAt(benchmark::State& state, int offset) {
    auto& d = dbs();
    sqlite3_stmt* st = prepareRaw(d.raw, kRawPage);
    for (auto _ : state) {
        sqlite3_bind_text(st, 1, kChatUtf8.constData(), int(kChatUtf8.size()), SQLITE_STATIC);
        sqlite3_bind_int(st, 2, 50);
        sqlite3_bind_int(st, 3, offset);
        benchmark::DoNotOptimize(readRaw(st));
    }
    sqlite3_finalize(st);
}

void Project_PageAt(benchmark::State& state, int offset) {
    auto& d = dbs();
    for (auto _ : state) benchmark::DoNotOptimize(d.project->getMessagesForChat(kChat, 50, offset));
}

void Project_PageAfterLastSeen(benchmark::State& state, int depth) {
    auto& d = dbs();
    const auto before = d.project->getMessagesForChat(kChat, 1, depth - 1);
    for (auto _ : state) benchmark::DoNotOptimize(d.project->getOlderMessagesForChat(kChat, before.front(), 50));
}

// ---- chat list ----

void Raw_ChatList(benchmark::State& state) {
    auto& d = dbs();
    sqlite3_stmt* st = prepareRaw(d.raw, "SELECT * FROM chats WHERE is_archived = 0 ORDER BY is_pinned DESC, "
                                         "JULIANDAY(COALESCE(last_message_at, created_at)) DESC");
    for (auto _ : state) benchmark::DoNotOptimize(readRaw(st));
    sqlite3_finalize(st);
}

void Project_ChatList(benchmark::State& state) {
    auto& d = dbs();
    for (auto _ : state) {
        auto list = d.project->watchAllChats();
        benchmark::DoNotOptimize(list->value());
    }
}

// ---- text search over every conversation (a full scan) ----

void Project_Search(benchmark::State& state) {
    auto& d = dbs();
    for (auto _ : state) benchmark::DoNotOptimize(test::runTask(d.project->searchMessages(QStringLiteral("number 4242"))));
}

// ---- encryption of a 200-byte text under a cached secret ----

const QString kText = QString(200, QLatin1Char('x'));

// Raw AES-256-GCM as a caller that keeps its context would write it, with base64 of both parts.
class RawEncrypter {
public:
    RawEncrypter() {
        RAND_bytes(key_, sizeof key_);
        EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
        EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key_, nullptr);
    }
    ~RawEncrypter() { EVP_CIPHER_CTX_free(ctx_); }
    void operator()() {
        const QByteArray plain = kText.toUtf8();
        unsigned char iv[12];
        unsigned char out[256 + 16];
        int len = 0;
        RAND_bytes(iv, sizeof iv);
        EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(ctx_, out, &len, reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size()));
        int fin = 0;
        EVP_EncryptFinal_ex(ctx_, out + len, &fin);
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, out + len + fin);
        char body[400];
        char ivText[20];
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(body), out, len + fin + 16);
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ivText), iv, 12);
        benchmark::DoNotOptimize(QString::fromLatin1(body));
        benchmark::DoNotOptimize(QString::fromLatin1(ivText));
    }

private:
    unsigned char key_[32];
    EVP_CIPHER_CTX* ctx_ = EVP_CIPHER_CTX_new();
};

void Raw_Encrypt(benchmark::State& state) {
    RawEncrypter encrypt;
    for (auto _ : state) encrypt();
}

void Project_Encrypt(benchmark::State& state) {
    auto backend = std::make_shared<test::FakeEncryptionBackend>();
    auto a = test::makeAccount(backend, QStringLiteral("user-a"));
    auto b = test::makeAccount(backend, QStringLiteral("user-b"));
    const QString conversation = QStringLiteral("conv-ab");
    test::runTask(a->service->encryptMessage(kText, a->id, b->id, conversation));  // derives and caches the secret
    for (auto _ : state) {
        benchmark::DoNotOptimize(test::runTask(a->service->encryptMessage(kText, a->id, b->id, conversation)));
    }
}

// ---- the ratios ----

// One measure: the project's call and its baseline, each a step that runs one iteration.
struct Measure {
    const char* what;
    std::function<void()> project;
    std::function<void()> baseline;
    int iterationsPerSlice;
    double limit;  // 0: shown, no target
};

// The two sides run in alternating slices, and each keeps its fastest slice: the machine's
// other load then falls on both alike instead of on whichever ran at a bad moment.
void printRatios() {
    auto& d = dbs();
    auto rawBatch = [&d] {
        stepDone(d.rawBegin);
        for (int i = 0; i < kBatch; ++i) {
            bindRawInsert(d.rawInsert, kChatUtf8, kOwnerUtf8, d.writeInputs[d.nextRawWrite++]);
            stepDone(d.rawInsert);
        }
        stepDone(d.rawCommit);
    };
    // The rows as the caller holds them before the call (the raw side's are bound as they are).
    std::vector<std::vector<chat::MessagesCompanion>> batches(15);
    for (auto& batch : batches) {
        for (int i = 0; i < kBatch; ++i) batch.push_back(companion(kChat, d.writeInputs[d.nextProjectWrite++]));
    }
    size_t nextBatch = 0;
    auto projectBatch = [&d, &batches, &nextBatch] { d.writes->insertMessagesWithPreviews(batches[nextBatch++]); };
    std::vector<chat::MessagesCompanion> singles;
    for (int i = 0; i < kSingles; ++i) singles.push_back(companion(kChat, d.writeInputs[d.nextProjectWrite++]));
    size_t nextSingle = 0;
    auto rawOne = [&d] {
        bindRawInsert(d.rawInsert, kChatUtf8, kOwnerUtf8, d.writeInputs[d.nextRawWrite++]);
        stepDone(d.rawInsert);
    };
    auto projectOne = [&d, &singles, &nextSingle] { d.writes->insert(singles[nextSingle++ % singles.size()]); };
    sqlite3_stmt* page = prepareRaw(d.raw, kRawPage);
    auto rawPage = [&](int offset) {
        return [page, offset] {
            sqlite3_bind_text(page, 1, kChatUtf8.constData(), int(kChatUtf8.size()), SQLITE_STATIC);
            sqlite3_bind_int(page, 2, 50);
            sqlite3_bind_int(page, 3, offset);
            benchmark::DoNotOptimize(readRaw(page));
        };
    };
    auto projectPage = [&d](int offset) {
        return [&d, offset] { benchmark::DoNotOptimize(d.project->getMessagesForChat(kChat, 50, offset)); };
    };
    const chat::Message deepLast = d.project->getMessagesForChat(kChat, 1, 49999).front();
    auto projectDeep = [&d, deepLast] { benchmark::DoNotOptimize(d.project->getOlderMessagesForChat(kChat, deepLast, 50)); };
    sqlite3_stmt* list = prepareRaw(d.raw, "SELECT * FROM chats WHERE is_archived = 0 ORDER BY is_pinned DESC, "
                                           "JULIANDAY(COALESCE(last_message_at, created_at)) DESC");
    auto rawList = [list] { benchmark::DoNotOptimize(readRaw(list)); };
    auto projectList = [&d] { benchmark::DoNotOptimize(d.project->watchAllChats()->value()); };
    // A new last message in one chat, the list live: the project's list reads that row
    // again and moves it, while a reader holds the list it had (as the chat list's stream
    // does); the raw side writes the same and reads the whole list again, or that row alone.
    struct HeldList {
        std::shared_ptr<chat::ChatDatabase> db;
        int chats;
        std::shared_ptr<chat::LiveList<chat::Chat>> live;
        core::SharedRowList<chat::Chat> held;
        qint64 next = 0;
    };
    auto holdList = [](std::shared_ptr<chat::ChatDatabase> db, int chats) {
        auto live = chat::watchChatList(*db);
        auto held = live->list();
        return HeldList{std::move(db), chats, std::move(live), std::move(held)};
    };
    HeldList manyHeld = holdList(d.project, kChats);
    HeldList fewHeld = holdList(d.fewChats, kFewChats);
    HeldList mostHeld = holdList(d.mostChats, kMostChats);
    auto changeHeld = [&d](HeldList& l) {
        const qint64 n = l.next++;
        l.db->updateChatLastMessage(id('c', int(10 + n % l.chats)), id('m', int(n)), QStringLiteral("news"), kOwner,
                                    core::DateTime::fromMillisecondsSinceEpoch(1800000000000 + n, true));
        d.clock.clock.flush();
        l.held = l.live->list();
        benchmark::DoNotOptimize(l.live->lastChange());
    };
    auto& liveList = manyHeld.live;
    auto& held = manyHeld.held;
    auto projectChange = [&changeHeld, &manyHeld] { changeHeld(manyHeld); };
    auto fewChange = [&changeHeld, &fewHeld] { changeHeld(fewHeld); };
    auto mostChange = [&changeHeld, &mostHeld] { changeHeld(mostHeld); };
    // The same with no reader holding the list: changed in place, not copied first.
    auto projectChangeInPlace = [&projectChange, &held] {
        held.reset();
        projectChange();
    };
    // The raw write of one chat's row on a file of `chats` chats, then a read of the whole
    // list or of that row alone.
    struct RawChanges {
        sqlite3* db;
        int chats;
        sqlite3_stmt* update;
        sqlite3_stmt* row;
        qint64 next = 0;
    };
    auto rawChangesOn = [](sqlite3* db, int chats) {
        return RawChanges{db, chats,
                          prepareRaw(db, "UPDATE chats SET last_message_id = ?, last_message_text = 'news', "
                                         "last_message_at = ?, last_message_sender_id = ?, updated_at = ? WHERE id = ?"),
                          prepareRaw(db, "SELECT * FROM chats WHERE id = ?")};
    };
    RawChanges rawMany = rawChangesOn(d.raw, kChats);
    sqlite3* rawMostDb = openRaw(d.path(Databases::ownerId(4)));
    RawChanges rawMost = rawChangesOn(rawMostDb, kMostChats);
    auto rawWriteOn = [list](RawChanges& r, bool readList) {
        const qint64 n = r.next++;
        const QByteArray chatId = id('c', int(10 + (n + r.chats / 2) % r.chats)).toUtf8();
        const QByteArray messageId = id('m', int(n)).toUtf8();
        const QByteArray at =
            chat::toDatabaseText(core::DateTime::fromMillisecondsSinceEpoch(1800000000000 + n, true)).toUtf8();
        sqlite3_bind_text(r.update, 1, messageId.constData(), int(messageId.size()), SQLITE_STATIC);
        sqlite3_bind_text(r.update, 2, at.constData(), int(at.size()), SQLITE_STATIC);
        sqlite3_bind_text(r.update, 3, kOwnerUtf8.constData(), int(kOwnerUtf8.size()), SQLITE_STATIC);
        sqlite3_bind_text(r.update, 4, at.constData(), int(at.size()), SQLITE_STATIC);
        sqlite3_bind_text(r.update, 5, chatId.constData(), int(chatId.size()), SQLITE_STATIC);
        // Rolled back: a commit from this second connection would be another connection's
        // write to the project's list, which then reads itself whole.
        sqlite3_exec(r.db, "BEGIN", nullptr, nullptr, nullptr);
        stepDone(r.update);
        if (readList) {
            benchmark::DoNotOptimize(readRaw(list));
        } else {
            sqlite3_bind_text(r.row, 1, chatId.constData(), int(chatId.size()), SQLITE_STATIC);
            benchmark::DoNotOptimize(readRaw(r.row));
        }
        sqlite3_exec(r.db, "ROLLBACK", nullptr, nullptr, nullptr);
    };
    auto rawWrite = [&rawWriteOn, &rawMany](bool readList) { rawWriteOn(rawMany, readList); };
    auto rawMostRowChange = [&rawWriteOn, &rawMost] { rawWriteOn(rawMost, false); };
    auto rawChange = [&rawWrite] { rawWrite(true); };
    auto rawRowChange = [&rawWrite] { rawWrite(false); };
    RawEncrypter rawEncrypt;
    auto backend = std::make_shared<test::FakeEncryptionBackend>();
    auto a = test::makeAccount(backend, QStringLiteral("user-a"));
    auto b = test::makeAccount(backend, QStringLiteral("user-b"));
    test::runTask(a->service->encryptMessage(kText, a->id, b->id, QStringLiteral("conv-ab")));
    auto projectEncrypt = [&] {
        benchmark::DoNotOptimize(test::runTask(a->service->encryptMessage(kText, a->id, b->id, QStringLiteral("conv-ab"))));
    };

    const Measure measures[] = {
        {"insert, 1,000 rows per transaction", projectBatch, rawBatch, 1, 1.5},
        {"insert, one row per transaction", projectOne, rawOne, 200, 1.3},
        {"page of 50 at offset 0 (100,000 messages)", projectPage(0), rawPage(0), 50, 1.3},
        {"page 50,000 deep after the last row seen ÷ page at offset 0", projectDeep, projectPage(0), 50, 2.0},
        {"page at offset 50,000", projectPage(50000), rawPage(50000), 5, 0},
        {"chat list over 10,000 chats", projectList, rawList, 2, 1.5},
        {"one chat's new message, live list ÷ raw write, list read", projectChange, rawChange, 2, 0},
        {"one chat's new message, live list ÷ raw write, row read", projectChange, rawRowChange, 20, 0},
        {"the same, no reader holding the list ÷ raw write, row read", projectChangeInPlace, rawRowChange, 20, 0},
        {"the same, reader holding: 10,000 chats ÷ 1,000 chats", projectChange, fewChange, 20, 0},
        {"the same, reader holding: 100,000 chats ÷ 1,000 chats", mostChange, fewChange, 20, 0},
        {"the same, 100,000 chats ÷ raw write, row read, 100,000 chats", mostChange, rawMostRowChange, 20, 0},
        {"encrypting 200 bytes with a cached secret", projectEncrypt, [&] { rawEncrypt(); }, 2000, 1.5},
    };
    std::printf("\n%-62s %12s %12s %8s %6s\n", "measure (fastest of 15 alternating slices)", "project µs",
                "baseline µs", "ratio", "limit");
    for (const auto& m : measures) {
        double project = 1e9;
        double baseline = 1e9;
        for (int slice = 0; slice < 15; ++slice) {
            baseline = std::min(baseline, secondsPerIteration(m.baseline, m.iterationsPerSlice));
            project = std::min(project, secondsPerIteration(m.project, m.iterationsPerSlice));
        }
        const double ratio = project / baseline;
        std::printf("%-62s %12.2f %12.2f %7.2fx %6s\n", m.what, project * 1e6, baseline * 1e6, ratio,
                    m.limit > 0 ? (ratio <= m.limit ? "ok" : "OVER") : "-");
    }
    // Rows the live list read for one change, against the list's length.
    const qint64 readBefore = chat::chatListRowsRead();
    projectChange();
    std::printf("rows the live chat list read for one chat's change: %lld of %zu\n",
                static_cast<long long>(chat::chatListRowsRead() - readBefore), liveList->value().size());
    sqlite3_finalize(page);
    sqlite3_finalize(list);
    for (RawChanges* r : {&rawMany, &rawMost}) {
        sqlite3_finalize(r->update);
        sqlite3_finalize(r->row);
    }
    sqlite3_close(rawMostDb);
}

void registerAll() {
    auto pair = [](const char* name, auto fn) { return benchmark::RegisterBenchmark(name, fn)->Repetitions(kRepetitions); };
    pair("Raw_InsertBatch", Raw_InsertBatch)->Iterations(kBatches)->Unit(benchmark::kMillisecond);
    pair("Project_InsertBatch", Project_InsertBatch)->Iterations(kBatches)->Unit(benchmark::kMillisecond);
    pair("Raw_InsertOne", Raw_InsertOne)->Iterations(kSingles)->Unit(benchmark::kMicrosecond);
    pair("Project_InsertOne", Project_InsertOne)->Iterations(kSingles)->Unit(benchmark::kMicrosecond);
    for (int offset : {0, 50000}) {
        pair("Raw_PageAt", [offset](benchmark::State& s) { Raw_PageAt(s, offset); })->Arg(offset)->Unit(benchmark::kMicrosecond);
        pair("Project_PageAt", [offset](benchmark::State& s) { Project_PageAt(s, offset); })
            ->Arg(offset)
            ->Unit(benchmark::kMicrosecond);
    }
    pair("Project_PageAfterLastSeen", [](benchmark::State& s) { Project_PageAfterLastSeen(s, 50000); })
        ->Arg(50000)
        ->Unit(benchmark::kMicrosecond);
    pair("Raw_ChatList", Raw_ChatList)->Unit(benchmark::kMillisecond);
    pair("Project_ChatList", Project_ChatList)->Unit(benchmark::kMillisecond);
    pair("Project_Search", Project_Search)->Unit(benchmark::kMillisecond);
    pair("Raw_Encrypt", Raw_Encrypt)->Unit(benchmark::kNanosecond);
    pair("Project_Encrypt", Project_Encrypt)->Unit(benchmark::kNanosecond);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // --no_ratios: the filtered benchmarks alone, as a profiler's run wants them.
    bool ratios = true;
    for (int i = 1; i < argc; ++i) ratios = ratios && std::string_view(argv[i]) != "--no_ratios";
    registerAll();
    dbs();
    // Under callgrind --instr-atstart=no, the count starts with the benchmarks, not the fixture.
    CALLGRIND_START_INSTRUMENTATION;
    benchmark::RunSpecifiedBenchmarks();
    if (ratios) printRatios();
    benchmark::Shutdown();
    return 0;
}
