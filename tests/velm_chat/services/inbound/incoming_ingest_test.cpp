#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/chats/clear_chat_tombstone.h"
#include "tests/velm_chat/services/inbound/inbound_fixture.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <functional>

namespace velm::test {
namespace {

using chat::IncomingResult;

// Counts the local status changes asked of it and applies them as the real one does.
class CountingStatusManager final : public chat::MessageStatusManager {
public:
    using MessageStatusManager::MessageStatusManager;
    QCoro::Task<bool> updateMessageStatus(QString messageId, QString status, chat::StatusUpdateSource source,
                                          bool forceUpdate, std::optional<core::DateTime> timestamp) override {
        asked << status + ":" + messageId;
        auto applying = MessageStatusManager::updateMessageStatus(messageId, status, source, forceUpdate, timestamp);
        const bool applied = co_await std::move(applying);
        co_return applied;
    }
    QStringList asked;
};

// Hands every row in at once, as a burst of realtime rows arrives within one turn.
QCoro::Task<std::vector<IncomingResult>> ingestAtOnce(chat::InboundMessageRouter& router, std::vector<QJsonObject> rows) {
    std::vector<QCoro::Task<IncomingResult>> running;
    for (auto& row : rows) running.push_back(router.ingest(std::move(row), false));
    std::vector<IncomingResult> results;
    for (auto& task : running) {
        const IncomingResult result = co_await std::move(task);
        results.push_back(result);
    }
    co_return results;
}

class IncomingIngestTest : public InboundTest {
protected:
    void linkSecondDevice() {
        backend.deviceId = "dev-a";
        const auto linked = core::DateTime::utc(2026, 1, 1);
        backend.devices = {chat::LinkedDevice{"dev-a", {}, "windows", {}, linked, linked, "bootstrap", {}, true},
                           chat::LinkedDevice{"dev-b", {}, "windows", {}, linked, linked, "link", {}, false}};
    }
};

// Every exit of ingest, first match wins: what it answers, whether the row is stored
// afterwards (and as what), and the log word that names the decision.
TEST_F(IncomingIngestTest, TheExitTable) {
    db().insert(ChatDbFixture::direct(kChat2, testId('p', 2)));  // one direct chat per peer: another person's
    auto ownSent = ChatDbFixture::message(2, kChat1, kOwnerA);
    ownSent.content = QStringLiteral("sent here");
    db().insert(ownSent);
    db().recordDeletedMessageTombstone(testId('m', 4), kChat1);
    backend.participants[kGroup] = QJsonObject{{"joined_at", "2026-01-01T00:00:00Z"}, {"invite_status", "pending"}};
    prefs.sync.setValue("cleared_at_" + kChat2, QJsonValue("2026-03-02T00:00:00.000Z"));
    linkSecondDevice();

    struct Case {
        const char* name;
        QJsonObject row;
        IncomingResult result;
        std::optional<QString> storedContent;  // none: not stored
        std::optional<QString> storedStatus;
        QString log;
        bool notified = false;
    };
    QJsonObject orphan = plainRow(1);
    orphan["sender_id"] = QJsonValue::Null;
    QJsonObject ownStored = plainRow(2, "from the server", kOwnerA);
    QJsonObject reflected = plainRow(3, "from my laptop", kOwnerA);
    reflected["status"] = "delivered";
    QJsonObject tombstoned = plainRow(4);
    QJsonObject noConversation = plainRow(5);
    noConversation["conversation_id"] = QJsonValue::Null;
    QJsonObject blanked = plainRow(6, "   ");
    QJsonObject pendingInvite = plainRow(7, "group hello", kOwnerB, kGroup);
    pendingInvite["encryption_epoch"] = 1;
    QJsonObject cleared = plainRow(8, "old", kOwnerB, kChat2);
    QJsonObject fresh = plainRow(9, "hello A");
    const Case cases[] = {
        {"orphan", orphan, IncomingResult::skipped, {}, {}, "⏭️ ORPHAN"},
        {"own stored", ownStored, IncomingResult::skipped, "sent here", "sent", ""},
        {"reflected", reflected, IncomingResult::ingested, "from my laptop", "delivered", "🪞 REFLECT"},
        {"tombstoned", tombstoned, IncomingResult::skipped, {}, {}, "🪦 DELETE-TOMBSTONE"},
        {"no conversation", noConversation, IncomingResult::skipped, {}, {}, "⏭️ MALFORMED"},
        {"blanked", blanked, IncomingResult::skipped, {}, {}, "⏭️ BLANKED-ROW"},
        {"pending invite", pendingInvite, IncomingResult::skipped, {}, {}, "⏭️ OUT_PERIOD"},
        {"cleared chat", cleared, IncomingResult::skipped, {}, {}, "🪦 TOMBSTONE"},
        {"stored", fresh, IncomingResult::ingested, "hello A", "delivered", "✅ Message saved to DB", true},
    };
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        logs.reset();
        notifications.clear();
        EXPECT_EQ(ingest(c.row), c.result);
        const auto row = stored(i + 1);
        EXPECT_EQ(row.has_value(), c.storedContent.has_value());
        if (row && c.storedContent) {
            EXPECT_EQ(row->content, c.storedContent);
            EXPECT_EQ(row->status, c.storedStatus);
        }
        if (!c.log.isEmpty()) {
            EXPECT_TRUE(logs.contains(c.log)) << logs.texts().join("\n").toStdString();
        }
        EXPECT_EQ(notifications.size(), c.notified ? 1u : 0u);
        EXPECT_FALSE(router->isProcessing(testId('m', i + 1)));
    }
    // The stored message counts as unread and was acknowledged as delivered.
    EXPECT_EQ(db().getChatById(kChat1)->unreadCount, 1);
    run(core::sleep(200));
    EXPECT_TRUE(acknowledgments.asked.contains("delivered:" + testId('m', 9)));
    EXPECT_FALSE(acknowledgments.asked.contains("delivered:" + testId('m', 3)));
}

// A row flagged as an announcement is one only when an admin of the group sent it; a
// member's forged flag, or a flag in a direct chat, stores a plain message, which a muted
// chat does not notify. A sender the stored admins leave out (a group this device learnt
// of through the row itself lists none yet) is looked up on the server, also for a row
// that arrived sealed and unreadable, whose flag is not part of what is sealed.
TEST_F(IncomingIngestTest, TheAnnouncementFlagCountsOnlyFromAGroupAdmin) {
    const QString member = QStringLiteral("33333333-3333-4333-8333-333333333333");
    const QString newGroup = QStringLiteral("c0000000-0000-4000-8000-000000000010");
    backend.profiles[member] = QJsonObject{{"id", member}, {"username", "carol"}, {"display_name", "Carol"}};
    auto group = chat::groupChatRow(kGroup, "Class", std::nullopt, {kOwnerA, kOwnerB, member});
    group.adminIds = QStringLiteral("[\"") + kOwnerB + QStringLiteral("\"]");
    db().insert(group);
    db().insert(chat::groupChatRow(newGroup, "Trip", std::nullopt, {kOwnerA, kOwnerB, member}));
    db().execute("UPDATE chats SET is_muted = 1");
    backend.admins[kGroup] = {kOwnerB};
    backend.admins[newGroup] = {kOwnerB};
    struct Case {
        const char* name;
        QString sender;
        QString conversation;
        bool sealed;
        bool serverUnreachable;
        bool announcement;
        int serverAsked;
    };
    const Case cases[] = {
        {"the admin's announcement", kOwnerB, kGroup, false, false, true, 0},
        {"a member's forged flag", member, kGroup, false, false, false, 1},
        {"a flag in a direct chat", kOwnerB, kChat1, false, false, false, 0},
        {"the admin of a group not listed yet, unreadable", kOwnerB, newGroup, true, false, true, 1},
        {"the admin, now listed", kOwnerB, newGroup, false, false, true, 0},
        {"a member while the server is unreachable", member, newGroup, false, true, false, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notifications.clear();
        backend.adminFetches = 0;
        backend.failAdmins = c.serverUnreachable;
        QJsonObject row = plainRow(++n, "attention", c.sender, c.conversation);
        row["is_announcement"] = true;
        if (c.sealed) {
            row["content"] = "";
            row["is_encrypted"] = true;
            row["encryption_epoch"] = 1;
            row["encrypted_content"] = "c2VhbGVkIGZvciBzb21lb25lIGVsc2U=";
            row["encryption_metadata"] = QJsonObject{{"iv", "AAAAAAAAAAAAAAAA"}, {"authTag", "AAAAAAAAAAAAAAAAAAAAAA=="}};
        }
        ASSERT_EQ(ingest(row), IncomingResult::ingested);
        ASSERT_TRUE(stored(n));
        EXPECT_EQ(stored(n)->isAnnouncement, c.announcement);
        if (c.sealed) {
            EXPECT_EQ(stored(n)->content, QStringLiteral("🔐 Message encrypted - refresh keys needed"));
        }
        EXPECT_EQ(notifications.size(), c.announcement ? 1u : 0u);
        EXPECT_EQ(backend.adminFetches, c.serverAsked);
    }
    EXPECT_EQ(db().getChatById(newGroup)->adminIds, QStringLiteral("[\"") + kOwnerB + QStringLiteral("\"]"));
}

// A new message starts without reactions: a map in its row, the reader's own chip among
// them, is no reactor's doing.
TEST_F(IncomingIngestTest, ANewMessageTakesNoReactionsFromItsRow) {
    QJsonObject row = plainRow(1, "hello");
    row["reactions"] = QJsonObject{{"👍", QJsonArray{kOwnerA}}, {"😡", QJsonArray{kOwnerB}}};
    ASSERT_EQ(ingest(row), IncomingResult::ingested);
    EXPECT_EQ(stored(1)->reactions, QStringLiteral("{}"));
}

// A burst goes through the batch write path: every row is stored "delivered" in the one
// transaction, the chat counts them all as unread, each is acknowledged to its sender, and
// no row needs a local status step of its own. A row stored before the batch still gets it.
TEST_F(IncomingIngestTest, ABurstIsStoredDeliveredInOneBatchWithoutAStatusStepPerRow) {
    CountingStatusManager counting{statusStore, acknowledgments, nullptr, signedIn};
    chat::InboundServices counted = services();
    chat::InboundServices withCounting{counted.data, counted.encryption, counting, counted.acknowledgments,
                                       counted.backend, counted.signedInUser, counted.backendUrl, counted.isSyncing,
                                       counted.hooks};
    chat::InboundMessageRouter burstRouter(withCounting, refreshInFlight, nullptr, nullptr, nullptr);
    std::vector<QJsonObject> rows;
    for (int n = 1; n <= 5; ++n) rows.push_back(encryptedRow(n, "burst " + QString::number(n)));
    const auto results = run(ingestAtOnce(burstRouter, rows));
    run(core::sleep(200));
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(results[n - 1], IncomingResult::ingested);
        ASSERT_TRUE(stored(n));
        EXPECT_EQ(stored(n)->content, "burst " + QString::number(n));
        EXPECT_EQ(stored(n)->status, QStringLiteral("delivered"));
        EXPECT_TRUE(acknowledgments.asked.contains("delivered:" + testId('m', n)));
    }
    EXPECT_EQ(db().getChatById(kChat1)->unreadCount, 5);
    EXPECT_EQ(logs.texts().filter("✅ Message saved to DB").size(), 5);
    EXPECT_TRUE(counting.asked.isEmpty()) << counting.asked.join(", ").toStdString();

    // Another writer stores the row while its ingest waits for the batch: the batch leaves
    // that row alone and the local step moves it to "delivered" as before.
    burstRouter.handleIncomingMessage(encryptedRow(6, "raced"));
    db().insert(ChatDbFixture::message(6, kChat1, kOwnerB));
    run(core::sleep(200));
    EXPECT_EQ(counting.asked, QStringList{"delivered:" + testId('m', 6)});
    EXPECT_EQ(statusOf(6), QStringLiteral("delivered"));
}

// Realtime and sync hand in the same row at once: one stores it, the other is skipped.
TEST_F(IncomingIngestTest, ARowArrivingByRealtimeAndSyncAtOnceIsStoredOnce) {
    const QJsonObject row = encryptedRow(1, "twice");
    router->handleIncomingMessage(row);
    EXPECT_TRUE(router->isProcessing(testId('m', 1)));
    EXPECT_EQ(ingest(row, true), IncomingResult::skipped);
    EXPECT_TRUE(logs.contains("🔄 DEDUP"));
    run(core::sleep(100));
    EXPECT_EQ(stored(1)->content, QStringLiteral("twice"));
    EXPECT_EQ(logs.texts().filter("✅ Message saved to DB").size(), 1);
    EXPECT_EQ(router->processingMessageCount(), 0u);
    // Once stored, a later delivery stops at the store.
    EXPECT_EQ(ingest(row, true), IncomingResult::skipped);
    EXPECT_TRUE(logs.contains("💾 Message already in local DB"));
}

TEST_F(IncomingIngestTest, AnUndecryptableDirectMessageIsAPlaceholderDeliveredAndReportedOnce) {
    QJsonObject row = encryptedRow(1, "secret");
    row["encryption_metadata"] = QJsonObject{{"iv", "AAAAAAAAAAAAAAAA"}};  // the wrong nonce
    EXPECT_EQ(ingest(row), IncomingResult::ingested);
    EXPECT_EQ(logs.texts().filter("❌ DECRYPTION: Attempt").size(), 3);
    EXPECT_EQ(ingest(row, true), IncomingResult::skipped);
    run(core::sleep(200));
    const auto m = stored(1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->content, QStringLiteral("🔐 Message encrypted - refresh keys needed"));
    EXPECT_EQ(m->encryptedContent, row["encrypted_content"].toString());
    EXPECT_TRUE(m->isEncrypted);
    EXPECT_EQ(m->status, QStringLiteral("delivered"));
    EXPECT_EQ(reported, QStringList{testId('m', 1)});
    EXPECT_TRUE(acknowledgments.asked.contains("delivered:" + testId('m', 1)));
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications.front().body, QStringLiteral("🔐 Message encrypted - refresh keys needed"));
}

