// Typed inserts and paging in one chat of 100,000 messages.
#include "velm_chat/database/chat_database.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

using namespace velm;

namespace {

const QString kOwner = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kChat = QStringLiteral("c0000000-0000-4000-8000-000000000001");
constexpr int kMessages = 100000;

QString id(char prefix, qint64 n) {
    return QString(QLatin1Char(prefix)) + QStringLiteral("0000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

chat::MessagesCompanion message(qint64 n) {
    auto m = chat::MessagesCompanion::insert(id('m', n), kChat, kOwner, "text", "sent", "{}", "[]", "[]");
    m.content = QStringLiteral("message number %1 with a little text").arg(n);
    m.sequenceNumber = 1700000000000 + n;
    m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + n, true);
    return m;
}

// One database per process, filled once; state.range(0) = 1 adds the conversation index.
struct Fixture {
    Fixture() : db(std::make_shared<chat::ChatDatabase>(chat::AccountId(kOwner))) {
        db->transaction([&] {
            for (int i = 0; i < kMessages; ++i) db->insert(message(i));
        });
    }
    void indexed(bool on) {
        if (on) {
            db->execute("CREATE INDEX IF NOT EXISTS idx_messages_conversation_sequence ON messages(conversation_id, "
                        "sequence_number DESC, created_at DESC, is_deleted)");
        } else {
            db->execute("DROP INDEX IF EXISTS idx_messages_conversation_sequence");
        }
    }
    test::TempDir dirs;
    std::shared_ptr<chat::ChatDatabase> db;
    qint64 next = kMessages;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_InsertMessage(benchmark::State& state) {
    auto& f = fixture();
    f.indexed(state.range(0));
    for (auto _ : state) f.db->insert(message(f.next++));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertMessage)->Arg(0)->Arg(1)->ArgName("indexed");

void BM_PageMessages(benchmark::State& state) {
    auto& f = fixture();
    f.indexed(state.range(0));
    qint64 offset = 0;
    for (auto _ : state) {
        auto rows = f.db->selectRows<chat::Message>(
            "SELECT * FROM messages WHERE conversation_id = ? AND is_deleted = 0 ORDER BY sequence_number DESC, "
            "created_at DESC LIMIT 50 OFFSET ?",
            {kChat, offset});
        benchmark::DoNotOptimize(rows);
        offset = (offset + 50) % 5000;
    }
    state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_PageMessages)->Arg(0)->Arg(1)->ArgName("indexed");

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
