#include "velm_chat/utils/log_backlog.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velm::chat {

namespace {

constexpr qsizetype kFirstCapacity = 4096;

}  // namespace

LogBacklog::LogBacklog(qsizetype capChars) : cap_(capChars) {}

QChar* LogBacklog::appendLine(qsizetype chars) {
    lengths_.push_back(chars);
    chars_ += chars;
    while (chars_ > cap_ && lengths_.size() >= 2) dropOldest();
    if (lengths_.size() == 1) {
        // Nothing older is kept: the new line starts the buffer afresh.
        head_ = tail_ = wrapEnd_ = 0;
        wrapped_ = false;
    }
    // The new line goes after the newest, or at the start once the upper part is full
    // and the dropped lines left room there; the buffer grows only when neither fits.
    if (!wrapped_ && tail_ + chars > capacity_ && chars <= head_) {
        wrapEnd_ = tail_;
        wrapped_ = true;
        tail_ = 0;
    }
    const qsizetype limit = wrapped_ ? head_ : capacity_;
    // Twice the cap at the most: room enough that dropping the oldest seldom compacts.
    if (tail_ + chars > limit) regrow(std::max(chars_, std::min(std::max(2 * capacity_, kFirstCapacity), 2 * cap_)));
    const qsizetype at = tail_;
    tail_ += chars;
    return reinterpret_cast<QChar*>(buffer_.get() + at);
}

void LogBacklog::dropOldest() {
    const qsizetype length = lengths_.front();
    lengths_.pop_front();
    chars_ -= length;
    head_ += length;
    ++dropped_;
    if (wrapped_ && head_ == wrapEnd_) {
        head_ = 0;
        wrapEnd_ = 0;
        wrapped_ = false;
    }
}

QStringView LogBacklog::upper() const {
    return QStringView(buffer_.get() + head_, (wrapped_ ? wrapEnd_ : tail_) - head_);
}

QStringView LogBacklog::lower() const { return wrapped_ ? QStringView(buffer_.get(), tail_) : QStringView(); }

void LogBacklog::regrow(qsizetype capacity) {
    auto grown = std::make_unique_for_overwrite<char16_t[]>(size_t(capacity));
    const QStringView first = upper();
    const QStringView second = lower();
    if (!first.isEmpty()) std::memcpy(grown.get(), first.utf16(), size_t(first.size()) * sizeof(char16_t));
    if (!second.isEmpty()) {
        std::memcpy(grown.get() + first.size(), second.utf16(), size_t(second.size()) * sizeof(char16_t));
    }
    buffer_ = std::move(grown);
    capacity_ = capacity;
    head_ = 0;
    tail_ = first.size() + second.size();
    wrapEnd_ = 0;
    wrapped_ = false;
}

QString LogBacklog::lines() const {
    QString out = upper().toString();
    out.append(lower());
    return out;
}

QByteArray LogBacklog::toUtf8() const {
    // Both parts end at a line's end, so no character is split between them.
    QByteArray out = upper().toUtf8();
    if (wrapped_) out += lower().toUtf8();
    return out;
}

void LogBacklog::clear() {
    lengths_.clear();
    chars_ = 0;
    head_ = tail_ = wrapEnd_ = 0;
    wrapped_ = false;
    // The buffer stays: a burst drained every few lines (a catch-up's thousands of rows)
    // would otherwise grow it again from the first size after each drain. It grows to
    // twice the cap at the most (a line longer than the cap aside).
}

qint64 LogBacklog::takeDropped() { return std::exchange(dropped_, 0); }

}  // namespace velm::chat
