#pragma once

#include <QString>
#include <QStringView>

#include <deque>
#include <memory>

namespace velm::chat {

// The lines a log store has queued and not yet written, kept in one ring: a line is
// written in place, in one piece, and the oldest are dropped by moving the start forward,
// so neither queuing nor dropping allocates or moves the other lines.
class LogBacklog {
public:
    // Over capChars the oldest lines are dropped, though never the newest one.
    explicit LogBacklog(qsizetype capChars);

    // Room for a line of exactly `chars` characters, to be filled before the next call.
    QChar* appendLine(qsizetype chars);
    // The queued lines, oldest first, as one text.
    QString lines() const;
    // The queued lines, oldest first, in UTF-8.
    QByteArray toUtf8() const;
    qsizetype chars() const { return chars_; }
    size_t lineCount() const { return lengths_.size(); }
    bool empty() const { return lengths_.empty(); }
    // Characters the buffer holds room for.
    qsizetype capacity() const { return capacity_; }
    // Forgets the queued lines; the count of dropped lines stays.
    void clear();
    // The lines dropped since the last call.
    qint64 takeDropped();

private:
    // The queued lines as at most two pieces: [head_, end of the upper part) and, when
    // the ring has wrapped, [0, tail_).
    QStringView upper() const;
    QStringView lower() const;
    void dropOldest();
    // Moves the queued lines to the start of a buffer of at least `capacity` characters.
    void regrow(qsizetype capacity);

    qsizetype cap_;
    std::unique_ptr<char16_t[]> buffer_;
    qsizetype capacity_ = 0;
    qsizetype head_ = 0;     // the oldest line's start
    qsizetype tail_ = 0;     // just past the newest line
    qsizetype wrapEnd_ = 0;  // while wrapped: the end of the upper part; otherwise 0
    bool wrapped_ = false;
    qsizetype chars_ = 0;
    std::deque<qsizetype> lengths_;
    qint64 dropped_ = 0;
};

}  // namespace velm::chat
