/*
 * Hooks Qt's message handler to catch the chat Logger's console lines and lets tests query them.
 * The lines and the earlier handler are file-wide, not part of the object, so only one
 * ChatLogLines may live at a time.
 */
#include "tests/velm_chat/chat_log_lines.h"

#include <QtGlobal>

namespace velm::test {

namespace {
QStringList captured;
QtMessageHandler previous = nullptr;

// A line with a known prefix is stored and goes no further; others pass to the earlier handler.
// "[velm_chat] WARNING: disk full" is stored as "WARN velm_chat disk full".
void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    static const struct {
        const char* prefix;
        const char* level;
    } kinds[] = {{"[velm_chat] INFO: ", "INFO"}, {"[velm_chat] WARNING: ", "WARN"}, {"[velm_chat] ERROR: ", "ERROR"}};
    for (const auto& k : kinds) {
        const QLatin1String prefix(k.prefix);
        if (message.startsWith(prefix)) {
            captured.append(QLatin1String(k.level) + QStringLiteral(" velm_chat ") + message.mid(prefix.size()).trimmed());
            return;
        }
    }
    if (previous) previous(type, context, message);
}
}  // namespace

ChatLogLines::ChatLogLines() {
    captured.clear();
    previous = qInstallMessageHandler(handler);
}

ChatLogLines::~ChatLogLines() {
    qInstallMessageHandler(previous);
    captured.clear();
}

QStringList ChatLogLines::summaries() const { return captured; }

QStringList ChatLogLines::texts() const {
    QStringList out;
    // Drops the first two words, the level and "velm_chat"; spaces within the text stay.
    for (const QString& line : captured) out.append(line.section(QLatin1Char(' '), 2));
    return out;
}

bool ChatLogLines::contains(const QString& fragment) const { return count(fragment) > 0; }

int ChatLogLines::count(const QString& fragment) const {
    int n = 0;
    for (const QString& line : captured) n += line.contains(fragment) ? 1 : 0;
    return n;
}

void ChatLogLines::reset() { captured.clear(); }

// Each match uses up its line, so expecting "a" twice needs two such lines. An empty expectation
// holds.
bool inOrder(const QStringList& lines, const QStringList& expected) {
    qsizetype at = 0;
    for (const QString& want : expected) {
        while (at < lines.size() && lines[at] != want) ++at;
        if (at == lines.size()) return false;
        ++at;
    }
    return true;
}

}  // namespace velm::test
