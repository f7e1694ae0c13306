/*
 * Binds the listed functions from four FFmpeg libraries into the one table that api() returns.
 */
#include "platform/ffmpeg_api.h"

namespace velm::platform::ffmpeg {

namespace {
// Each library is paired with the major version of the headers compiled in, whose struct layouts
// callers rely on.
struct Libraries {
    LoadedLibrary avutil{QStringLiteral("avutil"), LIBAVUTIL_VERSION_MAJOR};
    LoadedLibrary avcodec{QStringLiteral("avcodec"), LIBAVCODEC_VERSION_MAJOR};
    LoadedLibrary avformat{QStringLiteral("avformat"), LIBAVFORMAT_VERSION_MAJOR};
    LoadedLibrary swscale{QStringLiteral("swscale"), LIBSWSCALE_VERSION_MAJOR};
};
}  // namespace

const Api& api() {
    return boundOnce<Api, Libraries>(
        [](Libraries& libraries, Api& table) { VELM_FFMPEG_FUNCTIONS(VELM_BIND_LOADED_FUNCTION) });
}

}  // namespace velm::platform::ffmpeg
