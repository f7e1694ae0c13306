#include "velm_chat/services/call/gst_api.h"

#include "platform/loaded_library.h"

namespace velm::chat::gst {

namespace {
struct Libraries {
    platform::LoadedLibrary glib{QStringLiteral("glib-2.0"), 0};
    platform::LoadedLibrary gobject{QStringLiteral("gobject-2.0"), 0};
    platform::LoadedLibrary gstreamer{QStringLiteral("gstreamer-1.0"), 0};
    platform::LoadedLibrary gstsdp{QStringLiteral("gstsdp-1.0"), 0};
    platform::LoadedLibrary gstwebrtc{QStringLiteral("gstwebrtc-1.0"), 0};
};
}  // namespace

const Api& api() {
    // Kept open for the program's life: the functions bound stay valid.
    static Libraries libraries;
    static const Api bound = [] {
        Api a;
#define VELM_GST_BIND(library, name) libraries.library.bind(a.name, #name);
        VELM_GST_FUNCTIONS(VELM_GST_BIND)
#undef VELM_GST_BIND
        return a;
    }();
    return bound;
}

}  // namespace velm::chat::gst
