#include "core/stack_trace.h"

#include <QStringList>

#if __has_include(<execinfo.h>)
#include <execinfo.h>

#include <cstdlib>
#endif

namespace velm::core {

QString currentStackTrace() {
#if __has_include(<execinfo.h>)
    constexpr int kFrames = 48;
    void* frames[kFrames];
    const int count = backtrace(frames, kFrames);
    char** names = backtrace_symbols(frames, count);
    if (!names) return QStringLiteral("(no stack trace)");
    QStringList lines;
    for (int i = 1; i < count; ++i) lines << QStringLiteral("#%1 ").arg(i - 1) + QString::fromLocal8Bit(names[i]);
    std::free(names);
    return lines.join(QLatin1Char('\n'));
#else
    return QStringLiteral("(no stack trace)");
#endif
}

}  // namespace velm::core
