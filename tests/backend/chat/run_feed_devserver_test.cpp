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
#include "tests/backend/chat/messaging_device.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"

#include <QFile>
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

namespace {

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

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
// device.
struct Sender {
    BackendUser user;
    platform::InMemorySecureStore keys;
    bool resolved = false;
};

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
            std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService()), &sender.keys);
    }
    test::SignedInThread session;
    Sender& sender;
    std::shared_ptr<MessageService> service;
};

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
    test::PreferencesScope prefs;
    test::BackendClient backend;
    std::vector<std::unique_ptr<Sender>> senders;
    for (const auto& s : plan["senders"].toArray()) {
        senders.push_back(std::make_unique<Sender>());
        senders.back()->user = userFrom(s.toObject());
        Turn first(backend, *senders.back());
    }
    for (const auto& step : plan["steps"].toArray()) {
        sendStep(backend, senders, step.toObject());
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
