/*
 * Checks the requests that the backend sends for keys, group epochs, key wraps and participants,
 * and how it reads the replies. Calls go through OneAttempt, which stands in for the retrying
 * query wrapper, records the label and turns failures into text. The HTTP side is a scripted
 * server: a test queues a reply with expect, runs the call, then inspects lastRequest().
 */
#include "velm_chat/services/encryption/supabase_encryption_backend.h"

#include "supabase/errors.h"
#include "tests/support/backend_fixture.h"

#include <QJsonArray>

namespace velm::test {
namespace {

using chat::ActiveKeyRead;
using chat::QueryResult;

// One attempt, failures as their text, "23505" thrown through: the query wrapper's contract.
struct OneAttempt {
    QStringList labels;

    // The returned function captures this, so the OneAttempt has to outlive the backend that
    // receives it.
    chat::SupabaseEncryptionBackend::ResilientQuery query() {
        return [this](QString label, std::function<QCoro::Task<QJsonValue>()> operation, int,
                      qint64) -> QCoro::Task<QueryResult<QJsonValue>> {
            labels << label;
            std::optional<QString> error;
            QJsonValue value;
            try {
                // The task is kept in a local so that it stays alive until the await has finished.
                auto pending = operation();
                value = co_await std::move(pending);
            } catch (const supabase::PostgrestException& e) {
                // A unique violation leaves as an exception so that the caller can tell a conflict
                // from a plain failure. Thrown from inside a handler, it is not caught by the
                // handler below.
                if (e.isUniqueViolation()) throw;
                error = e.toString();
            } catch (const supabase::BackendException& e) {
                error = e.toString();
            }
            if (error) co_return QueryResult<QJsonValue>::failed(*error);
            co_return QueryResult<QJsonValue>::succeeded(value);
        };
    }
};

class SupabaseEncryptionBackendTest : public BackendTest {
protected:
    // wrapper comes first because backend's initialiser calls query() on it and keeps a function
    // that points to it.
    OneAttempt wrapper;
    chat::SupabaseEncryptionBackend backend{wrapper.query(), [this]() -> supabase::SupabaseClient& { return client; }};
};

TEST_F(SupabaseEncryptionBackendTest, ReadsTheActiveKeyRowWithEachReadsLabel) {
    struct Case {
        ActiveKeyRead read;
        const char* label;
        QByteArray select;
    };
    const Case cases[] = {
        {ActiveKeyRead::recipientPublicKey, "fetch_recipient_public_key", "public_key,key_version"},
        {ActiveKeyRead::identityRow, "fetch_active_identity_key_row", "key_id,public_key"},
        {ActiveKeyRead::versionCheck, "check_public_key_version", "key_version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The same full row answers each read, whatever columns were selected, so the label and
        // the query string are what tell the three reads apart.
        server.expect("GET", "/rest/v1/user_public_keys",
                      Reply::json(200, QJsonArray{QJsonObject{{"key_id", "k1"}, {"public_key", "BA=="}, {"key_version", QJsonValue::Null}}}));
        const auto answer = runTask(backend.fetchActiveKeyRow(QStringLiteral("u1"), c.read));
        ASSERT_TRUE(answer.success);
        ASSERT_TRUE(answer.data);
        EXPECT_EQ(answer.data->keyId, QStringLiteral("k1"));
        EXPECT_EQ(answer.data->publicKey, QStringLiteral("BA=="));
        // A null version reads as absent and not as 0.
        EXPECT_EQ(answer.data->keyVersion, std::nullopt);
        EXPECT_EQ(wrapper.labels.last(), QString::fromLatin1(c.label));
        // Decoded first, so that the comparison does not depend on how commas are escaped. The
        // order with limit=1 takes the highest version, and a row without a version just when
        // there is no other.
        EXPECT_EQ(QUrl::fromPercentEncoding(lastRequest().rawQuery()),
                  "select=" + c.select + "&user_id=eq.u1&is_active=eq.true&order=key_version.desc.nullslast&limit=1");
    }

    server.expect("GET", "/rest/v1/user_public_keys", Reply::json(200, QJsonArray()));
    // No row is a success without data, unlike the refusal below, which carries the error's text.
    EXPECT_FALSE(runTask(backend.fetchActiveKeyRow(QStringLiteral("u1"), ActiveKeyRead::identityRow)).data);
    server.expect("GET", "/rest/v1/user_public_keys",
                  Reply::json(403, QJsonObject{{"code", "42501"}, {"message", "permission denied"}}));
    const auto refused = runTask(backend.fetchActiveKeyRow(QStringLiteral("u1"), ActiveKeyRead::identityRow));
    EXPECT_FALSE(refused.success);
    EXPECT_TRUE(refused.error.startsWith(QStringLiteral("PostgrestError")));
}

TEST_F(SupabaseEncryptionBackendTest, ReadsEpochsWrapsAndMembers) {
    server.expect("GET", "/rest/v1/group_encryption_epochs", Reply::json(200, QJsonArray{QJsonObject{{"epoch", 3}}}));
    EXPECT_EQ(runTask(backend.fetchLatestGroupEpoch(QStringLiteral("g1"))).data, 3);
    EXPECT_EQ(QUrl::fromPercentEncoding(lastRequest().rawQuery()), "select=epoch&conversation_id=eq.g1&order=epoch.desc&limit=1");

    // The reply is a bare object here, where the epoch read above gets an array of rows.
    server.expect("GET", "/rest/v1/group_encryption_epochs", Reply::json(200, QJsonObject{{"created_by", "u2"}}));
    EXPECT_EQ(runTask(backend.fetchGroupEpochCreatedBy(QStringLiteral("g1"), 3)).data, QStringLiteral("u2"));
    EXPECT_EQ(QUrl::fromPercentEncoding(lastRequest().rawQuery()), "select=created_by&conversation_id=eq.g1&epoch=eq.3");

    server.expect("GET", "/rest/v1/group_key_wraps",
                  Reply::json(200, QJsonArray{QJsonObject{{"ciphertext", "c"}, {"iv", "i"}, {"auth_tag", QJsonValue::Null}}}));
    const auto wrap = runTask(backend.fetchOwnGroupKeyWrap(QStringLiteral("g1"), 3, QStringLiteral("u1")));
    ASSERT_TRUE(wrap.data);
    EXPECT_EQ(wrap.data->ciphertext, QStringLiteral("c"));
    EXPECT_EQ(wrap.data->authTag, std::nullopt);
    EXPECT_EQ(QUrl::fromPercentEncoding(lastRequest().rawQuery()),
              "select=ciphertext,iv,auth_tag&conversation_id=eq.g1&epoch=eq.3&target_user_id=eq.u1&limit=1");

    server.expect("GET", "/rest/v1/participants",
                  Reply::json(200, QJsonArray{QJsonObject{{"user_id", "u1"}, {"left_at", QJsonValue::Null}},
                                              QJsonObject{{"user_id", "u2"}, {"left_at", "2025-03-01T10:00:00Z"}}}));
    const auto members = runTask(backend.fetchGroupParticipants(QStringLiteral("g1")));
    ASSERT_TRUE(members.data);
    ASSERT_EQ(members.data->size(), 2);
    // A null left_at stays absent, while a set one is passed on as the text received. The member
    // who left is still in the list, so leaving out such members is up to the caller.
    EXPECT_EQ((*members.data)[0].leftAt, std::nullopt);
    EXPECT_EQ((*members.data)[1].leftAt, QStringLiteral("2025-03-01T10:00:00Z"));
    // One label per call, in call order: a repeated or skipped query would show here.
    EXPECT_EQ(wrapper.labels, (QStringList{"fetch_latest_group_epoch", "fetch_group_epoch_created_by",
                                           "fetch_own_group_key_wrap", "fetch_group_participants"}));
}

TEST_F(SupabaseEncryptionBackendTest, CallsTheRotationProcedureAndPassesAConflictOn) {
    // The first field, the actor's key id, starts out empty, so the first call covers the request
    // without it.
    chat::RotateGroupEpochRequest request{std::nullopt, "g1", "u1", 2, "member_add", {{"u1", "c1", "i1"}, {"u2", "c2", "i2"}}};
    server.expect("POST", "/rest/v1/rpc/rotate_group_epoch_atomic", Reply::empty(204));
    EXPECT_TRUE(runTask(backend.rotateGroupEpochAtomic(request)).success);
    const QJsonObject sent = lastRequest().json().toObject();
    // QJsonObject returns its keys sorted, so the list does not depend on insertion order. It also
    // shows that an absent actor key id is left out and not sent as null.
    EXPECT_EQ(sent.keys(), (QStringList{"p_conversation_id", "p_creator_id", "p_epoch", "p_reason", "p_wraps"}));
    EXPECT_EQ(sent.value("p_epoch").toInt(), 2);
    // A missing auth_tag, by contrast, is sent as an explicit null. Index 1 is the second wrap,
    // which shows that the order of the wraps is kept.
    EXPECT_EQ(sent.value("p_wraps").toArray().at(1).toObject(),
              (QJsonObject{{"target_user_id", "u2"}, {"ciphertext", "c2"}, {"iv", "i2"}, {"auth_tag", QJsonValue::Null}}));

    request.actorKeyId = QStringLiteral("k1");
    server.expect("POST", "/rest/v1/rpc/rotate_group_epoch_atomic",
                  Reply::json(409, QJsonObject{{"code", "23505"}, {"message", "epoch exists"}}));
    // OneAttempt rethrows 23505, so the conflict must arrive here as an exception and not as a
    // failed result.
    try {
        runTask(backend.rotateGroupEpochAtomic(request));
        ADD_FAILURE() << "no conflict";
    } catch (const supabase::PostgrestException& e) {
        EXPECT_EQ(e.code(), QStringLiteral("23505"));
    }
    // The request was recorded before the conflict came back, so it can still be read to see that
    // the actor's key id was sent.
    EXPECT_EQ(lastRequest().json().toObject().value("p_actor_key_id").toString(), QStringLiteral("k1"));
}

}  // namespace
}  // namespace velm::test
