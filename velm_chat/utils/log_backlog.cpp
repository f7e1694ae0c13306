#include "velm_chat/utils/log_backlog.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velm::chat {

namespace {

constexpr qsizetype kFirstCapacity = 4096;
// What a quiet context keeps between drains; a burst's larger buffer is given back.
constexpr qsizetype kKeptCapacity = 65536;

}  // namespace

LogBacklog::LogBacklog(qsizetype capChars) : cap_(capChars) {}

QChar* LogBacklog::appendLine(qsizetype chars) {
    // Moved while nothing is unfilled; dropping below only moves the start, so the
    // returned room stays where it is.
    if (head_ > 0 && head_ * 2 > buffer_.size()) compact();
    const qsizetype at = buffer_.size();
    if (at + chars > buffer_.capacity()) {
        buffer_.reserve(std::max({at + chars, 2 * buffer_.capacity(), kFirstCapacity}));
    }
    buffer_.resize(at + chars);
    lengths_.push_back(chars);
    while (buffer_.size() - head_ > cap_ && lengths_.size() >= 2) {
        head_ += lengths_.front();
        lengths_.pop_front();
        ++dropped_;
    }
    return buffer_.data() + at;
}

void LogBacklog::compact() {
    QChar* data = buffer_.data();
    std::memmove(data, data + head_, size_t(buffer_.size() - head_) * sizeof(QChar));
    buffer_.resize(buffer_.size() - head_);
    head_ = 0;
}

void LogBacklog::clear() {
    lengths_.clear();
    head_ = 0;
    if (buffer_.capacity() > kKeptCapacity) {
        buffer_ = QString();
    } else {
        buffer_.resize(0);
    }
}

qint64 LogBacklog::takeDropped() { return std::exchange(dropped_, 0); }

}  // namespace velm::chat
