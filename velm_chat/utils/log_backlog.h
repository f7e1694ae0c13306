#pragma once

#include <QString>
#include <QStringView>

#include <deque>

namespace velm::chat {

// The lines a log store has queued and not yet written, kept in one buffer: a line is
// written in place, and the oldest are dropped by moving the start forward, so neither
// queuing nor dropping allocates per line.
class LogBacklog {
public:
    // Over capChars the oldest lines are dropped, though never the newest one.
    explicit LogBacklog(qsizetype capChars);

    // Room for a line of exactly `chars` characters, to be filled before the next call.
    QChar* appendLine(qsizetype chars);
    // The queued lines, oldest first, in one piece; valid until the next change.
    QStringView lines() const { return QStringView(buffer_).sliced(head_); }
    qsizetype chars() const { return buffer_.size() - head_; }
    size_t lineCount() const { return lengths_.size(); }
    bool empty() const { return lengths_.empty(); }
    // Forgets the queued lines; the count of dropped lines stays.
    void clear();
    // The lines dropped since the last call.
    qint64 takeDropped();

private:
    void compact();

    qsizetype cap_;
    QString buffer_;   // [0, head_) is dead: lines already dropped
    qsizetype head_ = 0;
    std::deque<qsizetype> lengths_;
    qint64 dropped_ = 0;
};

}  // namespace velm::chat
