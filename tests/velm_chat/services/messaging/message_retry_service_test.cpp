// The resend of what the send pipeline left behind: stuck texts become failed and are sent
// again under their own ids, with a growing pause per message, stalled media go again once
// through their own send while live uploads are left alone, all while the device is online
// and the account that started the pass is still signed in.
#include "velm_chat/services/messaging/message_retry_service.h"

#include "core/async.h"
#include "core/clock.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/network/network_health.h"
#include "velm_chat/services/transfer/media_path_resolver.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::test;

namespace {

QCoro::Task<bool> answerWith(QStringList* into, const bool* answer, QString content,
                             chat::MessageService::SendOptions options,
                             std::vector<chat::MessageService::SendOptions>* sent) {
    *into << options.providedMessageId.value_or(QString()) + " " + content;
    sent->push_back(std::move(options));
    co_return *answer;
}

QCoro::Task<bool> answerTrue() { co_return true; }

QCoro::Task<bool> answerFalseAfter(qint64 ms) {
    co_await core::sleep(ms);
    co_return false;
}

class MessageRetryTest : public SessionUpkeepTest {
protected:
    MessageRetryTest() { db().insert(ChatDbFixture::direct(kChat1, kOwnerB)); }

    chat::MessagesCompanion row(int n, const QString& status, qint64 ageSeconds, const QString& type = "text") {
        auto m = ChatDbFixture::message(n, kChat1, kOwnerA);
        m.status = status;
        m.type = type;
        m.createdAt = core::DateTime::now().addSeconds(-ageSeconds);
        return m;
    }
    void add(int n, const QString& status, qint64 ageSeconds, const QString& type = "text") {
        db().insert(row(n, status, ageSeconds, type));
    }
    QString statusOf(int n) {
        return db().select("SELECT status FROM messages WHERE id = ?", {testId('m', n)}).front().value("status").toText();
    }
    void bind() { retry.initialize(resend); }
    void pass() { run(retry.processFailedMessagesOnReconnect()); }

    bool online = true;
    bool answer = true;
    QStringList resent;
    std::vector<chat::MessageService::SendOptions> options;
    chat::MessageRetryService::Resend resend = [this](QString content, QString, chat::MessageService::SendOptions sent) {
        return answerWith(&resent, &answer, std::move(content), std::move(sent), &options);
    };
    chat::MessageRetryService retry{chat::DatabaseService::instance(), [this] { return online; }};
};

TEST_F(MessageRetryTest, StuckAndFailedTextsAreSentAgainUnderTheirOwnIds) {
    bind();
    pass();                           // the run's first pass: nothing was left
    add(1, "sending", 60);            // deferred, and no send of it runs any more
    add(2, "sending", 10);            // deferred a moment ago
    add(3, "failed", 9 * 86400);      // failed nine days ago
    add(4, "sending", 11 * 86400);    // too old to send by itself
    add(5, "sending", 120, "image");  // no pipeline will finish it
    pass();
    EXPECT_EQ(resent, (QStringList{testId('m', 3) + " message 3", testId('m', 1) + " message 1"}));
    EXPECT_EQ(statusOf(2), "sending");
    EXPECT_EQ(statusOf(4), "failed") << "waits for the user";
    EXPECT_EQ(statusOf(5), "sending") << "a stuck picture is never turned failed by the pass";
    EXPECT_EQ(retry.attemptsOf(testId('m', 1)), 0);

    // Once past the stuck time the younger row follows.
    resent.clear();
    clock.clock.advance(40000);
    pass();
    EXPECT_TRUE(resent.contains(testId('m', 2) + " message 2"));
}

// A text the server refused (its receiver blocked the sender) is not sent by a pass, also
// not once the block is lifted: it waits for the user's own SEND.
TEST_F(MessageRetryTest, ATextTheServerRefusedWaitsForTheUser) {
    auto refused = row(1, "failed", 60);
    refused.failureReason = QStringLiteral("Failed to send");
    db().insert(refused);
    add(2, "failed", 30);
    bind();
    pass();
    EXPECT_EQ(resent, (QStringList{testId('m', 2) + " message 2"}));
    EXPECT_EQ(statusOf(1), "failed");
    EXPECT_EQ(retry.attemptsOf(testId('m', 1)), 0);
}

// A card or GIF whose send was deferred offline is left in "sending" by its pipeline: past the
// stuck time it turns failed, so its bubble offers SEND; the pass sends only texts itself.
TEST_F(MessageRetryTest, ACardOrGifLeftSendingTurnsFailedForTheUserToSendAgain) {
    struct Case {
        const char* type;
        qint64 ageSeconds;
        const char* status;
    };
    const Case cases[] = {{"contact", 60, "failed"}, {"gif", 60, "failed"}, {"contact", 10, "sending"},
                          {"sticker", 60, "sending"}, {"system", 10, "sending"}};
    bind();
    pass();  // the run's first pass: nothing was left
    int n = 10;
    for (const Case& c : cases) add(++n, "sending", c.ageSeconds, c.type);
    pass();
    n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.ageSeconds));
        EXPECT_EQ(statusOf(++n), c.status);
    }
    EXPECT_TRUE(resent.isEmpty()) << "cards and GIFs wait for the user";
}

