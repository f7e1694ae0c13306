/*
 * Lists the FFmpeg functions the program calls once, as a macro that takes another macro, and
 * expands that list into the members of a table. The same list is expanded again where the table
 * is filled, so a function cannot be declared here and forgotten there. FFmpeg's own headers
 * supply the types and signatures at compile time.
 */
#pragma once

#include "platform/loaded_library.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswscale/swscale.h>
}

namespace velm::platform::ffmpeg {

// The FFmpeg functions this program calls, by library.
#define VELM_FFMPEG_FUNCTIONS(X)                                                                         \
    X(avutil, av_frame_alloc) X(avutil, av_frame_free) X(avutil, av_frame_get_buffer)                  \
    X(avutil, av_frame_make_writable) X(avutil, av_get_packed_sample_fmt) X(avutil, av_log_set_level)  \
    X(avutil, av_sample_fmt_is_planar)                                                                 \
    X(avcodec, av_packet_alloc) X(avcodec, av_packet_free) X(avcodec, av_packet_rescale_ts)            \
    X(avcodec, av_packet_unref) X(avcodec, avcodec_alloc_context3) X(avcodec, avcodec_find_encoder)    \
    X(avcodec, avcodec_free_context) X(avcodec, avcodec_open2) X(avcodec, avcodec_parameters_from_context) \
    X(avcodec, avcodec_parameters_to_context) X(avcodec, avcodec_receive_frame)                        \
    X(avcodec, avcodec_receive_packet) X(avcodec, avcodec_send_frame) X(avcodec, avcodec_send_packet)  \
    X(avformat, av_find_best_stream) X(avformat, av_interleaved_write_frame) X(avformat, av_read_frame) \
    X(avformat, av_write_trailer) X(avformat, avformat_alloc_output_context2)                          \
    X(avformat, avformat_close_input) X(avformat, avformat_find_stream_info)                           \
    X(avformat, avformat_free_context) X(avformat, avformat_new_stream) X(avformat, avformat_open_input) \
    X(avformat, avformat_write_header) X(avformat, avio_closep) X(avformat, avio_open)                 \
    X(swscale, sws_freeContext) X(swscale, sws_getContext) X(swscale, sws_scale)

// FFmpeg's libraries, opened at the first call of api() on any thread.
struct Api {
    // A further function needs just one more X(library, function) entry above. The first word
    // matches a member of Libraries in the .cpp, the second is the name as FFmpeg declares it:
    // X(avutil, av_frame_free) is what lets callers write api().av_frame_free(&f).
    VELM_FFMPEG_FUNCTIONS(VELM_LOADED_FUNCTION)
};
const Api& api();

}  // namespace velm::platform::ffmpeg
