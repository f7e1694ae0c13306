/*
 * Keeps link metadata on disk in one JSON file inside the signed-in account's folder. Lookups read
 * the whole file into a list in file order and search it for the address; a write reads the same
 * list, changes one entry, trims the list and writes everything back. The asynchronous calls fix
 * the path first, then wait for one mutex and do the file work on a worker, while the synchronous
 * read does the same lookup on the calling thread. All paths hang on the support folder held in
 * one process-wide string, so until it is recorded lookups find nothing and writes store nothing.
 */
#include "velm_rodavuz/services/link_preview/link_preview_persistent_cache.h"

#include "core/clock.h"
#include "core/json_member.h"
#include "core/ordered_json.h"
#include "core/worker.h"
#include "platform/app_folders.h"
#include "platform/private_files.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace velm::app {

namespace {

// Empty means not recorded yet, and every path built from it is then empty too.
QString gSupportDir;

const QString kFileName = QStringLiteral("link_preview_og_v1.json");

using Entries = std::vector<std::pair<QString, QJsonValue>>;

// The entries of the file in the order they stand; empty for a missing, empty or broken file.
Entries readEntries(const QString& path) {
    QFile file(path);
    // An empty path stands for no folder or no account and is answered like a missing file.
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return {};
    const QByteArray text = file.readAll();
    // Only the "entries" member is looked at, so the "version" number written beside it has no
    // effect on reading.
    const QByteArray entriesText = core::objectMemberText(text, QStringLiteral("entries"));
    const QJsonDocument doc = QJsonDocument::fromJson(entriesText);
    if (!doc.isObject()) return {};
    const QJsonObject object = doc.object();
    Entries out;
    // QJsonObject sorts its keys, so the order comes from the text itself and only the values from
    // the parsed object.
    for (const QString& key : core::objectKeysInOrder(entriesText)) out.emplace_back(key, object.value(key));
    return out;
}

// Null and absent both become no value, and a string comes back unchanged. With anyValue, true
// becomes "true", 12.5 becomes "12.5", and an array or object becomes its compact JSON text.
std::optional<QString> text(const QJsonValue& v, bool anyValue) {
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (v.isString()) return v.toString();
    if (!anyValue) return std::nullopt;
    if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (v.isDouble()) return QString::number(v.toDouble());
    return QString::fromUtf8(core::compactJson(v));
}

// The four fields as texts; when one holds something else, all four as their text forms.
LinkMetadata metadataFromEntry(const QJsonObject& meta) {
    static const char* const kKeys[] = {"title", "description", "image", "url"};
    bool other = false;
    // One pass over all four fields comes first because a single odd value switches the reading of
    // all of them. With title 5 and description "x", the result is "5" and "x"; null or absent
    // fields do not count as odd.
    for (const char* key : kKeys) {
        const QJsonValue v = meta.value(QLatin1String(key));
        if (!v.isUndefined() && !v.isNull() && !v.isString()) other = true;
    }
    LinkMetadata m;
    m.title = text(meta.value(QStringLiteral("title")), other);
    m.description = text(meta.value(QStringLiteral("description")), other);
    m.image = text(meta.value(QStringLiteral("image")), other);
    m.url = text(meta.value(QStringLiteral("url")), other);
    return m;
}

// No value means the address is not on file, which makes resolve() fetch it; a negative answer
// means it is on file as a failure, which stops the fetch. Keep the two apart.
std::optional<PersistedLinkPreview> lookup(const QString& path, const QString& fetchUrl, bool requireMeta) {
    const Entries entries = readEntries(path);
    for (const auto& [key, value] : entries) {
        if (key != fetchUrl) continue;
        const QJsonObject entry = value.toObject();
        const QJsonValue ok = entry.value(QStringLiteral("ok"));
        const QJsonObject meta = entry.value(QStringLiteral("meta")).toObject();
        // Only a real boolean true counts, so "ok": 1 or an entry that is no object reads as
        // negative. requireMeta decides the case of an ok entry with a missing or empty "meta":
        // read() takes it as negative, readSync() as positive with four unset fields.
        const bool positive = ok.isBool() && ok.toBool() && (!requireMeta || !meta.isEmpty());
        if (!positive) return PersistedLinkPreview{std::nullopt, true};
        return PersistedLinkPreview{metadataFromEntry(meta), false};
    }
    return std::nullopt;
}

// Unset fields are written as null, so "meta" holds its four keys even for a page that gave
// nothing, and read() does not take it for an empty one.
QJsonValue orNull(const std::optional<QString>& v) { return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null); }

