/*
 * Turns the encryption services' reads and writes into Supabase table queries and remote procedure
 * calls. Each method builds an operation from copied arguments, hands it to query_ with a label, a
 * number of attempts and a timeout, and maps the JSON answer to typed rows. Three outcomes stay
 * apart throughout: a failed query carries its error, a successful lookup without a row is found
 * with no value, and a row is found with its fields. Callers such as PeerKeys rely on this, since
 * a missing key and an unreachable server call for opposite reactions.
 */
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "core/json_number.h"

#include "velm_chat/services/network/supabase_query_service.h"

#include "supabase/supabase_client.h"

#include <QJsonArray>
#include <QJsonObject>

namespace velm::chat {

namespace {

constexpr qint64 kKeyReadTimeoutMs = 10000;
constexpr qint64 kGroupReadTimeoutMs = 12000;
constexpr int kGroupReadAttempts = 3;

// Missing fields, JSON null and values of another type all become no value; an empty string is
// still a text.
std::optional<QString> optionalText(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

// A number sent as a string, such as "3", gives no value here, and a number with a fraction gives
// 0, the default of toInteger.
std::optional<qint64> optionalInteger(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    return value.toInteger();
}

// The first row of a list answer, or the single object of a one-row answer.
std::optional<QJsonObject> firstRow(const QJsonValue& data) {
    // Anything that is neither an object nor an array turns into an empty array below, so a null
    // answer reads as no row.
    if (data.isObject()) return data.toObject();
    const QJsonArray rows = data.toArray();
    if (rows.isEmpty() || !rows.first().isObject()) return std::nullopt;
    return rows.first().toObject();
}

// Carries the error over to the result type of the caller; the JSON answer has nothing else worth
// keeping once the query failed.
template <typename T>
QueryResult<T> failedAs(const QueryResult<QJsonValue>& answer) {
    return QueryResult<T>::failed(answer.error);
}

// What one kind of key read asks for. The pointers are to string literals, so the struct can be
// copied and returned freely.
struct KeyRead {
    const char* label;
    const char* columns;
    int attempts;
};

// The columns decide which fields of PublishedKeyRow can be filled: identityRow asks for no
// key_version, so that field comes back without a value, and versionCheck yields neither key nor
// id. A new kind of read needs its own case, or it falls through to the version check's shape.
KeyRead keyRead(ActiveKeyRead read) {
    switch (read) {
    case ActiveKeyRead::recipientPublicKey:
        return {"fetch_recipient_public_key", "public_key, key_version", 3};
    case ActiveKeyRead::identityRow:
        return {"fetch_active_identity_key_row", "key_id, public_key", 2};
    case ActiveKeyRead::validateKeysExist:
        return {"validate_keys_exist", "public_key", 3};
    case ActiveKeyRead::versionCheck:
        break;
    }
    return {"check_public_key_version", "key_version", 3};
}

// An unreadable version becomes 0, which is below the 1 that publishIdentityKey writes. PeerKeys
// treats a missing version differently and takes it as 1.
qint64 keyVersionOf(const QJsonValue& value) { return core::jsonInteger(value).value_or(0); }

}  // namespace

// Each call is started in a statement of its own and then awaited: the GCC 12
// workaround (core/async.h).
SupabaseEncryptionBackend::ResilientQuery SupabaseEncryptionBackend::throughQueryService() {
    // The lambda captures nothing and takes its parameters by value, so they live in the
    // coroutine's own frame until the query is done. Whatever is used in its place must set data
    // whenever it reports success, because the fetches dereference it on that condition alone.
    return [](QString label, std::function<QCoro::Task<QJsonValue>()> operation, int attempts,
              qint64 timeoutMs) -> QCoro::Task<QueryResult<QJsonValue>> {
        auto result = co_await SupabaseQueryService::query(std::move(label), std::move(operation), attempts,
                                                           std::chrono::milliseconds(timeoutMs));
        co_return result;
    };
}

// An empty client source falls back to the shared SupabaseClient. The instance is looked up at
// each call of the source, not here, so the backend can be built before the client is needed. The
// query function has no such fallback and must be callable.
SupabaseEncryptionBackend::SupabaseEncryptionBackend(ResilientQuery query, ClientSource client)
    : query_(std::move(query)),
      client_(client ? std::move(client) : ClientSource([]() -> supabase::SupabaseClient& {
          return supabase::SupabaseClient::instance();
      })) {}

QCoro::Task<QueryResult<PublishedKeyRow>> SupabaseEncryptionBackend::fetchActiveKeyRow(
    QString userId, ActiveKeyRead read) {
    const KeyRead shape = keyRead(read);
    // The source is copied so that the operation captures no this: an attempt that runs later does
    // not depend on the backend still existing. The other methods do the same.
    auto client = client_;
    const QString columns = QString::fromLatin1(shape.columns);
    auto pending = query_(
        QString::fromLatin1(shape.label),
        [client, columns, userId]() {
            // The sort on key_version together with the limit settles on a single row when a user
            // has several active ones.
            return client()
                .from(QStringLiteral("user_public_keys"))
                .select(columns)
                .eq(QStringLiteral("user_id"), userId)
                .eq(QStringLiteral("is_active"), true)
                .order(QStringLiteral("key_version"), {false, false})
                .limit(1)
                .execute();
        },
        shape.attempts, kKeyReadTimeoutMs);
    auto answer = co_await std::move(pending);
    if (!answer.success) co_return failedAs<PublishedKeyRow>(answer);
    const auto row = firstRow(*answer.data);
    // Success without a value means that the user has no active key. PeerKeys answers this with
    // PeerHasNoKey, whereas it takes a failed read as no statement about the key.
    if (!row) co_return QueryResult<PublishedKeyRow>::found(std::nullopt);
    co_return QueryResult<PublishedKeyRow>::found(PublishedKeyRow{
        optionalText(row->value(QStringLiteral("key_id"))), optionalText(row->value(QStringLiteral("public_key"))),
        optionalInteger(row->value(QStringLiteral("key_version")))});
}

// Looks up who created one epoch of a conversation. An epoch that does not exist and one whose
// created_by is null give the same answer, a success without a value.
QCoro::Task<QueryResult<QString>> SupabaseEncryptionBackend::fetchGroupEpochCreatedBy(
    QString conversationId, qint64 epoch) {
    auto client = client_;
    auto pending = query_(
        QStringLiteral("fetch_group_epoch_created_by"),
        [client, conversationId, epoch]() {
            return client()
                .from(QStringLiteral("group_encryption_epochs"))
                .select(QStringLiteral("created_by"))
                .eq(QStringLiteral("conversation_id"), conversationId)
                .eq(QStringLiteral("epoch"), epoch)
                .maybeSingle()
                .execute();
        },
        kGroupReadAttempts, kGroupReadTimeoutMs);
    auto answer = co_await std::move(pending);
    if (!answer.success) co_return failedAs<QString>(answer);
    // maybeSingle is a one-row request, so the answer may be an object instead of a list; firstRow
    // takes both.
    const auto row = firstRow(*answer.data);
    co_return QueryResult<QString>::found(row ? optionalText(row->value(QStringLiteral("created_by")))
                                                            : std::nullopt);
}

// Fetches the wrapped group key meant for this one user. The conversation, epoch and target
// filters all have to match, and a success without a value means that no wrap was found for the
// user in that epoch.
QCoro::Task<QueryResult<GroupKeyWrapRow>> SupabaseEncryptionBackend::fetchOwnGroupKeyWrap(
    QString conversationId, qint64 epoch, QString userId) {
    auto client = client_;
    auto pending = query_(
        QStringLiteral("fetch_own_group_key_wrap"),
        [client, conversationId, epoch, userId]() {
            return client()
                .from(QStringLiteral("group_key_wraps"))
                .select(QStringLiteral("ciphertext, iv, auth_tag"))
                .eq(QStringLiteral("conversation_id"), conversationId)
                .eq(QStringLiteral("epoch"), epoch)
                .eq(QStringLiteral("target_user_id"), userId)
                .limit(1)
                .execute();
        },
        kGroupReadAttempts, kGroupReadTimeoutMs);
    auto answer = co_await std::move(pending);
    if (!answer.success) co_return failedAs<GroupKeyWrapRow>(answer);
    const auto row = firstRow(*answer.data);
    if (!row) co_return QueryResult<GroupKeyWrapRow>::found(std::nullopt);
    // Only the tag keeps the difference between absent and empty, and a wrap without one is
    // normal: rotateArguments sends auth_tag as null. A missing ciphertext or iv becomes an empty
    // string.
    co_return QueryResult<GroupKeyWrapRow>::found(
        GroupKeyWrapRow{row->value(QStringLiteral("ciphertext")).toString(), row->value(QStringLiteral("iv")).toString(),
                        optionalText(row->value(QStringLiteral("auth_tag")))});
}

QCoro::Task<QueryResult<qint64>> SupabaseEncryptionBackend::fetchLatestGroupEpoch(
    QString conversationId) {
    auto client = client_;
    auto pending = query_(
        QStringLiteral("fetch_latest_group_epoch"),
        [client, conversationId]() {
            // Sorting by epoch and taking one row stands in for a maximum: of the epochs 5, 6 and
            // 7 only 7 is sent back.
            return client()
                .from(QStringLiteral("group_encryption_epochs"))
                .select(QStringLiteral("epoch"))
                .eq(QStringLiteral("conversation_id"), conversationId)
                .order(QStringLiteral("epoch"), {false, std::nullopt})
                .limit(1)
                .execute();
        },
        kGroupReadAttempts, kGroupReadTimeoutMs);
    auto answer = co_await std::move(pending);
    if (!answer.success) co_return failedAs<qint64>(answer);
    const auto row = firstRow(*answer.data);
    // A conversation without epochs is a success without a value, so the caller can tell it from a
    // read that failed.
    co_return QueryResult<qint64>::found(row ? optionalInteger(row->value(QStringLiteral("epoch")))
                                                           : std::nullopt);
}

// Lists the participants without filtering on left_at, so people who have left are included. A
// caller that wants the present members must look at leftAt-style data in each row itself.
QCoro::Task<QueryResult<QList<ParticipantRow>>> SupabaseEncryptionBackend::fetchGroupParticipants(
    QString conversationId) {
    auto client = client_;
    auto pending = query_(
        QStringLiteral("fetch_group_participants"),
        [client, conversationId]() {
            return client()
                .from(QStringLiteral("participants"))
                .select(QStringLiteral("user_id, left_at"))
                .eq(QStringLiteral("conversation_id"), conversationId)
                .execute();
        },
        kGroupReadAttempts, kGroupReadTimeoutMs);
    auto answer = co_await std::move(pending);
    if (!answer.success) co_return failedAs<QList<ParticipantRow>>(answer);
    QList<ParticipantRow> rows;
    for (const auto& value : answer.data->toArray()) {
        const QJsonObject row = value.toObject();
        rows << ParticipantRow{row.value(QStringLiteral("user_id")).toString(),
                               optionalText(row.value(QStringLiteral("left_at")))};
    }
    // A list is a value even when it is empty, so this answers succeeded where the single-row
    // reads use found.
    co_return QueryResult<QList<ParticipantRow>>::succeeded(rows);
}

// Builds the named arguments of the rotation procedure; the keys must match its parameter names
// exactly. The wraps travel as an array of objects, one for each target user in the request's
// order.
QJsonObject SupabaseEncryptionBackend::rotateArguments(const RotateGroupEpochRequest& request) {
    QJsonArray wraps;
    for (const auto& wrap : request.wraps) {
        wraps.append(QJsonObject{{QStringLiteral("target_user_id"), wrap.targetUserId},
                                 {QStringLiteral("ciphertext"), wrap.ciphertext},
                                 {QStringLiteral("iv"), wrap.iv},
                                 {QStringLiteral("auth_tag"), QJsonValue::Null}});
    }
    QJsonObject args{{QStringLiteral("p_conversation_id"), request.conversationId},
                     {QStringLiteral("p_epoch"), request.epoch},
                     {QStringLiteral("p_creator_id"), request.creatorId},
                     {QStringLiteral("p_reason"), request.reason},
                     {QStringLiteral("p_wraps"), wraps}};
    // Left out altogether when absent, not sent as null, so the procedure sees a call without that
    // parameter.
    if (request.actorKeyId) args.insert(QStringLiteral("p_actor_key_id"), *request.actorKeyId);
    return args;
}

// Sends the new epoch and all its wraps in one procedure call, so the client never issues them as
// separate writes. The answer's content is not read: true says only that the call succeeded.
QCoro::Task<QueryResult<bool>> SupabaseEncryptionBackend::rotateGroupEpochAtomic(RotateGroupEpochRequest request) {
    auto client = client_;
    // Built once, outside the operation, so a second attempt sends exactly the same epoch and
    // wraps as the first.
    const QJsonObject args = rotateArguments(request);
    auto pending = query_(
        QStringLiteral("rotate_group_epoch_atomic"),
        [client, args]() { return client().rpc(QStringLiteral("rotate_group_epoch_atomic"), args); }, 2, 15000);
    auto answer = co_await std::move(pending);
    if (!answer.success) co_return failedAs<bool>(answer);
    co_return QueryResult<bool>::succeeded(true);
}

// Returns every key row of the user, active or not, with no sort or limit. This differs from
// fetchActiveKeyRow, which narrows to one active row, and leaves the judgement between rows to the
// caller.
QCoro::Task<QueryResult<QList<IdentityKeyRow>>> SupabaseEncryptionBackend::fetchIdentityKeyRows(QString userId) {
    auto client = client_;
    auto pending = query_(
        QStringLiteral("resolve_identity_state"),
        [client, userId]() {
            return client()
                .from(QStringLiteral("user_public_keys"))
                .select(QStringLiteral("key_id, public_key, key_version, is_active"))
                .eq(QStringLiteral("user_id"), userId)
                .execute();
        },
        2, 8000);
    auto answer = co_await std::move(pending);
    if (!answer.success) co_return failedAs<QList<IdentityKeyRow>>(answer);
    QList<IdentityKeyRow> rows;
    for (const auto& value : answer.data->toArray()) {
        const QJsonObject row = value.toObject();
        // Absent fields take defaults here: a row without a readable is_active counts as inactive,
        // and one without a key_id gets an empty id.
        rows << IdentityKeyRow{row.value(QStringLiteral("key_id")).toString(),
                               row.value(QStringLiteral("public_key")).toString(),
                               keyVersionOf(row.value(QStringLiteral("key_version"))),
                               row.value(QStringLiteral("is_active")).toBool()};
    }
    co_return QueryResult<QList<IdentityKeyRow>>::succeeded(rows);
}

// Publishes a key as the user's active one. The kind changes only the label given to the query;
// the row written is the same for a newly minted key and for one that was already on the device.
QCoro::Task<QueryResult<bool>> SupabaseEncryptionBackend::publishIdentityKey(IdentityKeyPublish row,
                                                                              IdentityPublish kind) {
    auto client = client_;
    // The version is fixed at 1, the value PeerKeys also assumes when a row has none.
    const QJsonObject values{{QStringLiteral("key_id"), row.keyId},
                             {QStringLiteral("user_id"), row.userId},
                             {QStringLiteral("public_key"), row.publicKey},
                             {QStringLiteral("key_version"), 1},
                             {QStringLiteral("algorithm"), QStringLiteral("ECDH_P256")},
                             {QStringLiteral("created_at"), row.createdAt},
                             {QStringLiteral("is_active"), true},
                             {QStringLiteral("key_type"), QStringLiteral("master")}};
    const QString label = kind == IdentityPublish::mintedKey ? QStringLiteral("publish_account_identity_key")
                                                              : QStringLiteral("publish_existing_local_identity_key");
    // An upsert fits the three attempts: one repeated after a lost answer can meet the row that
    // the earlier attempt already wrote.
    auto pending = query_(
        label, [client, values]() { return client().from(QStringLiteral("user_public_keys")).upsert(values).execute(); },
        3, 15000);
    auto answer = co_await std::move(pending);
    if (!answer.success) co_return failedAs<bool>(answer);
    co_return QueryResult<bool>::succeeded(true);
}

// Claims a key for a device through a procedure call. It is tried once, so a failure reaches the
// caller at once instead of after repeats.
QCoro::Task<QueryResult<bool>> SupabaseEncryptionBackend::claimIdentityKey(QString keyId, QString deviceId) {
    auto client = client_;
    const QJsonObject args{{QStringLiteral("p_key_id"), keyId}, {QStringLiteral("p_device_id"), deviceId}};
    auto pending = query_(
        QStringLiteral("claim_identity_key"),
        [client, args]() { return client().rpc(QStringLiteral("claim_identity_key"), args); }, 1, 8000);
    auto answer = co_await std::move(pending);
    if (!answer.success) co_return failedAs<bool>(answer);
    co_return QueryResult<bool>::succeeded(true);
}

// Asks the server to replace the identity key and to revoke the others, which is always requested
// here. On success the answer is the new key's id.
QCoro::Task<QueryResult<QString>> SupabaseEncryptionBackend::resetIdentityKey(QString publicKey,
                                                                                              QString deviceId) {
    auto client = client_;
    const QJsonObject args{{QStringLiteral("p_public_key"), publicKey},
                           {QStringLiteral("p_device_id"), deviceId},
                           {QStringLiteral("p_revoke_others"), true}};
    // One attempt only: after a lost answer, a repeat would send the reset a second time. The
    // timeout of 20 s is the longest in this class.
    auto pending = query_(
        QStringLiteral("reset_identity_key"),
        [client, args]() { return client().rpc(QStringLiteral("reset_identity_key"), args); }, 1, 20000);
    auto answer = co_await std::move(pending);
    if (!answer.success) co_return failedAs<QString>(answer);
    const QString keyId = answer.data->toString();
    // toString gives an empty string for an answer that is not a text, so both cases end as a
    // success without an id. The caller must check for the value as well as for success.
    co_return QueryResult<QString>::found(keyId.isEmpty() ? std::nullopt : std::optional<QString>(keyId));
}

}  // namespace velm::chat
