// Reading the fields of one received "messages" row that ingest asks of a plain text,
// through incoming_row::Fields, beside its baseline in the same run: a QJsonObject lookup
// per read, as ingest read them before. Three rows: the bench's bare text (9 keys), a
// text with a few server columns (15), and every column of the table (39), as realtime
// and sync deliver it.
#include "velm_chat/services/inbound/incoming_row.h"

#include "bench/bench_support.h"

#include <QJsonDocument>

#include <vector>

using namespace velm;
using chat::incoming_row::Key;

namespace {

// The reads of a received text, in ingest's order, repeats included.
const std::vector<Key>& textReads() {
    static const std::vector<Key> reads{
        Key::id,          Key::senderId,         Key::senderId,         Key::createdAt,
        Key::content,     Key::isEncrypted,      Key::encryptedContent, Key::encryptionMetadata,
        Key::conversationId, Key::conversationId, Key::encryptionEpoch, Key::type,
        Key::messageType, Key::mediaUrl,         Key::mediaPath,        Key::mediaSize,
        Key::originalFilename, Key::encryptedReplyPreview, Key::replyEncryptionMetadata, Key::mediaSize,
        Key::reactions,   Key::replyToMessageId, Key::forwardCount,     Key::forwardedFrom,
        Key::isForwarded, Key::editedAt,         Key::isEdited,         Key::isAnnouncement,
    };
    return reads;
}

QJsonObject rowOf(int keys) {
    QJsonObject row = QJsonDocument::fromJson(R"({"id":"m0000000-0000-4000-8000-000000000001",
        "sender_id":"22222222-2222-4222-8222-222222222222","conversation_id":"c0000000-0000-4000-8000-000000000001",
        "content":"","is_encrypted":true,"encrypted_content":"q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJCrze8SNFZ4kA==",
        "encryption_metadata":{"iv":"q83vEjRWeJCrze8S"},"message_type":"text","created_at":"2023-11-14T22:13:20.000Z"})")
                          .object();
    if (keys <= row.size()) return row;
    const QJsonObject server = QJsonDocument::fromJson(R"({"type":null,"status":"sent","status_order":1,
        "updated_at":"2023-11-14T22:13:20.000Z","reactions":{},"is_edited":false})")
                                   .object();
    for (auto it = server.begin(); it != server.end(); ++it) row.insert(it.key(), it.value());
    if (keys <= row.size()) return row;
    for (const char* column :
         {"recipient_id", "encryption_epoch", "delivered_at", "read_at", "media_downloaded_at", "media_url",
          "media_size", "media_duration", "original_filename", "waveform_data", "thumbnail_path", "video_dimensions",
          "reply_to_message_id", "encrypted_reply_preview", "reply_encryption_metadata", "edited_at", "forwarded_from",
          "iv", "encryption_iv", "auth_tag", "authTag"}) {
        row.insert(QLatin1String(column), QJsonValue::Null);
    }
    for (const char* flag : {"is_announcement", "is_forwarded"}) row.insert(QLatin1String(flag), false);
    row.insert(QStringLiteral("forward_count"), 0);
    return row;
}

void Lookups(benchmark::State& state) {
    const QJsonObject row = rowOf(int(state.range(0)));
    std::vector<QString> names;
    for (const Key key : textReads()) names.push_back(chat::incoming_row::keyName(key));
    for (auto _ : state) {
        int strings = 0;
        for (const QString& name : names) strings += row.value(name).isString();
        benchmark::DoNotOptimize(strings);
    }
    state.counters["keys"] = double(row.size());
}

void Fields(benchmark::State& state) {
    const QJsonObject row = rowOf(int(state.range(0)));
    for (auto _ : state) {
        const chat::incoming_row::Fields fields(row);
        int strings = 0;
        for (const Key key : textReads()) strings += fields.value(key).isString();
        benchmark::DoNotOptimize(strings);
    }
    state.counters["keys"] = double(row.size());
}

}  // namespace

BENCHMARK(Lookups)->Arg(9)->Arg(15)->Arg(39);
BENCHMARK(Fields)->Arg(9)->Arg(15)->Arg(39);
int main(int argc, char** argv) { return bench::runBenchmarks(argc, argv); }