// A membership change left its notice in "sending" (its account signed out while the change
// waited): no pipeline sends a notice again, so past the stuck time the pass removes it, and
// the chat's preview moves to the row before; a younger notice or another sender's stays.
TEST_F(MessageRetryTest, ANoticeLeftSendingIsRemovedPastTheStuckTime) {
    add(1, "sent", 120);
    add(2, "sending", 60, "system");
    add(3, "sending", 10, "system");
    auto others = row(4, "sending", 60, "system");
    others.senderId = kOwnerB;
    db().insert(others);
    db().execute("UPDATE chats SET last_message_id = ? WHERE id = ?", {testId('m', 2), kChat1});
    bind();
    pass();
    EXPECT_FALSE(db().getMessageById(testId('m', 2))) << "the stuck notice is gone";
    EXPECT_EQ(statusOf(3), "sending");
    EXPECT_EQ(statusOf(4), "sending");
    EXPECT_NE(db().getChatById(kChat1)->lastMessageId, testId('m', 2));
    EXPECT_TRUE(resent.isEmpty());
}

TEST_F(MessageRetryTest, EachFailedResendDoublesThePauseUntilTheFifthEndsIt) {
    add(1, "failed", 60);
    answer = false;
    bind();
    const std::vector<qint64> pauses{0, 4000, 8000, 16000, 32000};
    for (size_t attempt = 0; attempt < pauses.size(); ++attempt) {
        SCOPED_TRACE(attempt);
        const qint64 before = clock.clock.monotonicMs();
        pass();
        EXPECT_EQ(clock.clock.monotonicMs() - before, pauses[attempt] + chat::MessageRetryService::kPauseAfterTextMs);
        EXPECT_EQ(retry.attemptsOf(testId('m', 1)), int(attempt) + 1);
    }
    resent.clear();
    pass();
    EXPECT_TRUE(resent.isEmpty());
    EXPECT_TRUE(logs.contains("📤 MessageRetryService: Message " + testId('m', 1) + " exceeded max retries (5), skipping"));
    EXPECT_EQ(chat::MessageRetryService::pauseBeforeAttemptMs(9), chat::MessageRetryService::kMaxPauseMs);
}

