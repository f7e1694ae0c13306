#pragma once

#include <QString>

#include <memory>

namespace velm::chat {

class ChatSession;

// A file in an account's temporary folder (an edited picture, a camera photo, a log slice, a
// contact card, a compressed copy) may serve several sends and the draft it came from. Each
// of them holds the file while it may still need it; when its last hold goes the file is
// removed, unless a row or the pending queue of its account still names it. A file outside
// the session's account's temporary folder (the user's own) is never held, never removed.
class TemporaryFileHold {
public:
    struct Registry;
    TemporaryFileHold(std::shared_ptr<Registry> registry, std::weak_ptr<ChatSession> session, QString file,
                      QString stored);
    ~TemporaryFileHold();
    TemporaryFileHold(const TemporaryFileHold&) = delete;
    TemporaryFileHold& operator=(const TemporaryFileHold&) = delete;
    const QString& file() const { return file_; }
    // Lets go of the file without removing it: it is handed to a holder that takes it later
    // (an editor's answer, held by the page the answer goes to).
    void handOver() { handedOver_ = true; }

private:
    std::shared_ptr<Registry> registry_;
    std::weak_ptr<ChatSession> session_;
    QString file_;    // canonical
    QString stored_;  // "cache:" + the rest, as a row names it
    bool handedOver_ = false;
};

namespace temporary_files {
// A hold of the file for as long as the answer lives; none (nothing to hold) for a file
// outside the session's account's temporary folder, or with no session.
std::shared_ptr<TemporaryFileHold> hold(const QString& path);
// The holds the file has in this thread context.
int holdCount(const QString& path);
}  // namespace temporary_files

}  // namespace velm::chat
