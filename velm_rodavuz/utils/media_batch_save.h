#pragma once

#include "velm_rodavuz/utils/chat_media_save_helper.h"

#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::app::media_batch_save {

struct Outcome {
    int saved = 0;
    int failed = 0;
    bool cancelled = false;
    QStringList errors;  // one line per failed copy, for the log
};

// How far a batch is: items done of all, told at most kProgressMs apart on the calling
// thread (and once at the end).
using Progress = std::function<void(int done, int total)>;
inline constexpr qint64 kProgressMs = 250;

// Copies the items one after the other on a worker thread, each through a ".part" file
// renamed once complete; an item that is none counts as failed. Setting cancel stops the
// copy under way (its partial file removed) and every one after it.
QCoro::Task<Outcome> run(std::vector<std::optional<ChatMediaSaveHelper::SaveItem>> items,
                         std::shared_ptr<std::atomic<bool>> cancel, Progress progress);

// One save the same way: copy runs on the worker with the step it tells after each part
// (answering false once cancel is set, so its ".part" file goes); the percentage done is told
// at most kProgressMs apart. Answers what copy answers (the saved file); throws what it
// threw, SavedMediaLocation::SaveCancelled when cancelled.
using Copy = std::function<QString(const SavedMediaLocation::CopyProgress& step)>;
QCoro::Task<QString> runOne(Copy copy, std::shared_ptr<std::atomic<bool>> cancel, Progress percent);

}  // namespace velm::app::media_batch_save