TEST_F(MessageRetryTest, NothingMovesOfflineBeforeInitializeOrAfterTheAccountLeft) {
    add(1, "sending", 60);
    pass();
    EXPECT_TRUE(logs.contains("📤 MessageRetryService: Not initialized, skipping retry"));
    bind();
    online = false;
    pass();
    EXPECT_EQ(statusOf(1), "sending") << "an offline pass changes nothing";
    EXPECT_TRUE(resent.isEmpty());

    // A pass that started for A stops once A signed out during its pause.
    online = true;
    add(2, "failed", 60);
    answer = false;
    pass();
    resent.clear();
    core::start(retry.processFailedMessagesOnReconnect(), QStringLiteral("pass"));
    signOut();
    clock.clock.advance(10000);
    run(core::sleep(10));
    EXPECT_TRUE(resent.isEmpty());
}

// The service ends (its account signed out) while a resend waits for the server: the pass
// that outlives it never writes into it, whether the send answers or the pause runs out.
TEST_F(MessageRetryTest, APassOutlivingItsServiceTouchesNothingOfIt) {
    add(1, "failed", 60);
    add(2, "failed", 30);
    auto gone = std::make_unique<chat::MessageRetryService>(chat::DatabaseService::instance(), [] { return true; });
    gone->initialize([](QString, QString, chat::MessageService::SendOptions) { return answerFalseAfter(1000); });
    core::start(gone->processFailedMessagesOnReconnect(), QStringLiteral("pass"));
    gone.reset();
    clock.clock.advance(1000);
    clock.clock.advance(chat::MessageRetryService::kPauseAfterTextMs);
    clock.clock.advance(60000);
    run(core::sleep(10));
    EXPECT_EQ(statusOf(1), "failed");
    EXPECT_EQ(statusOf(2), "failed");
}

// The user taps a failed text's send chip while a pass is on its way to it: the pass,
// which read its list before, leaves that text alone, so it goes out once.
TEST_F(MessageRetryTest, ATextTheUserResentDuringThePassIsNotSentAgain) {
    add(1, "failed", 120);
    add(2, "failed", 60);
    resend = [this](QString content, QString, chat::MessageService::SendOptions sent) {
        if (sent.providedMessageId == testId('m', 1)) {
            db().execute("UPDATE messages SET status = 'sent' WHERE id = ?", {testId('m', 2)});
        }
        return answerWith(&resent, &answer, std::move(content), std::move(sent), &options);
    };
    bind();
    pass();
    EXPECT_EQ(resent, QStringList{testId('m', 1) + " message 1"});
    EXPECT_EQ(statusOf(2), "sent");
}

// A pass asked for while one runs ends at once, but one more pass follows the running one:
// a text that failed after that pass read its list goes out without another reconnect.
TEST_F(MessageRetryTest, APassAskedForDuringAPassIsRunOnceItEnds) {
    add(1, "failed", 120);
    QStringList asked;
    resend = [this, &asked](QString content, QString, chat::MessageService::SendOptions sent) {
        const QString id = sent.providedMessageId.value_or(QString());
        asked << id;
        // As the send does: the row it sent is sent.
        db().execute("UPDATE messages SET status = 'sent' WHERE id = ?", {id});
        if (sent.providedMessageId == testId('m', 1)) {
            // Fails while the pass is on it, and another send fails meanwhile.
            add(2, "failed", 0);
            core::start(retry.processFailedMessagesOnReconnect(), QStringLiteral("second ask"));
            core::start(retry.processFailedMessagesOnReconnect(), QStringLiteral("third ask"));
            return answerTrue();
        }
        return answerWith(&resent, &answer, std::move(content), std::move(sent), &options);
    };
    bind();
    pass();
    clock.clock.advance(chat::MessageRetryService::kPauseAfterTextMs);
    clock.clock.advance(60000);
    run(core::sleep(10));
    EXPECT_EQ(asked, (QStringList{testId('m', 1), testId('m', 2)})) << "each sent once, the second by the follow-up pass";
    EXPECT_EQ(statusOf(2), "sent");
}

