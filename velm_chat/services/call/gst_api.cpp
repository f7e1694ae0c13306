/*
 * Fills, on first use, the one table through which the media code calls GStreamer, GLib and
 * libnice.
 */
#include "velm_chat/services/call/gst_api.h"

namespace velm::chat::gst {

namespace {
// The member names are the library names that VELM_GST_FUNCTIONS pairs with each function.
struct Libraries {
    platform::LoadedLibrary glib{QStringLiteral("glib-2.0"), 0};
    platform::LoadedLibrary gobject{QStringLiteral("gobject-2.0"), 0};
    platform::LoadedLibrary gstreamer{QStringLiteral("gstreamer-1.0"), 0};
    platform::LoadedLibrary gstsdp{QStringLiteral("gstsdp-1.0"), 0};
    platform::LoadedLibrary gstwebrtc{QStringLiteral("gstwebrtc-1.0"), 0};
    platform::LoadedLibrary nice{QStringLiteral("nice"), 10};
};
}  // namespace

const Api& api() {
    return platform::boundOnce<Api, Libraries>(
        [](Libraries& libraries, Api& table) { VELM_GST_FUNCTIONS(VELM_BIND_LOADED_FUNCTION) });
}

}  // namespace velm::chat::gst
