/*
 * Counts the holds on each temporary copy and removes the file when the last one goes, unless that
 * hold was handed over or a message row or queue entry still names the file. A hold is made with
 * the thread context's registry and the current session, and its destructor does the release. It
 * owns a share of the registry but refers to the session only weakly, so holding a file does not
 * keep a session alive.
 */
#include "velm_chat/services/messaging/temporary_file_holds.h"

#include "core/async.h"
#include "core/thread_context.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/messaging/pending_message_queue.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/logger.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

namespace velm::chat {

struct TemporaryFileHold::Registry {
    QHash<QString, int> holds;  // canonical path → holds
};

namespace {

// The registry sits behind a shared pointer so that a hold outliving this context's state still
// has a map to count down in.
struct ContextRegistry {
    std::shared_ptr<TemporaryFileHold::Registry> registry = std::make_shared<TemporaryFileHold::Registry>();
};

std::shared_ptr<TemporaryFileHold::Registry> registry() { return core::ThreadContext::local<ContextRegistry>().registry; }

// A failed send's row, or its entry in the pending queue, may name the copy: its resend reads it.
bool stillNamed(const std::shared_ptr<ChatSession>& session, const QString& file, const QString& stored) {
    if (session && !session->ended()) {
        // Either column may name the copy in its "cache:" form or by its full path, so both forms
        // are bound for each.
        const bool byRow =
            !session->db()
                 .select(QStringLiteral("SELECT 1 FROM messages WHERE media_path IN (?, ?) OR video_thumbnail_path IN "
                                        "(?, ?) LIMIT 1"),
                         {stored, file, stored, file})
                 .empty();
        if (byRow) return true;
    }
    // An unreadable queue throws here; the destructor catches it and the file stays.
    for (const QJsonObject& entry : pending_message_queue::read()) {
        const QString named = entry.value(QStringLiteral("mediaPath")).toString();
        // The last comparison resolves links, for an entry that spells the same file differently.
        if (!named.isEmpty() && (named == file || named == stored || QFileInfo(named).canonicalFilePath() == file))
            return true;
    }
    return false;
}

}  // namespace

TemporaryFileHold::TemporaryFileHold(std::shared_ptr<Registry> registry, std::weak_ptr<ChatSession> session, QString file,
                                     QString stored)
    : registry_(std::move(registry)), session_(std::move(session)), file_(std::move(file)), stored_(std::move(stored)) {
    // A path not seen before starts at 0, so its first hold makes 1.
    ++registry_->holds[file_];
}

TemporaryFileHold::~TemporaryFileHold() {
    auto it = registry_->holds.find(file_);
    // With two holds, the first release goes from 2 to 1 and stops here; the second reaches 0 and
    // goes on to the removal.
    if (it == registry_->holds.end() || --it.value() > 0) return;
    registry_->holds.erase(it);
    // Only the last hold's flag counts: one handed over while others remain just lowers the count.
    if (handedOver_) return;
    // An exception leaving a destructor would end the program, so the checks and the removal stay
    // inside the try.
    try {
        if (!QFileInfo::exists(file_) || stillNamed(session_.lock(), file_, stored_)) return;
        if (!QFile::remove(file_)) Logger::warning(QStringLiteral("TEMP_FILES: could not remove a temporary copy"));
    } catch (...) {
        Logger::warning(QStringLiteral("TEMP_FILES: a temporary copy not removed: ") + core::currentExceptionText());
    }
}

std::shared_ptr<TemporaryFileHold> temporary_files::hold(const QString& path) {
    try {
        std::shared_ptr<ChatSession> session = ChatSession::current();
        if (!session || path.isEmpty() || !MediaPathResolver::isTemporaryCopy(path)) return nullptr;
        // The canonical path is the key, so that two spellings of one file share a count.
        const QString file = QFileInfo(path).canonicalFilePath();
        return std::make_shared<TemporaryFileHold>(registry(), session, file, MediaPathResolver::toRelative(path));
    } catch (...) {
        Logger::warning(QStringLiteral("TEMP_FILES: a temporary copy not held: ") + core::currentExceptionText());
        return nullptr;
    }
}

int temporary_files::holdCount(const QString& path) {
    const QString file = QFileInfo(path).canonicalFilePath();
    // A file that does not exist has an empty canonical path and answers 0.
    return file.isEmpty() ? 0 : registry()->holds.value(file, 0);
}

}  // namespace velm::chat