// A send can outlast the stuck time (three inserts of 15 s and the probe): a row its live
// send holds is never failed behind it, however old, so it is never sent twice. What an
// earlier run left in "sending" goes at that run's successor's first pass, whatever its age.
TEST_F(MessageRetryTest, ALiveSendIsNeverSweptAndWhatAnEarlierRunLeftGoesAtOnce) {
    resend = [this](QString content, QString, chat::MessageService::SendOptions sent) {
        db().execute("UPDATE messages SET status = 'sent' WHERE id = ?", {*sent.providedMessageId});
        return answerWith(&resent, &answer, std::move(content), std::move(sent), &options);
    };
    QSet<QString> live{testId('m', 1)};
    chat::MessageRetryService::MediaResends media;
    media.live = [&live](const QString& id) { return live.contains(id); };
    retry.initialize(resend, media);
    add(1, "sending", 120);  // its insert still waits for the server
    add(2, "sending", 5);    // saved just before the last run was killed
    pass();
    EXPECT_EQ(resent, QStringList{testId('m', 2) + " message 2"});
    EXPECT_EQ(statusOf(1), "sending");
    EXPECT_TRUE(
        logs.contains("OUTBOX: 1 message(s) left in sending by an earlier run or a lost connection marked failed"));

    // Later passes fail only what no send holds and the stuck time has passed.
    resent.clear();
    add(3, "sending", 5);  // deferred in this run
    pass();
    EXPECT_TRUE(resent.isEmpty());
    EXPECT_EQ(statusOf(3), "sending");
    clock.clock.advance(chat::MessageRetryService::kStuckAfterMs);
    pass();
    EXPECT_EQ(resent, QStringList{testId('m', 3) + " message 3"});
    EXPECT_EQ(statusOf(1), "sending") << "still its send's";

    // Once its send ended without settling it, the row is the sweep's.
    live.clear();
    resent.clear();
    pass();
    EXPECT_EQ(resent, QStringList{testId('m', 1) + " message 1"});
}

// After an outage a failed text's growing pause may have reached half a minute, and the
// pass goes one text at a time: when the connection comes back (the backend answers, or
// realtime joins again), a pass in its pause goes on at once and sends what failed during
// the outage without the pauses the outage earned; without a pass running one starts.
TEST_F(MessageRetryTest, AConnectionBackEndsThePausesTheOutageEarned) {
    chat::NetworkHealth::reset();
    resend = [this](QString content, QString, chat::MessageService::SendOptions sent) {
        // As the send does: the row it sent is sent.
        if (answer) db().execute("UPDATE messages SET status = 'sent' WHERE id = ?", {*sent.providedMessageId});
        return answerWith(&resent, &answer, std::move(content), std::move(sent), &options);
    };
    const QStringList both{testId('m', 1) + " message 1", testId('m', 2) + " message 2"};
    add(1, "failed", 120);
    add(2, "failed", 60);
    answer = false;
    bind();
    for (int outagePass = 0; outagePass < 4; ++outagePass) pass();
    ASSERT_EQ(retry.attemptsOf(testId('m', 1)), 4);
    resent.clear();
    core::start(retry.processFailedMessagesOnReconnect(), QStringLiteral("pass during the outage"));
    clock.clock.advance(1000);
    EXPECT_TRUE(resent.isEmpty()) << "waiting 32 s before the first text";

    answer = true;
    retry.connectionBack();
    clock.clock.flush();
    EXPECT_EQ(resent, QStringList{both[0]});
    clock.clock.advance(chat::MessageRetryService::kPauseAfterTextMs);
    EXPECT_EQ(resent, both) << "the second without its pause";
    clock.clock.advance(60000);
    run(core::sleep(10));
    EXPECT_EQ(resent, both) << "the pass that follows finds both sent";

    // The backend answering again after host failures (the circuit closing) starts a pass.
    db().execute("UPDATE messages SET status = 'failed'");
    answer = false;
    pass();
    pass();
    resent.clear();
    answer = true;
    chat::NetworkHealth::recordHostFailure(QStringLiteral("down"));
    chat::NetworkHealth::recordHostFailure(QStringLiteral("down"));
    ASSERT_FALSE(chat::NetworkHealth::isReachable().value());
    chat::NetworkHealth::recordHostSuccess();
    clock.clock.flush();
    EXPECT_EQ(resent, QStringList{both[0]});
    clock.clock.advance(chat::MessageRetryService::kPauseAfterTextMs);
    EXPECT_EQ(resent, both);
    clock.clock.advance(60000);
    run(core::sleep(10));

    // A group text the outage left in "sending" (its key could not be fetched) goes with the
    // pass the connection's return starts, not once the stuck time is over.
    resent.clear();
    add(3, "sending", 5);
    pass();
    EXPECT_TRUE(resent.isEmpty()) << "a pass without a return waits for the stuck time";
    retry.connectionBack();
    clock.clock.flush();
    EXPECT_EQ(resent, QStringList{testId('m', 3) + " message 3"});
    clock.clock.advance(60000);
    run(core::sleep(10));
}

