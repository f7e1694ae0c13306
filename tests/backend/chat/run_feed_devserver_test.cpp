// Not a check: the feed of the program runs (scripts/run-two-accounts). Other accounts send
// real messages through the messaging stack to a conversation of the local backend, so the
// program under test receives them as it would from people. Disabled; run by hand with
// --gtest_also_run_disabled_tests and VELM_FEED_PLAN naming a JSON plan:
//   {"senders": [{"id", "username", "email", "password"}, ...],
//    "steps": [{"senders": [indexes], "peer": user id (a direct conversation with the first
//               sender) or "conversation": an id, "mode": "long" | "runs", "count": N,
//               "run": messages per sender's run, "mention": a user id}, ...]}
// Every sender signs in once before the first step, so each has its keys on the server
// before any group key is handed out.
// "long": the first sender sends "Message 1" … "Message N"; the last quotes the message
// 3,000 before it, and three messages near the end reply to one message, a thread.
// "runs": the senders take turns, "run" messages each, until N are sent; the middle message
// of each run mentions "mention".
// "texts": the senders take turns, one message each, sending "texts" in order; an entry is a
// text or {"text", "replyTo": the place of an earlier entry of the step}.
// "media": the first sender sends N items, each uploaded before the next: mostly pictures
// (each of its own colour and number), every tenth a PDF document, every seventh a text
// with a link, and with VELM_FEED_VIDEO naming a clip, every thirtieth that video.
#include "tests/backend/chat/messaging_device.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/new_id.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"

#include "platform/file_secure_store.h"
#include "velm_chat/config/chat_library_state.h"
#include "velm_chat/services/transfer/transfer_callbacks.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace velm;
using namespace velm::chat;
using test::BackendUser;
using test::MessagingDevice;
using test::runTask;
using test::newId;

