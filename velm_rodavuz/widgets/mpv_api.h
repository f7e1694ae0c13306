#pragma once

#include <mpv/client.h>
#include <mpv/render.h>

namespace velm::app::mpv {

// The libmpv functions the players call.
#define VELM_MPV_FUNCTIONS(X)                                                                        \
    X(mpv_command_async) X(mpv_create) X(mpv_error_string) X(mpv_initialize) X(mpv_observe_property) \
    X(mpv_request_log_messages) X(mpv_set_option_string) X(mpv_set_property) X(mpv_set_property_async) \
    X(mpv_set_wakeup_callback) X(mpv_terminate_destroy) X(mpv_wait_event) X(mpv_render_context_create) \
    X(mpv_render_context_free) X(mpv_render_context_render) X(mpv_render_context_set_update_callback)

// libmpv, opened at the first call of api(): the first player made, not the program's start.
struct Api {
#define VELM_MPV_MEMBER(name) decltype(&::name) name;
    VELM_MPV_FUNCTIONS(VELM_MPV_MEMBER)
#undef VELM_MPV_MEMBER
};
const Api& api();

}  // namespace velm::app::mpv