// The four known fields go in first to fix their order; the second loop then brings along whatever
// else the file held, so a rewrite does not lose it.
core::OrderedJsonObject orderedMeta(const QJsonObject& meta) {
    core::OrderedJsonObject out;
    for (const char* key : {"title", "description", "image", "url"}) out.insert(QLatin1String(key), meta.value(QLatin1String(key)));
    for (auto it = meta.begin(); it != meta.end(); ++it) out.insert(it.key(), it.value());
    return out;
}

// An entry as written: "ok", "ts" and "meta" first, in that order, then anything else it holds.
core::OrderedJsonObject orderedEntry(const QJsonObject& entry) {
    core::OrderedJsonObject out;
    for (const char* key : {"ok", "ts"})
        if (entry.contains(QLatin1String(key))) out.insert(QLatin1String(key), entry.value(QLatin1String(key)));
    // A "meta" that is not an object is dropped here, as the loop below passes over that key.
    if (entry.value(QStringLiteral("meta")).isObject()) out.insert(QStringLiteral("meta"), orderedMeta(entry.value(QStringLiteral("meta")).toObject()));
    for (auto it = entry.begin(); it != entry.end(); ++it)
        if (it.key() != u"meta") out.insert(it.key(), it.value());
    return out;
}

// Tells whether an entry can be ranked by age: it must be an object whose "ts" is a whole number.
// 1500 passes; 1.5, "1500" or a missing "ts" does not, and then *ts is left untouched.
bool integerTs(const QJsonValue& entry, double* ts) {
    const QJsonValue v = entry.toObject().value(QStringLiteral("ts"));
    if (!entry.isObject() || !v.isDouble() || std::floor(v.toDouble()) != v.toDouble()) return false;
    *ts = v.toDouble();
    return true;
}

// Asked anew on each call, so the path follows the account signed in at that moment.
QString filePath() {
    const QString dir = link_preview_support::recordedDir();
    return dir.isEmpty() ? QString() : dir + QLatin1Char('/') + kFileName;
}

// The file with the entry for `fetchUrl` put in, the oldest let go past the limit; what
// failed, or empty.
QString writeEntry(const QString& path, const QString& fetchUrl, bool negative, const std::optional<LinkMetadata>& metadata,
                   double now) {
    // A broken file reads as no entries, so the next write replaces it with one that holds just
    // the new entry.
    Entries entries = readEntries(path);
    QJsonObject entry{{QStringLiteral("ok"), !negative},
                      {QStringLiteral("ts"), now}};
    // metadata is dereferenced only here, so a positive write must bring one; write() turns away
    // the other case before it gets this far.
    if (!negative) {
        entry.insert(QStringLiteral("meta"), QJsonObject{{QStringLiteral("title"), orNull(metadata->title)},
                                                         {QStringLiteral("description"), orNull(metadata->description)},
                                                         {QStringLiteral("image"), orNull(metadata->image)},
                                                         {QStringLiteral("url"), orNull(metadata->url)}});
    }
    auto same = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == fetchUrl; });
    // A known address keeps its place in the file and gets a new "ts", so the count does not grow.
    // Its age for the trimming below starts again.
    if (same != entries.end()) same->second = entry;
    else entries.emplace_back(fetchUrl, entry);
    // With 80 entries on file and one new address the list holds 81, so one round removes the
    // entry with the smallest "ts". A longer list, such as 83, takes three rounds.
    while (int(entries.size()) > LinkPreviewPersistentCache::kMaxEntries) {
        auto oldest = entries.end();
        double oldestTs = 0;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            double ts = 0;
            // The strict comparison lets the entry nearer the start of the file go first when two
            // have the same "ts".
            if (integerTs(it->second, &ts) && (oldest == entries.end() || ts < oldestTs)) {
                oldest = it;
                oldestTs = ts;
            }
        }
        // Entries without a whole "ts" are never chosen; without this stop, a list of nothing else
        // would erase at end().
        if (oldest == entries.end()) break;
        entries.erase(oldest);
    }
    core::OrderedJsonObject members;
    for (const auto& [key, value] : entries) {
        // Values that are no objects go back as they were read.
        if (value.isObject()) members.insert(key, orderedEntry(value.toObject()));
        else members.insert(key, value);
    }
    core::OrderedJsonObject root;
    root.insert(QStringLiteral("version"), 1);
    root.insert(QStringLiteral("entries"), members);
    QString error;
    // The folder may not exist before the first write for an account, so it is made before the
    // file.
    if (!platform::ensurePrivateFolder(QFileInfo(path).path())) return QStringLiteral("no folder");
    if (!platform::writePrivateFile(path, root.toJson(), &error)) return error.isEmpty() ? QStringLiteral("not written") : error;
    return QString();
}

}  // namespace

