/*
 * Edits the reactions stored with messages and keeps two preference queues: reactions whose target
 * isn't stored yet, and ids of reaction messages to ingest again. The local edits go through
 * editReactions(), which parses the row's JSON into an ordered map, lets a callback change it and
 * writes it back. queuePendingReaction() records an entry both in memory and in the preferences;
 * applyPendingReactions() takes both copies, merges them and replays them through the same local
 * edits. It has to run once the target row exists, since the edits need that row.
 */
#include "velm_chat/services/data/reactions.h"

#include "core/async.h"
#include "core/date_time.h"
#include "core/ordered_json.h"
#include "platform/preferences.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/preference_json.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <stdexcept>

namespace velm::chat {

namespace {
const QString kPendingKey = QStringLiteral("pending_reactions_v1");
const QString kFailedIngestKey = QStringLiteral("velm_failed_reaction_ingest_ids");
constexpr int kFailedIngestLimit = 80;
constexpr int kFailedIngestMinLength = 8;

using PendingMap = std::vector<std::pair<QString, std::vector<PendingReaction>>>;

// The pointer leads into the map's own vector, so adding or erasing an emoji can invalidate it.
// Look the list up again after such a change.
QStringList* listOf(ReactionMap& map, const QString& emoji) {
    for (auto& [key, users] : map) {
        if (key == emoji) return &users;
    }
    return nullptr;
}

// Keeps the rule that no emoji is stored with an empty user list. The remaining emojis keep their
// order; one that comes back later is appended at the end.
void dropEmpty(ReactionMap& map) {
    map.erase(std::remove_if(map.begin(), map.end(), [](const auto& e) { return e.second.isEmpty(); }), map.end());
}

// Removes the user once from every emoji's list.
void removeUserOnce(ReactionMap& map, const QString& userId) {
    for (auto& entry : map) entry.second.removeOne(userId);
    dropEmpty(map);
}

// Unset fields are left out instead of written as null, and nonEmptyText() reads a missing field
// back as unset, so an entry survives the round trip unchanged.
core::OrderedJsonObject entryJson(const PendingReaction& r) {
    core::OrderedJsonObject o{{QStringLiteral("emoji"), r.emoji}, {QStringLiteral("senderId"), r.senderId}};
    if (r.reactionMessageId) o.insert(QStringLiteral("reactionMessageId"), *r.reactionMessageId);
    if (r.createdAt) o.insert(QStringLiteral("createdAt"), *r.createdAt);
    if (r.conversationId) o.insert(QStringLiteral("conversationId"), *r.conversationId);
    return o;
}

std::optional<QString> nonEmptyText(const QJsonValue& v) {
    const QString text = preference_json::textForm(v);
    if (text.isEmpty()) return std::nullopt;
    return text;
}

// Reads leniently: a target without a list, an element that isn't an object and an entry without a
// sender are skipped, and the rest is kept. An empty emoji is let through because it stands for a
// withdrawal.
PendingMap readPendingReactions(const std::optional<QJsonValue>& stored) {
    PendingMap out;
    try {
        const QByteArray text = preference_json::jsonText(stored);
        const QJsonDocument doc = QJsonDocument::fromJson(text);
        if (!doc.isObject()) return out;
        const QJsonObject object = doc.object();
        // QJsonObject sorts its keys, so the order of the targets is taken from the text itself
        // and the object serves just for lookup.
        for (const QString& target : core::objectKeysInOrder(text)) {
            const QJsonValue list = object.value(target);
            if (!list.isArray()) continue;
            std::vector<PendingReaction> entries;
            for (const QJsonValue& element : list.toArray()) {
                if (!element.isObject()) continue;
                const QJsonObject e = element.toObject();
                PendingReaction r{preference_json::textForm(e.value(QStringLiteral("emoji"))),
                                  preference_json::textForm(e.value(QStringLiteral("senderId"))),
                                  nonEmptyText(e.value(QStringLiteral("reactionMessageId"))),
                                  nonEmptyText(e.value(QStringLiteral("createdAt"))),
                                  nonEmptyText(e.value(QStringLiteral("conversationId")))};
                if (r.senderId.isEmpty()) continue;
                entries.push_back(std::move(r));
            }
            if (!entries.empty()) out.emplace_back(target, std::move(entries));
        }
    } catch (...) {
        Logger::warning(QStringLiteral("Could not read pending reactions from prefs: ") + core::currentExceptionText());
        out.clear();
    }
    return out;
}

// None removes the key.
std::optional<QJsonValue> pendingReactionsValue(const PendingMap& map) {
    if (map.empty()) return std::nullopt;
    core::OrderedJsonObject object;
    for (const auto& [target, entries] : map) {
        core::OrderedJsonArray list;
        for (const auto& e : entries) list.append(entryJson(e));
        object.insert(target, list);
    }
    return QJsonValue(object.toJsonString());
}

std::vector<PendingReaction>* entriesOf(PendingMap& map, const QString& target) {
    for (auto& [key, entries] : map) {
        if (key == target) return &entries;
    }
    return nullptr;
}

// A missing or unparsable time counts as 0, which sorts the entry before those with a time after
// 1970.
qint64 createdAtMs(const PendingReaction& r) {
    if (!r.createdAt) return 0;
    const auto parsed = core::DateTime::tryParse(*r.createdAt);
    return parsed ? parsed->millisecondsSinceEpoch() : 0;
}

// Creation order, then reaction message id; the first of each reaction message id.
void orderAndDeduplicate(std::vector<PendingReaction>& entries) {
    // Entries equal in time and id keep the order they came in, hence the stable sort. With times
    // 2000, none and 1000 the result is none, 1000, 2000.
    std::stable_sort(entries.begin(), entries.end(), [](const PendingReaction& a, const PendingReaction& b) {
        const qint64 ta = createdAtMs(a);
        const qint64 tb = createdAtMs(b);
        if (ta != tb) return ta < tb;
        return a.reactionMessageId.value_or(QString()) < b.reactionMessageId.value_or(QString());
    });
    QStringList seen;
    std::vector<PendingReaction> kept;
    for (auto& e : entries) {
        // The same reaction usually arrives twice, from memory and from the preferences, and its
        // message id reduces it to one. Entries without an id can't be matched and are all kept;
        // replaying one twice in a row leaves the same reactions.
        if (e.reactionMessageId) {
            if (seen.contains(*e.reactionMessageId)) continue;
            seen << *e.reactionMessageId;
        }
        kept.push_back(std::move(e));
    }
    entries = std::move(kept);
}
}  // namespace

// The cast holds only because every Reactions object is the base part of a DatabaseService. The
// protected destructor in the header fits this: the class isn't meant to stand alone.
DatabaseService& Reactions::service() { return static_cast<DatabaseService&>(*this); }

// A map with 👍 from a and b, then ❤️ from c, becomes {"👍":["a","b"],"❤️":["c"]}. The ordered
// object is needed because QJsonObject would sort the emojis.
QString Reactions::reactionsJson(const ReactionMap& reactions) {
    core::OrderedJsonObject object;
    for (const auto& [emoji, users] : reactions) object.insert(emoji, QJsonValue(QJsonArray::fromStringList(users)));
    return object.toJsonString();
}

// Stricter than the reader of the pending queue: one value that isn't a list, or one id that isn't
// text, rejects the whole column. The error is logged and the caller gets an empty map, the same
// as for a message without reactions.
ReactionMap Reactions::parseReactionsJson(const QString& json) {
    if (json.isEmpty() || json == u"{}") return {};
    try {
        const QByteArray text = json.toUtf8();
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
        if (error.error != QJsonParseError::NoError) throw std::runtime_error(error.errorString().toStdString());
        if (!doc.isObject()) throw std::runtime_error("reactions are not a JSON object");
        const QJsonObject object = doc.object();
        ReactionMap out;
        for (const QString& emoji : core::objectKeysInOrder(text)) {
            const QJsonValue users = object.value(emoji);
            if (!users.isArray()) throw std::runtime_error("the users of a reaction are not a list");
            QStringList ids;
            for (const QJsonValue& id : users.toArray()) {
                if (!id.isString()) throw std::runtime_error("a reacting user id is not text");
                ids << id.toString();
            }
            out.emplace_back(emoji, ids);
        }
        return out;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error parsing reactions JSON: ") + core::currentExceptionText());
        return {};
    }
}

// The callback returns whether the row must be written. Its false still makes this method return
// true, because the method's own false means just that the message doesn't exist. Exceptions are
// not caught here but in the public methods that call it.
template <typename Edit>
bool Reactions::editReactions(const QString& messageId, Edit edit) {
    ChatDatabase& db = ChatSession::requireDb();
    return db.transaction([&] {
        // The read belongs inside the transaction: with a map read earlier, the write could
        // overwrite a reaction added in between.
        const auto row = service().getMessageById(messageId);
        if (!row) return false;
        ReactionMap reactions = parseReactionsJson(row->reactions);
        if (!edit(reactions)) return true;
        MessagesCompanion change;
        change.reactions = reactionsJson(reactions);
        change.updatedAt = core::DateTime::now();
        db.update(change, Filter::raw(QStringLiteral("id = ?"), {messageId}));
        return true;
    });
}

// Moves the user by removing them everywhere and then adding them under the new emoji. With 👍 from
// a and b, a reacting ❤️ leaves 👍 from b and ❤️ from a, and the result is true. Reacting 👍 again
// returns false, but puts a behind b.
bool Reactions::addReactionLocally(const QString& messageId, const QString& emoji, const QString& userId) {
    try {
        bool added = false;
        const bool found = editReactions(messageId, [&](ReactionMap& reactions) {
            const QStringList* before = listOf(reactions, emoji);
            // This has to be settled before the removal below, after which the user would look new
            // under any emoji.
            added = !before || !before->contains(userId);
            removeUserOnce(reactions, userId);
            // A second lookup is needed: the removal may have erased this emoji's list or shifted
            // the others, so the earlier pointer no longer counts.
            if (QStringList* users = listOf(reactions, emoji)) {
                // The removal takes out one occurrence per list, so a user stored twice under this
                // emoji is still there and must not be appended again.
                if (!users->contains(userId)) users->append(userId);
            } else {
                reactions.emplace_back(emoji, QStringList{userId});
            }
            return true;
        });
        if (!found) {
            Logger::error(QStringLiteral("❌ Cannot add reaction: Message not found: ") + messageId);
            return false;
        }
        Logger::info(QStringLiteral("✅ Added reaction ") + emoji + QStringLiteral(" locally to message: ") + messageId);
        return added;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error adding reaction locally: ") + core::currentExceptionText());
        return false;
    }
}

void Reactions::removeReactionLocally(const QString& messageId, const QString& emoji, const QString& userId) {
    try {
        bool removed = false;
        const bool found = editReactions(messageId, [&](ReactionMap& reactions) {
            QStringList* users = listOf(reactions, emoji);
            // Without that emoji on the message nothing is written, and the row's update time
            // stays as it was.
            if (!users) return false;
            users->removeOne(userId);
            dropEmpty(reactions);
            removed = true;
            return true;
        });
        if (!found) {
            Logger::error(QStringLiteral("❌ Cannot remove reaction: Message not found: ") + messageId);
        } else if (removed) {
            Logger::info(QStringLiteral("✅ Removed reaction ") + emoji + QStringLiteral(" locally from message: ") +
                         messageId);
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error removing reaction locally: ") + core::currentExceptionText());
    }
}

// Also carries out a queued withdrawal, which names a sender but no emoji.
void Reactions::removeAllReactionsByUser(const QString& messageId, const QString& userId) {
    try {
        const bool found = editReactions(messageId, [&](ReactionMap& reactions) {
            removeUserOnce(reactions, userId);
            return true;
        });
        if (!found) {
            Logger::error(QStringLiteral("❌ Cannot remove reactions: Message not found: ") + messageId);
            return;
        }
        Logger::info(QStringLiteral("✅ Removed all reactions by ") + userId + QStringLiteral(" from message: ") +
                     messageId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error removing reactions by user: ") + core::currentExceptionText());
    }
}

// Replaces the column without reading it, so a local reaction missing from the given map is gone
// afterwards. Nothing is merged, which is why this needs no transaction of its own.
void Reactions::updateMessageReactions(const QString& messageId, const ReactionMap& reactions) {
    try {
        MessagesCompanion change;
        change.reactions = reactionsJson(reactions);
        change.updatedAt = core::DateTime::now();
        ChatSession::requireDb().update(change, Filter::raw(QStringLiteral("id = ?"), {messageId}));
        Logger::info(QStringLiteral("✅ Updated reactions for message: ") + messageId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error updating message reactions: ") + core::currentExceptionText());
    }
}

// Empty optional texts are stored as unset, so later checks need to test only for presence. An
// empty emoji is kept as it is, since it means a withdrawal.
void Reactions::queuePendingReaction(const QString& targetMessageId, const QString& emoji, const QString& senderId,
                                     const std::optional<QString>& createdAt, const QString& reactionMessageId,
                                     const std::optional<QString>& conversationId) {
    PendingReaction entry{emoji, senderId};
    if (conversationId && !conversationId->isEmpty()) entry.conversationId = *conversationId;
    if (!reactionMessageId.isEmpty()) entry.reactionMessageId = reactionMessageId;
    if (createdAt && !createdAt->isEmpty()) entry.createdAt = *createdAt;
    // The memory copy comes first: if the preference update throws, this thread context can still
    // apply the reaction.
    pending_[targetMessageId].push_back(entry);
    try {
        platform::Preferences::instance().update(kPendingKey, [&](const std::optional<QJsonValue>& stored) {
            // The map is rebuilt from the value handed to the update, not from pending_, so
            // entries queued by other contexts are preserved.
            PendingMap map = readPendingReactions(stored);
            if (auto* entries = entriesOf(map, targetMessageId)) {
                entries->push_back(entry);
            } else {
                map.emplace_back(targetMessageId, std::vector<PendingReaction>{entry});
            }
            return pendingReactionsValue(map);
        });
    } catch (...) {
        Logger::warning(QStringLiteral("Could not persist pending reactions to prefs: ") +
                        core::currentExceptionText());
    }
    Logger::info(QStringLiteral("⏳ Queued pending reaction ") + emoji + QStringLiteral(" for message: ") +
                 targetMessageId);
}

void Reactions::applyPendingReactions(const QString& targetMessageId) {
    // Takes the entries out of memory at once, so a second call for the same target doesn't replay
    // them.
    std::vector<PendingReaction> entries = pending_.take(targetMessageId);
    try {
        platform::Preferences::instance().update(kPendingKey, [&](const std::optional<QJsonValue>& stored) {
            PendingMap map = readPendingReactions(stored);
            auto it = std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.first == targetMessageId; });
            // Handing back the stored value leaves the queue unchanged when it holds nothing for
            // this target.
            if (it == map.end()) return stored;
            // Copied before the erase, which destroys the stored entries. From here on they exist
            // only in this local list.
            entries.insert(entries.end(), it->second.begin(), it->second.end());
            map.erase(it);
            return pendingReactionsValue(map);
        });
    } catch (...) {
        Logger::warning(QStringLiteral("Could not persist pending reactions to prefs: ") +
                        core::currentExceptionText());
    }
    if (entries.empty()) return;
    orderAndDeduplicate(entries);
    Logger::info(QStringLiteral("📬 Applying %1 pending reactions to message: ").arg(entries.size()) + targetMessageId);
    std::optional<QString> targetConversation;
    try {
        // If the row is missing or can't be read, the conversation stays unset. Entries that name
        // a conversation are then dropped below, because a set value never equals an unset one;
        // entries without one are still tried.
        if (const auto target = service().getMessageById(targetMessageId)) targetConversation = target->conversationId;
    } catch (...) {
        Logger::warning(QStringLiteral("Could not read the target of pending reactions: ") + core::currentExceptionText());
    }
    for (const auto& e : entries) {
        if (e.senderId.isEmpty()) continue;
        if (e.conversationId && e.conversationId != targetConversation) {
            Logger::warning(QStringLiteral("REACTION: dropping a pending reaction for ") + targetMessageId +
                            QStringLiteral(" posted in another conversation"));
            continue;
        }
        // Replaying in creation order makes the sender's latest action win: 👍 at 1000 and a
        // withdrawal at 2000 leave nothing, while a withdrawal at 1000 and 👍 at 2000 leave 👍.
        if (e.emoji.isEmpty()) {
            removeAllReactionsByUser(targetMessageId, e.senderId);
        } else {
            addReactionLocally(targetMessageId, e.emoji, e.senderId);
        }
    }
}

void Reactions::enqueueFailedReactionIngest(const QString& reactionMessageId) {
    if (reactionMessageId.isEmpty()) return;
    try {
        // Stays unset when the id was already queued, which skips the log line below.
        std::optional<qsizetype> length;
        platform::Preferences::instance().update(kFailedIngestKey, [&](const std::optional<QJsonValue>& stored) {
            QStringList ids = preference_json::textList(stored);
            // A repeated id keeps its old place, so failing again doesn't move it away from the
            // end that is trimmed first.
            if (ids.contains(reactionMessageId)) return stored;
            // Appended before trimming: with 80 ids queued the list grows to 81, then the oldest
            // is dropped and the new one stays.
            ids << reactionMessageId;
            while (ids.size() > kFailedIngestLimit) ids.removeFirst();
            length = ids.size();
            return std::optional<QJsonValue>(preference_json::listValue(ids));
        });
        if (!length) return;
        Logger::info(QStringLiteral("⏳ enqueueFailedReactionIngest: ") + reactionMessageId +
                     QStringLiteral(" (queue=%1)").arg(*length));
    } catch (...) {
        Logger::warning(QStringLiteral("enqueueFailedReactionIngest: ") + core::currentExceptionText());
    }
}

// Reads and clears the queue in one update, so an id added at the same moment is either returned
// here or left for the next call. The caller then holds the only copy and must enqueue again
// whatever fails once more.
QStringList Reactions::takeAllFailedReactionIngestIds() {
    try {
        QStringList ids;
        platform::Preferences::instance().update(kFailedIngestKey, [&](const std::optional<QJsonValue>& stored) {
            ids = preference_json::textList(stored);
            // An empty result removes the key.
            return std::optional<QJsonValue>();
        });
        // Ids shorter than 8 units are discarded after the queue was cleared, so they don't come
        // back on a later call.
        ids.removeIf([](const QString& id) { return id.size() < kFailedIngestMinLength; });
        return ids;
    } catch (...) {
        Logger::warning(QStringLiteral("takeAllFailedReactionIngestIds: ") + core::currentExceptionText());
        return {};
    }
}

}  // namespace velm::chat