// A sender picks the media location; only an address of the backend's storage is kept.
TEST_F(IncomingIngestTest, MediaLocationsAreKeptOnlyAsBackendStorageUrls) {
    struct Case {
        const char* location;
        bool kept;
    };
    const Case cases[] = {
        {"https://backend.test/storage/v1/object/media_files/x.enc", true},
        {"/home/alice/.ssh/id_rsa", false},
        {"file:///etc/passwd", false},
        {"https://evil.test/storage/v1/object/media_files/x.enc", false},
        {"https://backend.test/rest/v1/messages", false},
        {"https://backend.test/storage/v1/object/../../rest/v1/x", false},
        {"cache:thumbs/x.jpg", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        QJsonObject row = plainRow(++n, "");
        row["message_type"] = "video";
        row["media_url"] = c.location;
        row["thumbnail_path"] = c.location;
        EXPECT_EQ(ingest(row), IncomingResult::ingested);
        const auto m = stored(n);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->mediaPath.has_value(), c.kept);
        EXPECT_EQ(m->videoThumbnailPath.has_value(), c.kept);
    }
}

// A media row that arrives without its address is fetched again; the type that names the
// download's files is the one stored here, whatever the refetched row says.
TEST_F(IncomingIngestTest, ARefetchedMediaRowCannotNameWhereItsDownloadIsWritten) {
    QStringList requested;
    chat::InboundServices withDownloads = services();
    withDownloads.hooks.startMediaDownload = [&requested](chat::MediaDownloadRequest r) -> QCoro::Task<std::optional<QString>> {
        requested << r.messageType;
        co_return r.messageId;
    };
    router = std::make_unique<chat::InboundMessageRouter>(withDownloads, refreshInFlight, nullptr, nullptr, nullptr);
    const QString url = "https://backend.test/storage/v1/object/public/media_files/encrypted_image_messages/u/i.enc";
    struct Case {
        const char* refetchedType;
    };
    const Case cases[] = {{"../../../escape"}, {"image/../../x"}, {"text"}, {"image"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refetchedType);
        requested.clear();
        QJsonObject row = plainRow(++n, "a caption");
        row["message_type"] = "image";
        row["encryption_metadata"] = QJsonObject{{"iv", "AAAAAAAAAAAAAAAA"}};
        QJsonObject refetched = row;
        refetched["message_type"] = c.refetchedType;
        refetched["media_url"] = url;
        backend.messageRows = QJsonArray{refetched};
        EXPECT_EQ(ingest(row), IncomingResult::ingested);
        EXPECT_EQ(stored(n)->mediaPath, url);
        EXPECT_EQ(requested, QStringList{"image"});
    }
}