namespace link_preview_support {
QString recordedDir() {
    // Below the signed-in account's folder: one account's clear never reaches another's.
    if (gSupportDir.isEmpty()) return {};
    // The account is looked up on every call and not stored, so a sign-in or sign-out takes effect
    // at once.
    return chat::MediaPathResolver::sessionAccountFolder(gSupportDir).value_or(QString());
}
void record() {
    // The first recorded folder stays. If asking the platform throws, the string remains empty and
    // the next call tries again.
    if (!gSupportDir.isEmpty()) return;
    try {
        gSupportDir = platform::AppFolders::instance().applicationSupport();
    } catch (...) {
    }
}
void forgetForTests() { gSupportDir.clear(); }
}  // namespace link_preview_support

LinkPreviewPersistentCache& LinkPreviewPersistentCache::instance() {
    static LinkPreviewPersistentCache cache;
    return cache;
}

// Never suspends; it is a task only so that callers can await it like the others.
QCoro::Task<> LinkPreviewPersistentCache::prepareSupportDir() {
    link_preview_support::record();
    co_return;
}

QCoro::Task<std::optional<PersistedLinkPreview>> LinkPreviewPersistentCache::read(QString fetchUrl) {
    // The file of the account that asked, even when another signs in while this waits its turn.
    const QString path = filePath();
    // Held until the lookup is back, so a read does not overlap a write made through this object.
    auto guard = co_await mutex_.lock();
    link_preview_support::record();
    // The file is read and parsed on a worker: a bubble's preview asks while its row is made.
    auto readFile = [path, fetchUrl] { return lookup(path, fetchUrl, true); };
    std::optional<PersistedLinkPreview> found = co_await core::runOnWorker(readFile);
    co_return found;
}

// Reads and parses the file on the calling thread, so its cost falls on the caller each time.
std::optional<PersistedLinkPreview> LinkPreviewPersistentCache::readSync(const QString& fetchUrl) const {
    return lookup(filePath(), fetchUrl, false);
}

QCoro::Task<> LinkPreviewPersistentCache::write(QString fetchUrl, bool negative, std::optional<LinkMetadata> metadata) {
    // writeEntry() would dereference the missing metadata.
    if (!negative && !metadata) co_return;
    const QString path = filePath();
    auto guard = co_await mutex_.lock();
    link_preview_support::record();
    if (path.isEmpty()) co_return;
    // Read, changed and written whole, with a sync to disk: on a worker, one write at a time.
    auto writeFile = [path, fetchUrl, negative, metadata, now = double(core::clock().nowMicros() / 1000)] {
        return writeEntry(path, fetchUrl, negative, metadata, now);
    };
    const QString error = co_await core::runOnWorker(writeFile);
    // A failed write is only logged: the caller goes on with its answer, and the entry is missing
    // from disk.
    if (!error.isEmpty()) Logger::warning(QStringLiteral("link_preview_persistent_cache: write failed: ") + error);
}

}  // namespace velm::app
