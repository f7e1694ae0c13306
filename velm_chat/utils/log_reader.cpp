/*
 * Turns the log folder into one list of lines: file names are grouped by label, each label's tails
 * are split and joined, and the labels are merged one after another by the times in their lines.
 * Nothing is sorted, so the merge relies on each label's lines already being in time order. A file
 * that cannot be opened adds no lines.
 */
#include "velm_chat/utils/log_reader.h"

#include "velm_chat/utils/log_files.h"

#include <QFile>

#include <algorithm>
#include <set>
#include <vector>

namespace velm::chat::log_reader {

namespace {

// Takes "\n", "\r" and "\r\n" each as one break; blank lines stay, but a final break adds no empty
// line, so "a\r\nb\n" gives "a" and "b".
QStringList splitLines(const QString& text) {
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\n') && c != QLatin1Char('\r')) continue;
        lines.append(text.mid(start, i - start));
        if (c == QLatin1Char('\r') && i + 1 < n && text.at(i + 1) == QLatin1Char('\n')) ++i;
        start = i + 1;
    }
    if (start < n) lines.append(text.mid(start));
    return lines;
}

QStringList readTail(const QString& path, qint64 maxBytes) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const qint64 length = f.size();
    if (length <= 0) return {};
    // With 1000 bytes and a limit of 300 reading starts at 700; a limit of zero or less starts at
    // the end and yields nothing.
    const qint64 start = length > maxBytes ? std::min(length, length - std::max<qint64>(0, maxBytes)) : 0;
    if (!f.seek(start)) return {};
    QStringList lines = splitLines(QString::fromUtf8(f.readAll()));
    // The cut usually lands inside a line, perhaps inside a UTF-8 character, so the first piece is
    // dropped.
    if (start > 0 && !lines.isEmpty()) lines.removeFirst();
    return lines;
}

// A line without a time sorts with the line before it.
std::vector<qint64> timeKeys(const QStringList& lines) {
    std::vector<qint64> keys;
    keys.reserve(lines.size());
    qint64 last = 0;
    for (const QString& line : lines) {
        if (const auto t = parseTimestamp(line)) last = t->microsecondsSinceEpoch();
        keys.push_back(last);
    }
    return keys;
}

QStringList mergeByTimestamp(const QStringList& a, const QStringList& b) {
    const auto ka = timeKeys(a);
    const auto kb = timeKeys(b);
    QStringList out;
    out.reserve(a.size() + b.size());
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Strictly less, so on equal times the line from a goes first: keys 10, 30 and 10, 20
        // merge as a10, b10, b20, a30.
        if (kb[j] < ka[i]) {
            out.append(b[j++]);
        } else {
            out.append(a[i++]);
        }
    }
    while (i < a.size()) out.append(a[i++]);
    while (j < b.size()) out.append(b[j++]);
    return out;
}

}  // namespace

QStringList readAllLines(const QString& folder, qint64 maxBytesPerFile) {
    std::set<QString> currentLabels, rolledLabels, labels;
    try {
        for (const QString& name : log_files::plainFiles(folder)) {
            const auto named = log_files::parseName(name);
            if (!named) continue;
            (named->rolled ? rolledLabels : currentLabels).insert(named->label);
            labels.insert(named->label);
        }
    } catch (...) {
        return {};
    }
    QStringList result;
    for (const QString& label : labels) {
        QStringList lines;
        // The rolled file holds the older lines, so it must come before the current one to keep
        // the label in time order.
        if (rolledLabels.count(label)) lines = readTail(log_files::rolledPath(folder, label), maxBytesPerFile);
        if (currentLabels.count(label)) lines += readTail(log_files::currentPath(folder, label), maxBytesPerFile);
        if (lines.isEmpty()) continue;
        result = result.isEmpty() ? lines : mergeByTimestamp(result, lines);
    }
    return result;
}

std::optional<core::DateTime> parseTimestamp(const QString& line) {
    if (line.size() < 3 || !line.startsWith(QLatin1Char('['))) return std::nullopt;
    const qsizetype close = line.indexOf(QLatin1Char(']'), 1);
    // Rejects both a missing bracket (-1) and an empty pair "[]" (1).
    if (close < 2) return std::nullopt;
    return core::DateTime::tryParse(line.mid(1, close - 1));
}

}  // namespace velm::chat::log_reader
