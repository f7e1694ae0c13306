#pragma once

#include <QString>

#include <optional>

namespace velm::app {

// The short title a media bubble shows when its download failed, from the row's stored
// download error: an expired file, a file that could not be unlocked, or any other failure.
QString mediaDownloadFailureTitle(const std::optional<QString>& error);

}  // namespace velm::app