// The backend's waveform column is JSON: a sender's bars arrive as an array, older rows as
// the array's text. Either way the note is stored with its bars; a value that is neither
// costs only the bars.
TEST_F(IncomingIngestTest, AVoiceNotesWaveformIsKeptWhetherItArrivesAsJsonOrAsText) {
    struct Case {
        const char* name;
        QJsonValue waveform;
        std::optional<QString> kept;
    };
    const Case cases[] = {
        {"a JSON array", QJsonArray{0.5, 0.25, 1}, QStringLiteral("[0.5,0.25,1]")},
        {"its text", QStringLiteral("[0.5,0.25,1]"), QStringLiteral("[0.5,0.25,1]")},
        {"null", QJsonValue::Null, std::nullopt},
        {"a number", 7, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject row = plainRow(++n, "");
        row["message_type"] = "voice";
        row["media_url"] = "https://backend.test/storage/v1/object/media_files/v.enc";
        row["media_duration"] = 3000;
        row["waveform_data"] = c.waveform;
        EXPECT_EQ(ingest(row), IncomingResult::ingested);
        const auto m = stored(n);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->waveformData, c.kept);
    }
}

TEST_F(IncomingIngestTest, ReplyQuotesCaptionsAndGroupSystemNotices) {
    const auto quote = run(b->service->encryptMessage("the quoted text", kOwnerB, kOwnerA, kChat1));
    const auto caption = run(b->service->encryptMessage("look", kOwnerB, kOwnerA, kChat1));
    QJsonObject row = encryptedRow(1, QString(QChar(0xE000)));
    row["message_type"] = "image";
    row["media_url"] = "https://backend.test/storage/v1/object/media_files/i.enc";
    QJsonObject metadata = row["encryption_metadata"].toObject();
    metadata["captionEncrypted"] = caption.encryptedContent;
    metadata["captionIv"] = caption.iv;
    row["encryption_metadata"] = metadata;
    row["reply_to_message_id"] = testId('m', 7);
    row["encrypted_reply_preview"] = quote.encryptedContent;
    // The metadata as JSON text, as some rows carry it.
    row["reply_encryption_metadata"] =
        QString::fromUtf8(QJsonDocument(QJsonObject{{"iv", quote.iv}}).toJson(QJsonDocument::Compact));
    EXPECT_EQ(ingest(row), IncomingResult::ingested);
    const auto m = stored(1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->content, QStringLiteral("look") + QChar(0xE000));
    EXPECT_EQ(m->replyPreview, QStringLiteral("the quoted text"));

    // A reply quote that cannot be decrypted does not cost the message.
    QJsonObject broken = plainRow(2, "hi");
    broken["encrypted_reply_preview"] = "AAAA";
    broken["reply_encryption_metadata"] = QJsonObject{{"iv", "AAAAAAAAAAAAAAAA"}};
    EXPECT_EQ(ingest(broken), IncomingResult::ingested);
    EXPECT_EQ(stored(2)->replyPreview, QStringLiteral("Reply preview unavailable"));

    // A notice that the user was added drops the cached joined-at time of the group.
    db().insert(chat::groupChatRow(kGroup, "Class", std::nullopt, {kOwnerA, kOwnerB}));
    backend.participants[kGroup] = QJsonObject{{"joined_at", "2026-03-01T09:00:00Z"}, {"invite_status", "accepted"}};
    EXPECT_EQ(run(router->getOwnJoinedAt(kGroup, kOwnerA)), core::DateTime::utc(2026, 3, 1, 9));
    QJsonObject notice = plainRow(3, R"({"k":"group_member_added","by":")" + kOwnerB + R"(","added":[")" + kOwnerA + "\"]}",
                                  kOwnerB, kGroup);
    notice["message_type"] = "system";
    notice["encryption_epoch"] = 1;
    EXPECT_EQ(ingest(notice), IncomingResult::ingested);
    EXPECT_EQ(stored(3)->systemMessageType, QStringLiteral("group_member_added"));
    ASSERT_FALSE(notifications.empty());
    EXPECT_EQ(notifications.back().body, QStringLiteral("Bob added you to the group"));
    const int before = backend.participantFetches;
    run(router->getOwnJoinedAt(kGroup, kOwnerA));
    EXPECT_EQ(backend.participantFetches, before + 1);
}

