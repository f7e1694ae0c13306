#pragma once

#include "platform/loaded_library.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

// libnice, the ICE agent under webrtcbin: only what an ICE restart needs of it (Debian
// ships no headers of it with GStreamer's).
extern "C" {
typedef struct _NiceAgent NiceAgent;
gboolean nice_agent_restart_stream(NiceAgent* agent, guint stream_id);
}

namespace velm::chat::gst {

// The GStreamer, GLib and GObject functions the calls' media connection calls, by library.
// The headers' type and cast macros call functions too: their units write the type as
// api().x_get_type() and cast with reinterpret_cast, so nothing reaches these libraries
// through the loader.
#define VELM_GST_FUNCTIONS(X)                                                                              \
    X(glib, g_error_free) X(glib, g_free) X(glib, g_strcmp0)                                              \
    X(gobject, g_error_get_type) X(gobject, g_object_class_find_property) X(gobject, g_object_get)        \
    X(gobject, g_object_set) X(gobject, g_object_unref)                                                   \
    X(gobject, g_signal_connect_data) X(gobject, g_signal_emit_by_name)                                   \
    X(gobject, g_signal_handlers_disconnect_matched)                                                      \
    X(gstreamer, gst_bin_add) X(gstreamer, gst_bin_get_by_name) X(gstreamer, gst_bus_set_sync_handler)    \
    X(gstreamer, gst_caps_from_string) X(gstreamer, gst_element_factory_make)                             \
    X(gstreamer, gst_element_get_bus) X(gstreamer, gst_element_get_static_pad) X(gstreamer, gst_element_link)                            \
    X(gstreamer, gst_element_set_state) X(gstreamer, gst_element_sync_state_with_parent)                  \
    X(gstreamer, gst_init) X(gstreamer, gst_message_parse_error) X(gstreamer, gst_message_parse_warning)  \
    X(gstreamer, gst_mini_object_unref) X(gstreamer, gst_object_ref) X(gstreamer, gst_object_ref_sink) X(gstreamer, gst_object_unref)       \
    X(gstreamer, gst_pad_link) X(gstreamer, gst_parse_bin_from_description) X(gstreamer, gst_parse_launch) \
    X(gstreamer, gst_promise_get_reply) X(gstreamer, gst_promise_new_with_change_func)                    \
    X(gstreamer, gst_promise_wait) X(gstreamer, gst_structure_foreach) X(gstreamer, gst_structure_get)    \
    X(gstreamer, gst_structure_get_type) X(gstreamer, gst_structure_get_uint64)                           \
    X(gstreamer, gst_structure_has_field) X(gstreamer, gst_value_get_structure)                           \
    X(gstsdp, gst_sdp_message_as_text) X(gstsdp, gst_sdp_message_free) X(gstsdp, gst_sdp_message_medias_len) \
    X(gstsdp, gst_sdp_message_new) X(gstsdp, gst_sdp_message_parse_buffer)                                \
    X(gstwebrtc, gst_webrtc_session_description_free) X(gstwebrtc, gst_webrtc_session_description_get_type) \
    X(gstwebrtc, gst_webrtc_session_description_new) X(gstwebrtc, gst_webrtc_stats_type_get_type)         \
    X(gstwebrtc, gst_webrtc_ice_get_selected_pair) X(gstwebrtc, gst_webrtc_ice_candidate_stats_free)      \
    X(nice, nice_agent_restart_stream)

// GStreamer's libraries, opened at the first call of api() on any thread: the first call's
// media connection, not the program's start.
struct Api {
    VELM_GST_FUNCTIONS(VELM_LOADED_FUNCTION)
};
const Api& api();

}  // namespace velm::chat::gst
