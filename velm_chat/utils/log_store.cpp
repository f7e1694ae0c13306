#include "velm_chat/utils/log_store.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/thread_context.h"
#include "platform/app_folders.h"
#include "platform/private_files.h"
#include "velm_chat/utils/log_backlog.h"
#include "velm_chat/utils/log_files.h"
#include "velm_chat/utils/log_noise_filter.h"
#include "velm_chat/utils/log_reader.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velm::chat {

namespace {

constexpr qint64 kPendingCapChars = 524288;
constexpr qint64 kImmediateDrainChars = 16384;
constexpr qint64 kDrainDelayMs = 250;
constexpr qsizetype kTextCut = 8000;
constexpr qint64 kRollBytes = 8388608;
constexpr qint64 kMaxAgeMs = 259200LL * 1000;
constexpr int kMaxInitAttempts = 20;
constexpr qint64 kInitSpacingMs = 250;
constexpr qsizetype kLabelChars = 12;
constexpr qint64 kPeekBytes = 256;

struct State {
    LogBacklog pending{kPendingCapChars};
    core::TimerHandle drainTimer;
    bool drainSoon = false;  // the pending timer is the zero-delay one
    std::shared_ptr<core::Completer<void>> inFlight;
    std::optional<QString> currentFile;
    std::optional<QString> rolledFile;
    std::unique_ptr<QFile> handle;
    std::shared_ptr<core::Completer<void>> init;  // in progress or completed
    int attempts = 0;
    std::optional<qint64> lastAttemptMs;  // monotonic
    qint64 currentSize = 0;
    std::optional<qint64> firstLineMicros;
    std::optional<QString> folder;
    QString explicitLabel;
    QString threadName;   // the context's name when its label was last cut from it
    QString threadLabel;  // that name cut to kLabelChars, or "main"
    // Set whenever the thread is renamed, from whichever thread renames it; while it is
    // clear, the label cut last still holds and the name is not read again.
    std::shared_ptr<std::atomic<bool>> renamed = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::Connection renameWatch;
    bool watchTried = false;
    bool watched = false;  // renameWatch holds

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { QObject::disconnect(renameWatch); }
};

// The drain and the timer keep the state alive through a shared pointer, so a reset of
// the context's slot never leaves them with a dangling reference.
struct Slot {
    std::shared_ptr<State> state = std::make_shared<State>();
};

// The slot's pointer, found in the context's storage once and then kept at hand: append
// runs for every line, and only resetThreadState removes the slot.
thread_local std::shared_ptr<State>* cachedState = nullptr;

const std::shared_ptr<State>& stateOfThread() {
    if (!cachedState) cachedState = &core::ThreadContext::local<Slot>().state;
    return *cachedState;
}

std::shared_ptr<State> threadState() { return stateOfThread(); }

// An exact comparison the compiler sees through, for the short level and tag names.
bool same(QStringView a, QStringView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// Marks the state's label stale whenever the thread's name (what ThreadContext::debugName
// reads) changes.
void watchRenames(State& s) {
    s.watchTried = true;
    QThread* thread = QThread::currentThread();
    if (!thread) return;
    s.renameWatch = QObject::connect(thread, &QObject::objectNameChanged,
                                     [flag = s.renamed] { flag->store(true, std::memory_order_release); });
    s.watched = bool(s.renameWatch);
}

// The label is cut from the context's name only when that name changes, not per line.
const QString& isolateLabel(State& s) {
    if (!s.explicitLabel.isEmpty()) return s.explicitLabel;
    if (!s.threadLabel.isEmpty() && s.watched && !s.renamed->load(std::memory_order_acquire)) {
        return s.threadLabel;
    }
    if (!s.watchTried) watchRenames(s);
    // Cleared before the name is read, so a rename from now on is seen by the next line.
    s.renamed->exchange(false, std::memory_order_acq_rel);
    QString name = core::ThreadContext::debugName();
    if (s.threadLabel.isEmpty() || name != s.threadName) {
        s.threadLabel = name.isEmpty() ? QStringLiteral("main") : name.left(kLabelChars);
        s.threadName = std::move(name);
    }
    return s.threadLabel;
}

QString fileLabel(const QString& label) {
    QString out = label.left(kLabelChars);
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' ||
                          u == '-';
        if (!keep) c = QLatin1Char('_');
    }
    return out.isEmpty() ? QStringLiteral("main") : out;
}

bool isNoise(const QString& levelName, const QString& text, const QString& tag) {
    if (!same(levelName, u"INFO") && !same(levelName, u"DEBUG")) return false;
    if (same(tag, u"AUTH")) return false;
    return LogNoiseFilter::containsPhrase(text);
}

// Whether the text holds a line feed or a carriage return, found in one pass over it:
// units below 14 are rare, so a block is looked at unit by unit only when it has one.
bool hasLineBreak(QStringView text) {
    const char16_t* p = text.utf16();
    const char16_t* const end = p + text.size();
#if defined(__SSE2__)
    // Biased by 0x8000, the unsigned units compare as signed ones.
    const __m128i bias = _mm_set1_epi16(short(0x8000));
    const __m128i below = _mm_set1_epi16(short(0x8000 + 14));
    auto blockHasBreak = [&](const char16_t* at) {
        const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), bias);
        const __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 8)), bias);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi16(a, below), _mm_cmplt_epi16(b, below))) == 0) return false;
        return std::any_of(at, at + 16, [](char16_t u) { return u == u'\n' || u == u'\r'; });
    };
    if (end - p >= 16) {
        for (; end - p > 16; p += 16) {
            if (blockHasBreak(p)) return true;
        }
        // The last block ends at the text's end, over units already looked at.
        return blockHasBreak(end - 16);
    }
