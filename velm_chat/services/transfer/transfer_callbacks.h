#pragma once

#include <qcoro/qcorotask.h>

namespace velm::chat {

class TransferFacility;
struct TaskProgressUpdate;
struct TaskStatusUpdate;

// The two callbacks of the transfer tasks of group "default": each readies the context
// (log label, chat session) and hands the update to the upload or the download manager.
namespace background_callbacks {

QCoro::Task<> velmChatTaskStatusCallback(TaskStatusUpdate update);
QCoro::Task<> velmChatTaskProgressCallback(TaskProgressUpdate update);
// Registers both for the group "default" of the facility (this context's by default).
void registerCallbacks();
void registerCallbacks(TransferFacility& facility);

}  // namespace background_callbacks

}  // namespace velm::chat
