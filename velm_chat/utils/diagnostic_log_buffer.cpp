/*
 * Keeps stamped lines in a queue per thread context, trimming from the front on each append.
 */
#include "velm_chat/utils/diagnostic_log_buffer.h"

#include "core/date_time.h"
#include "core/thread_context.h"

#include <deque>

namespace velm::chat {

namespace {

struct Ring {
    std::deque<QString> lines;
    // Must equal the summed sizes of the lines, time stamps included, or trimming goes wrong.
    qint64 chars = 0;
};

Ring& ring() { return core::ThreadContext::local<Ring>(); }

}  // namespace

void DiagnosticLogBuffer::append(const QString& line) {
    Ring& r = ring();
    QString stamped = QLatin1Char('[') + core::DateTime::now().toIso8601String() + QStringLiteral("] ") + line;
    r.chars += stamped.size();
    r.lines.push_back(std::move(stamped));
    // The character limit spares a last line, so one longer than maxChars stays until the next
    // append.
    while (r.lines.size() > size_t(maxLines) || (r.chars > maxChars && r.lines.size() >= 2)) {
        r.chars -= r.lines.front().size();
        r.lines.pop_front();
    }
}

QStringList DiagnosticLogBuffer::lines() {
    const Ring& r = ring();
    return QStringList(r.lines.begin(), r.lines.end());
}

qint64 DiagnosticLogBuffer::characterCount() { return ring().chars; }

void DiagnosticLogBuffer::resetThreadState() { core::ThreadContext::reset<Ring>(); }

}  // namespace velm::chat