namespace {

QJsonObject readPlan() {
    QFile file(qEnvironmentVariable("VELM_FEED_PLAN"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

BackendUser userFrom(const QJsonObject& o) {
    BackendUser user;
    user.id = o["id"].toString();
    user.username = o["username"].toString();
    user.email = o["email"].toString();
    user.password = o["password"].toString();
    return user;
}

// One sender: its keys outlive each turn's device, so a later turn signs in as the same
// device. With VELM_FEED_KEYS naming a folder they are kept there, one file a sender, so a
// later feed is that device again instead of a new device of an account that has keys.
struct Sender {
    explicit Sender(BackendUser who) : user(std::move(who)) {
        const QString folder = qEnvironmentVariable("VELM_FEED_KEYS");
        if (folder.isEmpty()) {
            keys = std::make_unique<platform::InMemorySecureStore>();
        } else {
            QDir().mkpath(folder);
            keys = std::make_unique<platform::FileSecureStore>(QDir(folder).filePath(user.id + QStringLiteral(".json")));
        }
    }
    BackendUser user;
    std::unique_ptr<platform::SecureStore> keys;
    bool resolved = false;
};

// Whether the person has published a key; a message to someone without one cannot be sealed.
bool hasPublishedKey(test::BackendClient& backend, const Sender& asker, const QString& person) {
    const QByteArray login = QJsonDocument(QJsonObject{{"email", asker.user.email}, {"password", asker.user.password}})
                                 .toJson(QJsonDocument::Compact);
    const test::BackendResponse token = backend.send("POST", QStringLiteral("/auth/v1/token?grant_type=password"), login,
                                                     {{"Content-Type", "application/json"}});
    const QString bearer = token.json.toObject().value("access_token").toString();
    const test::BackendResponse rows =
        backend.send("GET", QStringLiteral("/rest/v1/user_public_keys?select=user_id&is_active=eq.true&user_id=eq.") + person,
                     {}, {}, bearer);
    return rows.status == 200 && !rows.json.toArray().isEmpty();
}

// A sender's turn: signed in on this thread with the messaging stack the program builds,
// its realtime channels joined.
struct Turn {
    Turn(test::BackendClient& backend, Sender& sender) : session(backend, sender.user), sender(sender) {
        SyncCoordinator::reset();
        status_update_rpc::resetGate();
        DatabaseService::instance().initializeCurrentUser(sender.user.username, std::nullopt, sender.user.id,
                                                          sender.user.username);
        if (!sender.resolved) runTask(keys()->resolveIdentityState(sender.user.id));
        sender.resolved = true;
        MessagingStackParts parts;
        const QString id = sender.user.id;
        parts.service.currentUserId = [id] { return std::optional<QString>(id); };
        parts.service.chatLibraryInitialized = [] { return true; };
        parts.service.encryption = [this] { return keys(); };
        // Files are sealed with the sender's key too, not the process's default store.
        parts.service.mediaCrypto = [this] {
            return std::make_shared<MediaFileCrypto>(
                std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService()),
                this->sender.keys.get());
        };
        parts.service.hasTransport = [] { return true; };
        parts.encryption = keys();
        service = buildMessagingStack(DatabaseService::instance(), std::move(parts));
        runTask(service->initialize());
        EXPECT_TRUE(test::waitUntil(
            [this] {
                return service->messagesChannel() && service->messagesChannel()->isJoined() &&
                       service->receiptsChannel() && service->receiptsChannel()->isJoined();
            },
            test::kLiveMs));
    }
    ~Turn() {
        service->dispose();
        service.reset();
        SyncCoordinator::reset();
        status_update_rpc::resetGate();
    }
    std::shared_ptr<EncryptionService> keys() {
        return std::make_shared<EncryptionService>(
            std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService()), sender.keys.get());
    }
    test::SignedInThread session;
    Sender& sender;
    std::shared_ptr<MessageService> service;
};

// The "media" step: every item settled (uploaded and sent) before the next.
void sendMediaStep(test::BackendClient& backend, Sender& sender, const QJsonObject& step, const QString& folder) {
    Turn device(backend, sender);
    // The uploads go to this backend's storage.
    VelmChatConfig config;
    config.supabase = SupabaseConfig{backend.url(), QString::fromLatin1(backend.anonKey())};
    ChatLibraryState::setConfig(config);
    background_callbacks::registerCallbacks();
    const QString conversation = runTask(device.service->getOrCreateDirectConversation(step["peer"].toString()));
    const int count = step["count"].toInt(600);
    auto settled = [](const QString& id) {
        return test::waitUntil(
            [&] {
                const auto r = DatabaseService::instance().getMessageById(id);
                return r && r->status == QStringLiteral("sent") &&
                       (r->type == QStringLiteral("text") || r->uploadStatus == QStringLiteral("completed"));
            },
            60000);
    };
    for (int n = 1; n <= count; ++n) {
        const QString id = newId();
        bool sent = false;
        const QString clip = qEnvironmentVariable("VELM_FEED_VIDEO");
        if (n % 30 == 0 && !clip.isEmpty()) {
            const QString path = folder + QStringLiteral("/clip-%1.mp4").arg(n);
            QFile::remove(path);
            QFile::copy(clip, path);
            MessageService::MediaMessageOptions options;
            options.providedMessageId = id;
            options.durationMs = 5000;
            options.fileSizeBytes = QFileInfo(path).size();
            options.videoDimensions = QJsonObject{{"width", 640}, {"height", 360}};
            sent = runTask(device.service->sendVideoMessage(QStringLiteral("Clip %1").arg(n), conversation, path, options));
        } else if (n % 7 == 0) {
            MessageService::SendOptions options;
            options.providedMessageId = id;
            sent = runTask(device.service->sendMessage(
                QStringLiteral("Item %1: the worksheet is at https://velm.app/sheets/%1").arg(n), conversation, options));
        } else if (n % 10 == 0) {
            const QString path = folder + QStringLiteral("/worksheet-%1.pdf").arg(n);
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write("%PDF-1.4\n% worksheet " + QByteArray::number(n) + "\n%%EOF\n");
            f.close();
            MessageService::MediaMessageOptions options;
            options.providedMessageId = id;
            sent = runTask(device.service->sendDocumentMessage(std::nullopt, conversation,
                                                               QStringLiteral("worksheet-%1.pdf").arg(n), path,
                                                               QStringLiteral("application/pdf"), options));
        } else {
            // No text: this program has no font machinery; each picture gets its colour and
            // n % 10 + 1 white bars.
            QImage picture(480, 360, QImage::Format_RGB32);
            picture.fill(QColor::fromHsv((n * 37) % 360, 150, 220));
            const int bars = n % 10 + 1;
            for (int b = 0; b < bars; ++b)
                for (int y = 40; y < 320; ++y)
                    for (int x = 24 + b * 44; x < 24 + b * 44 + 24; ++x) picture.setPixel(x, y, qRgb(255, 255, 255));
            const QString path = folder + QStringLiteral("/picture-%1.jpg").arg(n);
            picture.save(path, "JPEG", 85);
            MessageService::MediaMessageOptions options;
            options.providedMessageId = id;
            sent = runTask(device.service->sendImageMessage(std::nullopt, conversation, path, options));
        }
        ASSERT_TRUE(sent) << "item " << n << " was not sent";
        ASSERT_TRUE(settled(id)) << "item " << n << " did not settle";
        if (n % 50 == 0) std::fprintf(stderr, "feed: %d of %d media items sent\n", n, count);
    }
    std::fprintf(stderr, "feed: %d media items sent to %s\n", count, qPrintable(conversation));
}

// The messages of one step.
void sendStep(test::BackendClient& backend, std::vector<std::unique_ptr<Sender>>& senders, const QJsonObject& step) {
    std::vector<Sender*> order;
    for (const auto& i : step["senders"].toArray()) order.push_back(senders.at(size_t(i.toInt())).get());
    ASSERT_FALSE(order.empty());
    const QString mode = step["mode"].toString("long");
    const QJsonArray texts = step["texts"].toArray();
    const int count = mode == "texts" ? int(texts.size()) : step["count"].toInt(10);
    const int run = mode == "texts" ? 1 : std::max(1, step["run"].toInt(count));
    const QString mention = step["mention"].toString();
    QString conversation = step["conversation"].toString();
    std::vector<QString> ids;
    int sent = 0;
    for (int turn = 0; sent < count; ++turn) {
        Sender& sender = *order[size_t(turn) % order.size()];
        Turn device(backend, sender);
        if (conversation.isEmpty())
            conversation = runTask(device.service->getOrCreateDirectConversation(step["peer"].toString()));
        const int upTo = mode == "runs" || mode == "texts" ? std::min(count, sent + run) : count;
        const int firstOfRun = sent;
        for (; sent < upTo; ++sent) {
            const int number = sent + 1;
            MessageService::SendOptions options;
            options.providedMessageId = newId();
            QString text = QStringLiteral("Message %1").arg(number);
            auto quote = [&](int original) {
                options.replyToMessageId = ids[size_t(original - 1)];
                options.replyPreviewContent = QStringLiteral("Message %1").arg(original);
                options.replyMessageType = QStringLiteral("text");
            };
            if (mode == "texts") {
                const QJsonValue entry = texts[sent];
                text = entry.isObject() ? entry["text"].toString() : entry.toString();
                if (entry.isObject() && entry["replyTo"].isDouble()) {
                    const int original = entry["replyTo"].toInt();
                    options.replyToMessageId = ids.at(size_t(original));
                    const QJsonValue quoted = texts[original];
                    options.replyPreviewContent = quoted.isObject() ? quoted["text"].toString() : quoted.toString();
                    options.replyMessageType = QStringLiteral("text");
                }
            } else if (mode == "runs") {
                text = QStringLiteral("%1, message %2").arg(sender.user.username).arg(number);
                if (!mention.isEmpty() && sent == firstOfRun + run / 2)
                    text = QStringLiteral("@[%1] look at this, message %2").arg(mention).arg(number);
            } else if (number == count && count > 3000) {
                quote(count - 3000);
                text = QStringLiteral("Message %1, quoting message %2").arg(number).arg(count - 3000);
            } else if (count > 20 && number >= count - 8 && number <= count - 6) {
                quote(count - 10);
                text = QStringLiteral("Message %1, a reply in the thread of message %2").arg(number).arg(count - 10);
            }
            ids.push_back(*options.providedMessageId);
            ASSERT_TRUE(runTask(device.service->sendMessage(text, conversation, options)))
                << "message " << number << " was not sent";
            if (number % 500 == 0) std::fprintf(stderr, "feed: %d of %d sent\n", number, count);
        }
    }
    std::fprintf(stderr, "feed: %d sent to %s\n", sent, qPrintable(conversation));
}

TEST(DISABLED_RunFeed, SendsThePlansMessagesThroughTheMessagingStack) {
    const QJsonObject plan = readPlan();
    ASSERT_FALSE(plan.isEmpty()) << "VELM_FEED_PLAN names no readable plan";
    test::TempDir dirs;
    test::LogCapture logs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    std::vector<std::unique_ptr<Sender>> senders;
    for (const auto& s : plan["senders"].toArray()) {
        senders.push_back(std::make_unique<Sender>(userFrom(s.toObject())));
        Turn first(backend, *senders.back());
    }
    for (const auto& step : plan["steps"].toArray()) {
        const QJsonObject o = step.toObject();
        const QString peer = o["peer"].toString();
        ASSERT_TRUE(peer.isEmpty() || hasPublishedKey(backend, *senders.at(size_t(o["senders"].toArray().first().toInt())), peer))
            << "the recipient " << qPrintable(peer)
            << " has no published key yet: sign their program in once before the feed";
        if (o["mode"].toString() == QLatin1String("media"))
            sendMediaStep(backend, *senders.at(size_t(o["senders"].toArray().first().toInt())), o, dirs.path());
        else
            sendStep(backend, senders, step.toObject());
        if (::testing::Test::HasFatalFailure()) {
            // What went wrong, as the stack logged it.
            for (const QString& line : logs.ring()) std::fprintf(stderr, "%s\n", qPrintable(line));
            return;
        }
    }
}

}  // namespace
