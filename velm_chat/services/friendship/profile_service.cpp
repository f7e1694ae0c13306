/*
 * Reads and writes rows of the "profiles" table and objects in the "avatars" bucket through one
 * backend client, as coroutines that log an exception and answer false or none. Sign-in goes
 * through ensureCurrentUserProfile, which looks for the row and inserts one when none is found. A
 * new picture is uploaded first and then named in the row. Removal runs the other way: read the
 * address, delete the object it leads to, then clear the column. Nothing is cached here, so each
 * call asks the backend again.
 */
#include "velm_chat/services/friendship/profile_service.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/date_time.h"
#include "supabase/http_transport.h"
#include "supabase/errors.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_chat/utils/logger.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <typeinfo>

namespace velm::chat {

namespace {

// Rethrows the stored exception so that the handlers can sort it by type, tried from top to
// bottom: a backend error gives its own kind, another standard exception its runtime type name,
// which differs between compilers, and the rest "unknown". The result is meant for the log, not
// for comparing.
QString kindOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const supabase::BackendException& e) {
        return e.kind();
    } catch (const std::exception& e) {
        return QString::fromUtf8(typeid(e).name());
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

}  // namespace

ProfileService::ProfileService(supabase::SupabaseClient* client) : client_(client) {}

// Looked up at each use, not at construction, so a service built without a client takes the
// instance current at the time of the call. A client that was passed in is not owned and has to
// outlive the service.
supabase::SupabaseClient& ProfileService::client() const {
    return client_ ? *client_ : supabase::SupabaseClient::instance();
}

QString ProfileService::localTimestamp() {
    // Milliseconds since the epoch become a local QDateTime, so the same instant gives different
    // text in different time zones. Milliseconds are padded to three digits: 7 ms past the second
    // ends in ".007".
    return QDateTime::fromMSecsSinceEpoch(core::clock().nowMs()).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

// False means either that there is no such row or that the query failed; the log alone tells them
// apart. ensureCurrentUserProfile can live with that, because its insert then meets the existing
// row and createUserProfile counts this as success.
QCoro::Task<bool> ProfileService::profileExists(QString userId) {
    try {
        auto query = client().from(QStringLiteral("profiles")).select(QStringLiteral("id")).eq(QStringLiteral("id"), userId);
        query.maybeSingle().timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
        auto pending = query.execute();
        const QJsonValue row = co_await std::move(pending);
        // With maybeSingle a hit arrives as one JSON object, so anything else counts as no row.
        co_return row.isObject();
    } catch (...) {
        Logger::error(QStringLiteral("Error checking profile existence: ") + core::currentExceptionText());
    }
    co_return false;
}

QCoro::Task<bool> ProfileService::createUserProfile(QString userId, QString username, QString displayName,
                                                    std::optional<QString> avatarUrl) {
    Logger::info(QStringLiteral("Creating profile for user: ") + username + QStringLiteral(" (ID: ") + userId +
                 QStringLiteral(")"));
    Logger::info(QStringLiteral("   Display name: ") + displayName);
    // Kept beyond the handler because both the message text and the exception's type are needed
    // below to tell an existing row from a real failure.
    std::exception_ptr failure;
    try {
        // The row's times are the server's defaults, never the device's clock.
        const QJsonObject row{{"id", userId},
                              {"username", username},
                              {"display_name", displayName},
                              {"avatar_url", avatarUrl ? QJsonValue(*avatarUrl) : QJsonValue()}};
        auto query = client().from(QStringLiteral("profiles")).insert(row);
        // Asks for the inserted row back; it is only logged, and success does not depend on its
        // content.
        query.select().timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
        auto pending = query.execute();
        const QJsonValue answer = co_await std::move(pending);
        Logger::info(QStringLiteral("Profile created successfully for user: ") + username);
        Logger::info(QStringLiteral("   Response: ") +
                     QString::fromUtf8(QJsonDocument::fromVariant(answer.toVariant()).toJson(QJsonDocument::Compact)));
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    const QString text = core::exceptionText(failure);
    // The decision rests on the wording of the error, so a change in that wording would turn an
    // existing profile into a reported failure.
    if (text.contains(QLatin1String("duplicate")) || text.contains(QLatin1String("already exists"))) {
        Logger::info(QStringLiteral("Profile already exists for user: ") + username + QStringLiteral(" - skipping creation"));
        co_return true;
    }
    Logger::error(QStringLiteral("Error creating profile: ") + text);
    Logger::error(QStringLiteral("   User ID: ") + userId);
    Logger::error(QStringLiteral("   Username: ") + username);
    Logger::error(QStringLiteral("   Error type: ") + kindOf(failure));
    co_return false;
}

// Each missing value falls back to the next source. The username comes from the metadata, else
// from the email's part before the "@", else from the id: an id starting "1234abcd-" gives
// "user_1234abcd". The display name falls back to whichever username was chosen. Without a
// signed-in user nothing is queried and the answer is false.
QCoro::Task<bool> ProfileService::ensureCurrentUserProfile() {
    try {
        const auto user = client().auth().currentUser();
        if (!user) co_return false;
        const bool exists = co_await profileExists(user->id);
        if (exists) co_return true;
        // A missing or non-string entry reads as empty, which is what triggers the fallbacks
        // below.
        const auto metaText = [&](const char* key) {
            const QJsonValue v = user->userMetadata.value(QLatin1String(key));
            return v.isString() ? v.toString() : QString();
        };
        QString username = metaText("username");
        if (username.isEmpty() && user->email) username = user->email->section(QLatin1Char('@'), 0, 0);
        if (username.isEmpty()) username = QStringLiteral("user_") + user->id.left(8);
        QString name = metaText("name");
        if (name.isEmpty()) name = username;
        const QString avatar = metaText("avatar_url");
        const std::optional<QString> avatarUrl = avatar.isEmpty() ? std::nullopt : std::optional<QString>(avatar);
        const bool made = co_await createUserProfile(user->id, username, name, avatarUrl);
        co_return made;
    } catch (...) {
        Logger::error(QStringLiteral("Error ensuring user profile: ") + core::currentExceptionText());
    }
    co_return false;
}

QCoro::Task<bool> ProfileService::updateUserProfile(QString userId, std::optional<QString> avatarUrl) {
    Logger::info(QStringLiteral("Updating profile for user: ") + userId);
    try {
        // updated_at is the server's, stamped by a trigger: the device's clock plays no part.
        const QJsonObject change{{"avatar_url", avatarUrl ? QJsonValue(*avatarUrl) : QJsonValue()}};
        Logger::info(QStringLiteral("   Update data: ") +
                     QString::fromUtf8(QJsonDocument(change).toJson(QJsonDocument::Compact)));
        auto query = client().from(QStringLiteral("profiles")).update(change);
        // Asks for the ids of the changed rows. An update whose filter matches nothing is no error
        // to the backend, so the returned list is the only sign that a row was written; when it is
        // empty, the throw below leads into this method's own handler.
        query.eq(QStringLiteral("id"), userId).select(QStringLiteral("id"));
        query.timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
        auto pending = query.execute();
        const QJsonValue rows = co_await std::move(pending);
        // Row-level security turns another user's row into no row at all.
        if (rows.toArray().isEmpty()) throw std::runtime_error("no profile row was updated");
        Logger::info(QStringLiteral("Profile updated successfully"));
        co_return true;
    } catch (...) {
        Logger::error(QStringLiteral("Error updating profile: ") + core::currentExceptionText());
    }
    co_return false;
}

QCoro::Task<std::optional<QString>> ProfileService::uploadAndSetAvatar(QByteArray jpeg, QString userId) {
    // The millisecond in the name gives a later upload a new path and so a new address: user "u1"
    // at 5000 gives "u1/avatar_5000.jpg". avatarObjectPath later recovers this path from the
    // address.
    const QString path = userId + QStringLiteral("/avatar_") + QString::number(core::clock().nowMs()) +
                         QStringLiteral(".jpg");
    QString url;
    try {
        // The storage defaults: each picture is a new object, never one overwritten.
        const supabase::UploadOptions options;
        const auto storage = client().storage();
        auto pending = storage.upload(QStringLiteral("avatars"), path, jpeg, options);
        co_await std::move(pending);
        url = storage.publicUrl(QStringLiteral("avatars"), path).toString();
    } catch (...) {
        Logger::error(QStringLiteral("Avatar upload failed: ") + core::currentExceptionText());
        co_return std::nullopt;
    }
    // Runs only after the upload has succeeded, so the profile is not pointed at a picture that
    // was never stored.
    const bool updated = co_await updateUserProfile(userId, url);
    if (!updated) co_return std::nullopt;
    co_return url;
}

// No row, a null column and a failed query all give none. A caller cannot tell them apart, and
// removeAvatar then skips the deletion but still clears the column.
QCoro::Task<std::optional<QString>> ProfileService::getUserAvatarUrl(QString userId) {
    try {
        auto query = client().from(QStringLiteral("profiles")).select(QStringLiteral("avatar_url"));
        query.eq(QStringLiteral("id"), userId).maybeSingle().timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
        auto pending = query.execute();
        const QJsonValue row = co_await std::move(pending);
        const QJsonValue url = row.toObject().value(QLatin1String("avatar_url"));
        if (url.isString()) co_return url.toString();
    } catch (...) {
        Logger::error(QStringLiteral("Failed to get user avatar URL: ") + core::currentExceptionText());
    }
    co_return std::nullopt;
}

std::optional<QString> ProfileService::avatarObjectPath(const QString& avatarUrl) {
    // Decoding comes before the split, so an escaped slash or dot is seen below as what it stands
    // for. A path "/x/avatars/u1/avatar_5.jpg" gives the segments x, avatars, u1 and avatar_5.jpg,
    // the bucket at index 1, and "u1/avatar_5.jpg" as the result.
    const QStringList segments = QUrl(avatarUrl).path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const qsizetype bucket = segments.indexOf(QStringLiteral("avatars"));
    // The index is -1 when the bucket's name is absent; when it is the last segment, no object
    // name follows it.
    if (bucket < 0 || bucket == segments.size() - 1) return std::nullopt;
    const QStringList rest = segments.mid(bucket + 1);
    for (const QString& segment : rest)
        if (segment == QLatin1String(".") || segment == QLatin1String("..")) return std::nullopt;
    return rest.join(QLatin1Char('/'));
}

QCoro::Task<bool> ProfileService::deleteAvatarObject(QString avatarUrl) {
    const std::optional<QString> path = avatarObjectPath(avatarUrl);
    if (!path) {
        Logger::warning(QStringLiteral("Could not extract file path from avatar URL"));
        co_return false;
    }
    try {
        // The backend answers with the list of objects it removed, and that list decides the
        // result.
        auto removing = client().storage().remove(QStringLiteral("avatars"), QStringList{*path});
        const QJsonValue removed = co_await std::move(removing);
        // Row-level security turns another user's object into no object removed.
        co_return !removed.toArray().isEmpty();
    } catch (...) {
        Logger::error(QStringLiteral("Failed to delete avatar from storage: ") + core::currentExceptionText());
    }
    co_return false;
}

QCoro::Task<bool> ProfileService::removeAvatar(QString userId) {
    // Has to come before the column is cleared: the stored address is the only place from which
    // the object's path can be found.
    const std::optional<QString> current = co_await getUserAvatarUrl(userId);
    if (current && !current->isEmpty()) co_await deleteAvatarObject(*current);
    // Runs whatever became of the object, so a picture that could not be deleted does not keep the
    // profile pointing at it.
    const bool cleared = co_await updateUserProfile(userId, std::nullopt);
    if (!cleared) Logger::error(QStringLiteral("Failed to remove avatar URL from database"));
    co_return cleared;
}

}  // namespace velm::chat
