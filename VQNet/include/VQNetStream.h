/* The internal stream interface of the network library: the device jobs start, update,
   pause, resume and stop the streams of HTTP-API devices through it. Plain C; each start
   returns an opaque handle that the matching stop frees. Results: 0 success, -1 no client
   (or a start that failed, or a call on the library's io thread, where it would wait for
   itself), -3 a session text that is not JSON, -5 a null handle. */
#ifndef VQNET_STREAM_H
#define VQNET_STREAM_H

#include <stdbool.h>
#include <stdint.h>

#include "vq_net_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*vq_net_status_callback)(const char* json, void* user);
/* A frame (or a zero-length notice, or null at the end); false asks the stream to hold
   back its next request for more. */
typedef bool (*vq_net_data_callback)(const char* data, unsigned length, void* user);

/* The start record: six fields of 8 bytes. */
typedef struct vq_net_stream_param {
    const char* json;                     /* session text */
    vq_net_status_callback status_callback;
    vq_net_data_callback data_callback;   /* required */
    void* user;
    void* kind_specific;                  /* not read by the live view */
    const char* options;                  /* not read by the live view */
} vq_net_stream_param;

typedef void* vq_net_stream_handle;

VQNET_API int vq_net_search_device(void);
VQNET_API vq_net_stream_handle vq_net_start_preview(const vq_net_stream_param* param);
VQNET_API int vq_net_update_session_info(vq_net_stream_handle handle, const char* json);
VQNET_API int vq_net_pause_preview(vq_net_stream_handle handle);
VQNET_API int vq_net_resume_preview(vq_net_stream_handle handle, const vq_net_stream_param* param);
VQNET_API int vq_net_stop_preview(vq_net_stream_handle handle);

/* Remote playback: the kind-specific field's first two bytes (its value's low 16 bits)
   are the first-frame markers A and B; `options` may carry a JSON text whose
   "pos_search_detail" goes into every request. */
VQNET_API vq_net_stream_handle vq_net_start_remote_playback(const vq_net_stream_param* param);
VQNET_API int vq_net_remote_playback_request_more(vq_net_stream_handle handle);
VQNET_API int vq_net_pause_remote_playback(vq_net_stream_handle handle);
VQNET_API int vq_net_resume_remote_playback(vq_net_stream_handle handle, const vq_net_stream_param* param);
VQNET_API int vq_net_stop_playback(vq_net_stream_handle handle);

/* Two-way talk: the start record as above (kind_specific and options not read; the data
   callback gets the device's audio). "half duplex": true in the session text counts the
   talk as flowing once the device accepted it. vq_net_send_talk_data copies the block
   before it returns: 0 queued, -1 no client, a null or empty block, a client stopping
   or not connected, or the device not yet having said how blocks are sealed, -2 any
   other failure, -5 a null handle. */
VQNET_API vq_net_stream_handle vq_net_start_talk_to_device(const vq_net_stream_param* param);
VQNET_API vq_net_stream_handle vq_net_start_talk_to_channel(const vq_net_stream_param* param);
VQNET_API int vq_net_send_talk_data(vq_net_stream_handle handle, const char* data, int length);
VQNET_API int vq_net_stop_talk(vq_net_stream_handle handle);

/* Downloads into a record file. The frame callback may be null (every frame is written);
   when given, 0 leaves the frame unwritten ("write frame failed"). */
typedef int (*vq_net_download_data_callback)(const char* frame, uint32_t length, void* user);

/* The resume state a paused download hands out and a later start takes back. */
#define VQ_NET_DOWNLOAD_STATE_SIZE 376

/* The download start record: six fields of 8 bytes, as vq_net_stream_param. */
typedef struct vq_net_download_param {
    const char* json;                             /* session and download text */
    vq_net_status_callback status_callback;
    vq_net_download_data_callback data_callback;  /* may be null */
    void* user;
    void* resume_state;                           /* VQ_NET_DOWNLOAD_STATE_SIZE bytes, or null */
    const char* options;                          /* JSON text or null: "pos_search_detail" */
} vq_net_download_param;

VQNET_API vq_net_stream_handle vq_net_start_download_by_file(const vq_net_download_param* param);
VQNET_API vq_net_stream_handle vq_net_start_download_by_time(const vq_net_download_param* param);
/* Stops, closes the record file and frees the handle. */
VQNET_API int vq_net_stop_download(vq_net_stream_handle handle);
/* Stops and frees the handle, writing the resume state (with the still open record file,
   owned by the state from then on) to `state_out` (VQ_NET_DOWNLOAD_STATE_SIZE bytes). */
VQNET_API int vq_net_stop_download_by_pause(vq_net_stream_handle handle, void* state_out);

#ifdef __cplusplus
}
#endif

#endif
