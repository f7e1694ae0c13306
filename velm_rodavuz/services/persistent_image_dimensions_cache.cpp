/*
 * Holds image sizes in one process-wide State and mirrors them to a JSON file. A lookup reads the
 * map; a recording updates it, marks the state dirty and arms a timer whose flush rewrites the
 * whole file. Loading is tried once per bound file, and failures to read or write are logged, not
 * passed on, so the sizes in memory go on serving. A file must be bound before lookups and
 * recordings have any effect.
 */
#include "velm_rodavuz/services/persistent_image_dimensions_cache.h"

#include "core/clock.h"
#include "core/ordered_json.h"
#include "platform/app_folders.h"
#include "velm_rodavuz/utils/logger.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>
#include <deque>
#include <stdexcept>

namespace velm::app {

namespace {
const QString kTag = QStringLiteral("velm_chat");

// sizes and order hold the same ids, each once in order; code that adds or removes an id must
// change both.
struct State {
    QString file;  // empty until bound
    bool loaded = false;
    QHash<QString, QSizeF> sizes;
    std::deque<QString> order;  // ids, oldest recorded first
    bool dirty = false;
    core::TimerHandle flushTimer;
};

State& state() {
    static State s;
    return s;
}

bool usable(qreal v) { return std::isfinite(v) && v > 0; }

void store(State& s, const QString& id, QSizeF size) {
    // An id recorded again keeps its old place, so age counts from the first recording.
    if (!s.sizes.contains(id)) s.order.push_back(id);
    s.sizes.insert(id, size);
}

// Halves away from zero.
qint64 rounded(qreal v) { return qint64(std::llround(v)); }
}  // namespace

void PersistentImageDimensionsCache::init() {
    State& s = state();
    if (s.file.isEmpty())
        s.file = platform::AppFolders::instance().applicationSupport() + QStringLiteral("/image_intrinsic_dimensions.json");
    loadFromDisk();
}

void PersistentImageDimensionsCache::bindForTests(const QString& file) {
    State& s = state();
    // The pending flush is cancelled first, so that it does not run against the new binding.
    s.flushTimer.cancel();
    s = State();
    s.file = file;
}

std::optional<QSizeF> PersistentImageDimensionsCache::intrinsicSizeFor(const QString& messageId) {
    State& s = state();
    if (s.file.isEmpty()) return std::nullopt;
    if (!s.loaded) loadFromDisk();
    auto it = s.sizes.constFind(messageId);
    if (it == s.sizes.constEnd()) return std::nullopt;
    return *it;
}

void PersistentImageDimensionsCache::recordIntrinsic(const QString& messageId, qreal width, qreal height) {
    State& s = state();
    if (!usable(width) || !usable(height) || s.file.isEmpty()) return;
    auto it = s.sizes.constFind(messageId);
    if (it != s.sizes.constEnd() && it->width() == width && it->height() == height) return;
    store(s, messageId, QSizeF(width, height));
    // A loop, because loading does not apply the limit: after a file with 8005 ids, the next new
    // id makes 8006 and the six oldest leave.
    while (int(s.order.size()) > kMaxEntries) {
        s.sizes.remove(s.order.front());
        s.order.pop_front();
    }
    s.dirty = true;
    scheduleFlush();
}

void PersistentImageDimensionsCache::scheduleFlush() {
    State& s = state();
    s.flushTimer = core::clock().singleShot(kFlushDelayMs, [] { flushNow(); });
}

void PersistentImageDimensionsCache::flushNow() {
    State& s = state();
    if (!s.dirty || s.file.isEmpty()) return;
    // Cleared before the write and set again when it fails. No retry is armed then; the next
    // recorded change brings the next attempt.
    s.dirty = false;
    try {
        core::OrderedJsonObject all;
        // Written in recorded order, so that the ids' age survives a restart. Sizes are rounded:
        // 640.5 is stored as 641, and 0.4 as 0, which the next load skips.
        for (const QString& id : s.order) {
            const QSizeF size = s.sizes.value(id);
            all.insert(id, core::OrderedJsonObject{{QStringLiteral("w"), QJsonValue(rounded(size.width()))},
                                                   {QStringLiteral("h"), QJsonValue(rounded(size.height()))}});
        }
        QFile out(s.file);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error(out.errorString().toStdString());
        const QByteArray bytes = all.toJson();
        if (out.write(bytes) != bytes.size()) throw std::runtime_error(out.errorString().toStdString());
    } catch (const std::exception& e) {
        Logger::warning(QStringLiteral("PersistentImageDimensionsCache: flush failed: ") + QString::fromUtf8(e.what()), kTag);
        s.dirty = true;
    }
}

void PersistentImageDimensionsCache::loadFromDisk() {
    State& s = state();
    if (s.loaded) return;
    // Set before reading, so that a missing or broken file is not tried again at each lookup.
    s.loaded = true;
    if (s.file.isEmpty() || !QFileInfo::exists(s.file)) return;
    try {
        QFile in(s.file);
        if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error(in.errorString().toStdString());
        const QByteArray bytes = in.readAll();
        if (bytes.trimmed().isEmpty()) return;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
        if (error.error != QJsonParseError::NoError) throw std::runtime_error(error.errorString().toStdString());
        if (!doc.isObject()) throw std::runtime_error("the top level is not an object");
        const QJsonObject object = doc.object();
        // QJsonObject sorts its keys, so the recorded order is taken from the raw bytes instead.
        for (const QString& id : core::objectKeysInOrder(bytes)) {
            const QJsonValue value = object.value(id);
            if (!value.isObject()) continue;
            const QJsonValue w = value.toObject().value(QStringLiteral("w"));
            const QJsonValue h = value.toObject().value(QStringLiteral("h"));
            if (w.isUndefined() || w.isNull() || h.isUndefined() || h.isNull()) continue;
            // A size of the wrong type ends the load, while a missing or unusable one skips its
            // own entry; entries stored before the failure stay.
            if (!w.isDouble() || !h.isDouble())
                throw std::runtime_error(("a size of " + id + " is not a number").toStdString());
            if (!usable(w.toDouble()) || !usable(h.toDouble())) continue;
            store(s, id, QSizeF(w.toDouble(), h.toDouble()));
        }
    } catch (const std::exception& e) {
        Logger::warning(QStringLiteral("PersistentImageDimensionsCache: load failed: ") + QString::fromUtf8(e.what()), kTag);
    }
}

}  // namespace velm::app
