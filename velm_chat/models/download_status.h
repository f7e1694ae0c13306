#pragma once

#include "velm_chat/models/enum_names.h"

namespace velm::chat {

// The state of a media download; a message row stores it by its name.
enum class DownloadStatus { pending, downloading, paused, completed, failed, cancelled };

const EnumNames<DownloadStatus>& downloadStatusNames();

}  // namespace velm::chat