// A send left in "sending" (the group key could not be fetched) asks for a pass once the
// stuck time is over; with no reconnect or resume in between, that pass alone ends the row's
// wait: it becomes failed and is sent again.
TEST_F(MessageRetryTest, ADeferredSendIsResentOnceTheStuckTimeIsOverWithoutAReconnect) {
    bind();
    add(1, "sending", 0);
    retry.passAfterStuckTime();
    clock.clock.advance(chat::MessageRetryService::kStuckAfterMs - 1000);
    EXPECT_TRUE(resent.isEmpty());
    EXPECT_EQ(statusOf(1), "sending");
    clock.clock.advance(3000);
    EXPECT_EQ(resent, QStringList{testId('m', 1) + " message 1"});
}

// The resend carries what the sender's row shows: the reply link and its preview, the
// forward data and the announcement flag. A failed row of another sender in this database
// is not sent under the signed-in account's name.
TEST_F(MessageRetryTest, AResendCarriesTheRowsReplyForwardAndAnnouncementAndOnlyOwnRows) {
    auto reply = row(1, "failed", 60);
    reply.replyToMessageId = testId('m', 9);
    reply.replyPreview = QStringLiteral("the replied text");
    reply.replyMessageType = QStringLiteral("text");
    reply.isForwarded = true;
    reply.forwardedFrom = kOwnerB;
    reply.forwardCount = 2;
    reply.isAnnouncement = true;
    db().insert(reply);
    auto foreign = ChatDbFixture::message(2, kChat1, kOwnerB);
    foreign.status = QStringLiteral("failed");
    foreign.createdAt = core::DateTime::now().addSeconds(-30);
    db().insert(foreign);
    bind();
    pass();
    ASSERT_EQ(resent, QStringList{testId('m', 1) + " message 1"});
    const chat::MessageService::SendOptions& sent = options.front();
    EXPECT_EQ(sent.providedMessageId, testId('m', 1));
    EXPECT_EQ(sent.messageType, "text");
    EXPECT_EQ(sent.replyToMessageId, testId('m', 9));
    EXPECT_EQ(sent.replyPreviewContent, QStringLiteral("the replied text"));
    EXPECT_EQ(sent.replyMessageType, QStringLiteral("text"));
    EXPECT_TRUE(sent.isForwarded);
    EXPECT_EQ(sent.forwardedFrom, kOwnerB);
    EXPECT_EQ(sent.forwardCount, 2);
    EXPECT_TRUE(sent.isAnnouncement);
    EXPECT_EQ(statusOf(2), "failed") << "another sender's row is left alone";
}