#endif
    for (; p < end; ++p) {
        if (*p == u'\n' || *p == u'\r') return true;
    }
    return false;
}

// The text as stored: the text itself when it is short and on one line, otherwise its
// cut and escaped form, made in `out`.
QStringView sanitize(const QString& text, QString& out) {
    if (text.size() <= kTextCut && !hasLineBreak(text)) return text;
    out = text;
    if (out.size() > kTextCut) {
        // Never split a surrogate pair: the cut would leave half a character behind.
        const qsizetype keep = QChar::isHighSurrogate(out.at(kTextCut - 1).unicode()) ? kTextCut - 1 : kTextCut;
        const qsizetype removed = out.size() - keep;
        out.truncate(keep);
        out += QStringLiteral("...[truncated ") + QString::number(removed) + QStringLiteral(" chars]");
    }
    if (out.contains(QLatin1Char('\n')) || out.contains(QLatin1Char('\r'))) {
        out.replace(QStringLiteral("\r\n"), QStringLiteral("\\n"));
        out.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        out.replace(QLatin1Char('\r'), QStringLiteral("\\n"));
    }
    return out;
}

// The line's UTC time in the form of DateTime::toIso8601String. The text up to the second
// is kept while that second lasts: lines come in bursts, and only the fraction changes.
class Stamp {
public:
    Stamp() {
        struct Second {
            qint64 number = std::numeric_limits<qint64>::min();
            QString upToFraction;  // "YYYY-MM-DDTHH:MM:SS."
        };
        thread_local Second cached;
        const qint64 micros = core::clock().nowMicros();
        const qint64 second = micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0);
        if (second != cached.number) {
            const QString whole = core::DateTime::fromMicrosecondsSinceEpoch(second * 1000000, true).toIso8601String();
            cached.upToFraction = whole.left(whole.size() - 4);  // without "000Z"
            cached.number = second;
        }
        upToFraction_ = cached.upToFraction;
        // All six digits are written two at a time; the millisecond form ends after three.
        const int sub = int(micros - second * 1000000);
        const int hi = sub / 10000;
        const int mid = sub / 100 % 100;
        const int lo = sub % 100;
        putPair(digits_, hi);
        putPair(digits_ + 2, mid);
        putPair(digits_ + 4, lo);
        digitCount_ = (lo != 0 || mid % 10 != 0) ? 6 : 3;
        digits_[digitCount_] = u'Z';
    }
    qsizetype size() const { return upToFraction_.size() + digitCount_ + 1; }
    QChar* writeTo(QChar* p) const {
        p = std::copy(upToFraction_.begin(), upToFraction_.end(), p);
        char16_t* out = reinterpret_cast<char16_t*>(p);
        return reinterpret_cast<QChar*>(std::copy(digits_, digits_ + digitCount_ + 1, out));
    }

