#include "platform/ffmpeg_api.h"

#include "platform/loaded_library.h"

namespace velm::platform::ffmpeg {

namespace {
struct Libraries {
    LoadedLibrary avutil{QStringLiteral("avutil"), LIBAVUTIL_VERSION_MAJOR};
    LoadedLibrary avcodec{QStringLiteral("avcodec"), LIBAVCODEC_VERSION_MAJOR};
    LoadedLibrary avformat{QStringLiteral("avformat"), LIBAVFORMAT_VERSION_MAJOR};
    LoadedLibrary swscale{QStringLiteral("swscale"), LIBSWSCALE_VERSION_MAJOR};
};
}  // namespace

const Api& api() {
    // Kept open for the program's life: the functions bound stay valid.
    static Libraries libraries;
    static const Api bound = [] {
        Api a;
#define VELM_FFMPEG_BIND(library, name) libraries.library.bind(a.name, #name);
        VELM_FFMPEG_FUNCTIONS(VELM_FFMPEG_BIND)
#undef VELM_FFMPEG_BIND
        return a;
    }();
    return bound;
}

}  // namespace velm::platform::ffmpeg
