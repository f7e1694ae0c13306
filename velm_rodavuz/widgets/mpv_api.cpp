#include "velm_rodavuz/widgets/mpv_api.h"

#include "platform/loaded_library.h"

namespace velm::app::mpv {

const Api& api() {
    // libmpv's file name carries its client API's major version (libmpv.so.2 for 2.x).
    static platform::LoadedLibrary library(QStringLiteral("mpv"), int(MPV_CLIENT_API_VERSION >> 16));
    static const Api bound = [] {
        Api a;
#define VELM_MPV_BIND(name) library.bind(a.name, #name);
        VELM_MPV_FUNCTIONS(VELM_MPV_BIND)
#undef VELM_MPV_BIND
        return a;
    }();
    return bound;
}

}  // namespace velm::app::mpv