private:
    // The two digits of 0 to 99, looked up rather than divided out.
    static void putPair(char16_t* p, int value) {
        static constexpr auto pairs = [] {
            std::array<std::array<char16_t, 2>, 100> out{};
            for (int v = 0; v < 100; ++v) out[v] = {char16_t(u'0' + v / 10), char16_t(u'0' + v % 10)};
            return out;
        }();
        std::memcpy(p, pairs[value].data(), sizeof(pairs[value]));
    }

    QStringView upToFraction_;  // the thread's cached text, kept until its next Stamp
    char16_t digits_[7];
    int digitCount_;
};

// "[time] [label] [LEVEL] [tag] text\n"
qsizetype lineChars(const Stamp& time, QStringView label, QStringView levelName, QStringView tag, QStringView text) {
    return time.size() + label.size() + levelName.size() + tag.size() + text.size() + 13;
}

// Writes the line into `p`, which has room for exactly lineChars(...) characters.
void writeLine(QChar* p, const Stamp& time, QStringView label, QStringView levelName, QStringView tag,
               QStringView text) {
    auto put = [&p](QStringView part) { p = std::copy(part.begin(), part.end(), p); };
    auto close = [&p] {
        *p++ = QLatin1Char(']');
        *p++ = QLatin1Char(' ');
    };
    *p++ = QLatin1Char('[');
    p = time.writeTo(p);
    close();
    *p++ = QLatin1Char('[');
    put(label);
    close();
    *p++ = QLatin1Char('[');
    put(levelName);
    close();
    *p++ = QLatin1Char('[');
    put(tag);
    close();
    put(text);
    *p = QLatin1Char('\n');
}

QString resolveFolder(State& s) {
    if (s.folder) return *s.folder;
    const QString folder = platform::AppFolders::instance().applicationSupport();
    if (folder.isEmpty() || !platform::ensurePrivateFolder(folder)) {
        throw std::runtime_error("the application-support folder is not available");
    }
    s.folder = folder;
    return folder;
}

void closeHandle(State& s) {
    if (s.handle) s.handle->close();
    s.handle.reset();
}

void adoptLegacyFile(const QString& folder, const QString& rolled) {
    const QString legacy = folder + QStringLiteral("/velm_app_logs.txt");
    QFileInfo info(legacy);
    if (!info.exists()) return;
    if (info.size() <= kRollBytes && !QFileInfo::exists(rolled)) {
        QFile::rename(legacy, rolled);
    } else {
        QFile::remove(legacy);
    }
}

void sweepStale(const QString& folder) {
    QStringList names;
    try {
        names = log_files::plainFiles(folder);
    } catch (...) {
        return;
    }
    const qint64 cutoffMs = core::clock().nowMs() - kMaxAgeMs;
    for (const QString& name : names) {
        if (!log_files::isLogFileName(name)) continue;
        const QString path = folder + QLatin1Char('/') + name;
        const QDateTime modified = QFileInfo(path).lastModified();
        if (modified.isValid() && modified.toMSecsSinceEpoch() < cutoffMs) QFile::remove(path);
    }
}

std::optional<qint64> peekOldestTimestamp(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QString head = QString::fromUtf8(f.read(kPeekBytes));
    const qsizetype lf = head.indexOf(QLatin1Char('\n'));
    if (lf >= 0) head.truncate(lf);
    const auto t = log_reader::parseTimestamp(head);
    if (!t) return std::nullopt;
    return t->microsecondsSinceEpoch();
}

void forgetFiles(State& s) {
    s.currentFile.reset();
    s.rolledFile.reset();
    s.firstLineMicros.reset();
}

// Prepares the paths, adopts the legacy file, sweeps stale files and reads the current
// file's size and first-line time. On failure the state is left for a later attempt.
bool prepareFiles(State& s) {
    try {
        const QString folder = resolveFolder(s);
        const QString label = fileLabel(isolateLabel(s));
        const QString current = log_files::currentPath(folder, label);
        const QString rolled = log_files::rolledPath(folder, label);
        if (label == QLatin1String("main")) adoptLegacyFile(folder, rolled);
        sweepStale(folder);
        s.currentFile = current;
        s.rolledFile = rolled;
        QFileInfo info(current);
        s.currentSize = info.exists() ? info.size() : 0;
        s.firstLineMicros = s.currentSize > 0 ? peekOldestTimestamp(current) : std::nullopt;
        return true;
    } catch (...) {
        forgetFiles(s);
        return false;
    }
}

