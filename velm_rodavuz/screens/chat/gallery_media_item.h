#pragma once

#include <QString>

namespace velm::app {

// One picture or video of a multi-item send.
struct GalleryMediaItem {
    QString path;
    bool isImage = true;
    bool operator==(const GalleryMediaItem&) const = default;
};

}  // namespace velm::app