// The media step of a pass: each own picture, video, voice note or document stalled in
// "sending" goes again once through its kind's send under its own id with its file's
// absolute path; a video still uploading (two minutes in) is left alone and never marked
// failed; stickers, notices and rows without a file are passed over. It runs also when no
// text failed.
TEST_F(MessageRetryTest, StalledMediaGoAgainOnceAndLiveUploadsAreLeftAlone) {
    QStringList sends;
    QSet<QString> live{testId('m', 2)};
    chat::MessageRetryService::MediaResends media;
    media.image = [&](std::optional<QString> caption, QString, QString path, chat::MessageService::MediaMessageOptions o) {
        sends << "image " + o.providedMessageId.value_or("-") + " " + caption.value_or("-") + " " + path;
        live.insert(*o.providedMessageId);  // its upload now runs
        return answerTrue();
    };
    media.video = [&](std::optional<QString>, QString, QString, chat::MessageService::MediaMessageOptions o) {
        sends << "video " + o.providedMessageId.value_or("-");
        return answerTrue();
    };
    media.voice = [&](QString, std::chrono::microseconds duration, QString path, QList<double> waveform,
                      chat::MessageService::MediaMessageOptions o) {
        QStringList points;
        for (double p : waveform) points << QString::number(p);
        sends << "voice " + o.providedMessageId.value_or("-") + " " + QString::number(duration.count() / 1000) + " " +
                     points.join(",") + " " + path;
        return answerTrue();
    };
    media.document = [&](std::optional<QString>, QString, QString name, QString, QString mime,
                         chat::MessageService::MediaMessageOptions o) {
        sends << "document " + o.providedMessageId.value_or("-") + " " + name + " " + mime;
        return answerTrue();
    };
    media.live = [&](const QString& id) { return live.contains(id); };
    retry.initialize(resend, media);
    run(chat::MediaPathResolver::ensureInitialized());

    auto picture = row(1, "sending", 120, "image");
    picture.content = QStringLiteral("the trip");
    picture.mediaPath = QStringLiteral("image_messages/trip.jpg");
    db().insert(picture);
    auto video = row(2, "sending", 120, "video");  // uploading for two minutes
    video.mediaPath = QStringLiteral("video_messages/play.mp4");
    db().insert(video);
    auto voice = row(3, "sending", 60, "voice");
    voice.mediaPath = QStringLiteral("voice_messages/note.m4a");
    voice.mediaDuration = 4000;
    voice.waveformData = QStringLiteral("[0.5,\"x\",1]");
    db().insert(voice);
    auto document = row(4, "sending", 60, "document");
    document.mediaPath = QStringLiteral("document_messages/plan.pdf");
    db().insert(document);
    auto sticker = row(5, "sending", 60, "sticker");
    sticker.mediaPath = QStringLiteral("sent_stickers/s.webp");
    db().insert(sticker);
    add(6, "sending", 60, "system");
    add(7, "sending", 60, "voice");  // no file
    auto young = row(8, "sending", 10, "image");
    young.mediaPath = QStringLiteral("image_messages/young.jpg");
    db().insert(young);

    pass();
    const QString support = chat::MediaPathResolver::documentsPath();
    EXPECT_EQ(sends, (QStringList{"image " + testId('m', 1) + " the trip " + support + "/image_messages/trip.jpg",
                                  "voice " + testId('m', 3) + " 4000 0.5,1 " + support + "/voice_messages/note.m4a",
                                  "document " + testId('m', 4) + " document application/octet-stream"}));
    for (int n : {1, 2, 3, 4, 5, 7, 8}) EXPECT_EQ(statusOf(n), "sending") << n;
    EXPECT_FALSE(db().getMessageById(testId('m', 6))) << "a stuck notice goes";
    EXPECT_TRUE(logs.contains("📤 retry: voice " + testId('m', 7) + " has no mediaPath, skipping"));

    // The picture's upload now runs: a second pass sends it no second time.
    sends.clear();
    pass();
    EXPECT_FALSE(sends.join(" ").contains(testId('m', 1)));
    EXPECT_FALSE(sends.join(" ").contains(testId('m', 2))) << "the live upload is still left alone";
}

}  // namespace