QCoro::Task<> ensureInit(std::shared_ptr<State> s) {
    if (s->init) {
        auto init = s->init;
        co_await init->wait();
        co_return;
    }
    const qint64 nowMs = core::clock().monotonicMs();
    const bool spaced = !s->lastAttemptMs || nowMs - *s->lastAttemptMs >= kInitSpacingMs;
    if (s->currentFile || s->attempts >= kMaxInitAttempts || !spaced) co_return;
    ++s->attempts;
    s->lastAttemptMs = nowMs;
    auto done = std::make_shared<core::Completer<void>>();
    s->init = done;
    if (!prepareFiles(*s) && s->init == done) s->init.reset();
    done->complete();
}

void rotate(State& s) {
    closeHandle(s);
    if (s.currentFile && s.rolledFile && QFileInfo::exists(*s.currentFile)) {
        QFile::remove(*s.rolledFile);
        QFile::rename(*s.currentFile, *s.rolledFile);
    }
    s.currentSize = 0;
    s.firstLineMicros.reset();
}

bool openHandle(State& s) {
    if (s.handle && s.handle->isOpen()) return true;
    // Made 0600 before it is opened; a file of an older start is tightened.
    if (!platform::ensurePrivateFile(*s.currentFile)) return false;
    if (s.rolledFile) platform::tightenIfExists(*s.rolledFile);
    auto file = std::make_unique<QFile>(*s.currentFile);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) return false;
    s.handle = std::move(file);
    return true;
}

// The queued lines in the file's encoding, after a line that counts the dropped ones.
QByteArray takeBatch(State& s) {
    QByteArray batch;
    if (const qint64 dropped = s.pending.takeDropped(); dropped > 0) {
        const QString text = QStringLiteral("dropped ") + QString::number(dropped) +
                             QStringLiteral(" buffered record(s): writer fell behind");
        const Stamp time;
        const QString& label = isolateLabel(s);
        const auto level = QStringLiteral("WARN");
        const auto tag = QStringLiteral("LogStore");
        QString note(lineChars(time, label, level, tag, text), Qt::Uninitialized);
        writeLine(note.data(), time, label, level, tag, text);
        batch = note.toUtf8();
    }
    batch += s.pending.toUtf8();
    s.pending.clear();
    return batch;
}

bool rollDue(const State& s) {
    if (s.currentSize >= kRollBytes) return true;
    return s.firstLineMicros && core::clock().nowMicros() - *s.firstLineMicros > kMaxAgeMs * 1000;
}

QCoro::Task<> drainLoop(std::shared_ptr<State> s) {
    while (!s->pending.empty()) {
        co_await ensureInit(s);
        if (!s->currentFile) {
            if (s->attempts >= kMaxInitAttempts) s->pending.clear();
            co_return;
        }
        if (rollDue(*s)) rotate(*s);
        if (!openHandle(*s)) co_return;
        const QByteArray bytes = takeBatch(*s);
        if (s->handle->write(bytes) == bytes.size()) {
            s->currentSize += bytes.size();
            if (!s->firstLineMicros) s->firstLineMicros = core::clock().nowMicros();
        } else {
            closeHandle(*s);
        }
    }
}

QCoro::Task<> runDrain(std::shared_ptr<State> s, std::shared_ptr<core::Completer<void>> done) {
    try {
        co_await drainLoop(s);
    } catch (...) {
        // A failed pass keeps what is still queued for the next drain.
    }
    if (s->inFlight == done) s->inFlight.reset();
    done->complete();
}

// The drain in flight, started when none runs.
std::shared_ptr<core::Completer<void>> startDrain(const std::shared_ptr<State>& s) {
    if (s->inFlight) return s->inFlight;
    auto done = std::make_shared<core::Completer<void>>();
    s->inFlight = done;
    core::start(runDrain(s, done), QStringLiteral("LogStore.drain"));
    return done;
}