// A notice sealed before the user joined the group had no key wrapped for him: it is dropped
// as any message before his membership, neither shown as undecryptable, notified nor
// reported (the server would refuse the report). A notice he can read is kept whenever it
// was sent, and one sealed after he joined that does not open is still the placeholder.
TEST_F(IncomingIngestTest, ANoticeSealedBeforeTheUserJoinedIsDroppedUnread) {
    db().insert(chat::groupChatRow(kGroup, "Class", std::nullopt, {kOwnerA, kOwnerB}));
    backend.participants[kGroup] = QJsonObject{{"joined_at", "2026-03-01T09:00:00Z"}, {"invite_status", "accepted"}};
    const auto notice = [](int n, const char* createdAt, bool sealed) {
        QJsonObject row = plainRow(n, sealed ? QString() : R"({"v":1,"k":"group_member_joined","by":")" + kOwnerB + R"("})",
                                   kOwnerB, kGroup);
        row["message_type"] = "system";
        row["encryption_epoch"] = 2;
        row["created_at"] = createdAt;
        if (sealed) {
            row["is_encrypted"] = true;
            row["encrypted_content"] = "AAAAAAAAAAAAAAAAAAAAAAAA";
            row["encryption_metadata"] = QJsonObject{{"iv", "AAAAAAAAAAAAAAAA"}};
        }
        return row;
    };
    struct Case {
        const char* name;
        QJsonObject row;
        IncomingResult result;
        std::optional<QString> storedContent;
        bool reportedAndNotified;
    };
    const QString placeholder = QStringLiteral("🔐 Message encrypted - refresh keys needed");
    const Case cases[] = {
        {"sealed before the join", notice(1, "2026-03-01T08:00:00Z", true), IncomingResult::skipped, {}, false},
        {"readable before the join", notice(2, "2026-03-01T08:00:00Z", false), IncomingResult::ingested,
         R"({"v":1,"k":"group_member_joined","by":")" + kOwnerB + R"("})", true},
        {"sealed after the join", notice(3, "2026-03-01T10:00:00Z", true), IncomingResult::ingested, placeholder, true},
    };
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        reported.clear();
        notifications.clear();
        EXPECT_EQ(ingest(c.row), c.result);
        run(core::sleep(200));
        const auto row = stored(i + 1);
        ASSERT_EQ(row.has_value(), c.storedContent.has_value());
        if (row) {
            EXPECT_EQ(row->content, c.storedContent);
        }
        EXPECT_EQ(notifications.size(), c.reportedAndNotified ? 1u : 0u);
        const bool sealed = c.row["is_encrypted"].toBool();
        EXPECT_EQ(reported.size(), sealed && c.reportedAndNotified ? 1 : 0);
    }
    EXPECT_TRUE(logs.contains("⏭️ OUT_PERIOD: Dropping undecryptable group notice " + testId('m', 1)));
}