// Replaces any pending drain timer with one of delayMs that forgets itself and drains.
void scheduleDrain(const std::shared_ptr<State>& s, qint64 delayMs) {
    std::weak_ptr<State> weak = s;
    s->drainSoon = delayMs == 0;
    s->drainTimer = core::clock().singleShot(delayMs, [weak]() {
        if (auto st = weak.lock()) {
            st->drainTimer = core::TimerHandle();
            st->drainSoon = false;
            startDrain(st);
        }
    });
}

}  // namespace

void LogStore::append(const QString& levelName, const QString& text, const QString& tag) {
    if (isNoise(levelName, text, tag)) return;
    // Nothing below can reset the context's slot, so its pointer is borrowed, not copied.
    const std::shared_ptr<State>& s = stateOfThread();
    const QString& label = isolateLabel(*s);
    QString escaped;
    const QStringView stored = sanitize(text, escaped);
    const Stamp time;
    const qsizetype chars = lineChars(time, label, levelName, tag, stored);
    writeLine(s->pending.appendLine(chars), time, label, levelName, tag, stored);
    // The drain itself always runs from the event loop: append does no I/O on the
    // caller's thread, however urgent the line.
    if (same(levelName, u"WARN") || same(levelName, u"ERROR") ||
        s->pending.chars() >= kImmediateDrainChars) {
        if (!s->drainSoon) scheduleDrain(s, 0);
    } else if (!s->drainTimer.isActive()) {
        scheduleDrain(s, kDrainDelayMs);
    }
}

QCoro::Task<> LogStore::flush() {
    auto s = threadState();
    s->drainTimer.cancel();
    s->drainSoon = false;
    for (int pass = 0; pass < 4; ++pass) {
        if (s->pending.empty()) break;
        const size_t before = s->pending.lineCount();
        auto drain = startDrain(s);
        co_await drain->wait();
        if (s->pending.lineCount() >= before) break;
    }
}

void LogStore::setIsolateLabel(const QString& label) {
    auto s = threadState();
    if (label == s->explicitLabel) return;
    s->explicitLabel = label;
    // A new label gets its own file and a fresh count of attempts, also after the old
    // label used them all up.
    closeHandle(*s);
    forgetFiles(*s);
    s->init.reset();
    s->attempts = 0;
    s->lastAttemptMs.reset();
    s->currentSize = 0;
}

QCoro::Task<QStringList> LogStore::readAllLines(qint64 maxBytesPerFile) {
    try {
        co_return log_reader::readAllLines(resolveFolder(*threadState()), maxBytesPerFile);
    } catch (...) {
        co_return QStringList();
    }
}

QCoro::Task<qint64> LogStore::sizeBytes() {
    try {
        const QString folder = resolveFolder(*threadState());
        qint64 total = 0;
        for (const QString& name : log_files::plainFiles(folder)) {
            if (!log_files::isLogFileName(name)) continue;
            QFileInfo info(folder + QLatin1Char('/') + name);
            if (info.exists()) total += info.size();
        }
        co_return total;
    } catch (...) {
        co_return 0;
    }
}

QCoro::Task<> LogStore::clear() {
    auto s = threadState();
    s->drainTimer.cancel();
    s->drainSoon = false;
    s->pending.clear();
    s->pending.takeDropped();
    closeHandle(*s);
    s->currentSize = 0;
    s->firstLineMicros.reset();
    try {
        const QString folder = resolveFolder(*s);
        for (const QString& name : log_files::plainFiles(folder)) {
            if (log_files::isLogFileName(name)) QFile::remove(folder + QLatin1Char('/') + name);
        }
    } catch (...) {
        // Nothing to delete when the folder cannot be listed.
    }
    co_return;
}

std::optional<core::DateTime> LogStore::parseTimestamp(const QString& line) {
    return log_reader::parseTimestamp(line);
}

QCoro::Task<QString> LogStore::appDocumentsDirectory() { co_return resolveFolder(*threadState()); }

QCoro::Task<> LogStore::ensureInitialized() { co_await ensureInit(threadState()); }

void LogStore::resetThreadState() {
    cachedState = nullptr;
    core::ThreadContext::reset<Slot>();
}

}  // namespace velm::chat