// While the invitation is pending every group message is dropped; once it is accepted
// (on any screen, or on another device of the account) the next message is kept: a
// pending answer is never cached.
TEST_F(IncomingIngestTest, MessagesAfterAcceptingAnInvitationAreKept) {
    db().insert(chat::groupChatRow(kGroup, "Class", std::nullopt, {kOwnerA, kOwnerB}));
    backend.participants[kGroup] = QJsonObject{{"joined_at", "2026-01-01T00:00:00Z"}, {"invite_status", "pending"}};
    QJsonObject whilePending = plainRow(1, "before the join", kOwnerB, kGroup);
    whilePending["encryption_epoch"] = 1;
    EXPECT_EQ(ingest(whilePending), IncomingResult::skipped);
    EXPECT_FALSE(stored(1));

    backend.participants[kGroup] = QJsonObject{{"joined_at", "2026-03-01T09:00:00Z"}, {"invite_status", "accepted"}};
    QJsonObject afterJoin = plainRow(2, "after the join", kOwnerB, kGroup);
    afterJoin["encryption_epoch"] = 1;
    afterJoin["created_at"] = "2026-03-01T10:00:00Z";
    ingest(afterJoin);
    EXPECT_FALSE(logs.contains("OUT_PERIOD: Dropping group message " + testId('m', 2)));
}

TEST_F(IncomingIngestTest, ErrorsFailTheRowOrReachTheSync) {
    QJsonObject row = plainRow(1);
    row["created_at"] = "not a time";
    EXPECT_EQ(ingest(row), IncomingResult::failed);
    EXPECT_THROW(ingest(row, true), std::exception);
    EXPECT_FALSE(stored(1));
    EXPECT_FALSE(router->isProcessing(testId('m', 1)));
    QJsonObject noId = plainRow(2);
    noId["id"] = 7;
    EXPECT_THROW(ingest(noId), std::exception);
}

// B writes in a second direct conversation of the pair (the server names the first for the
// pair): the text is stored in the pair's one chat and shown there. A sender who is not of
// the pair writes nothing into it.
TEST_F(IncomingIngestTest, ASecondConversationOfThePairLandsInThePairsChat) {
    const QString mallory = testId('u', 9);
    serveConversationsOfThePair();

    EXPECT_EQ(ingest(plainRow(5, "in the second conversation", kOwnerB, kChat2)), IncomingResult::ingested);
    ASSERT_TRUE(stored(5));
    EXPECT_EQ(stored(5)->conversationId, kChat1);
    EXPECT_EQ(stored(5)->content, QStringLiteral("in the second conversation"));
    EXPECT_FALSE(db().getChatById(kChat2));
    EXPECT_EQ(db().getChatById(kChat1)->lastMessageId, testId('m', 5));

    // Mallory is no member of that conversation: nothing reaches the pair's chat.
    EXPECT_EQ(ingest(plainRow(6, "let me in", mallory, kChat2)), IncomingResult::failed);
    EXPECT_FALSE(stored(6));
    EXPECT_FALSE(db().getChatById(kChat2));
}

// What arrives in the open chat: read at once only where it lands on screen (an active
// window whose list shows the newest message); behind an unfocused, covered or minimised
// window it stays unread, no receipt says otherwise, and the user is notified.
TEST_F(IncomingIngestTest, TheOpenChatReadsOnArrivalOnlyOnScreenAndNotifiesBehindAnInactiveWindow) {
    struct Case {
        const char* name;
        bool windowActive;
        bool showsNewest;
        const char* status;
        int unread;
        bool notified;
    };
    const Case cases[] = {
        {"inactive window", false, true, "delivered", 1, true},
        {"active, newest on screen", true, true, "read", 0, false},
        {"active, reading older rows", true, false, "delivered", 1, false},
    };
    chat::ActiveChatManager& active = chat::ActiveChatManager::instance();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        db().markChatAsRead(kChat1);
        notifications.clear();
        active.pushActive(kChat1);
        active.setWindowActive(c.windowActive);
        active.setShowsNewest(kChat1, c.showsNewest);
        EXPECT_EQ(ingest(plainRow(n)), IncomingResult::ingested);
        run(core::sleep(100));
        EXPECT_EQ(stored(n)->status, c.status);
        EXPECT_EQ(db().getChatById(kChat1)->unreadCount, c.unread);
        EXPECT_EQ(notifications.size(), c.notified ? 1u : 0u);
        active.popActive(kChat1);
    }
    active.setWindowActive(true);
}

}  // namespace
}  // namespace velm::test
