/* The stream interface of the network library: the device jobs start, update, pause,
   resume and stop the media streams of HTTP-API devices through it (binary-protocol
   devices carry their media on the jobs' own sockets and never come here), and its status
   texts are the ones the preview, playback and download callbacks of HTTP-API devices pass
   on to callers (VQNetDevice.h, VQNetDownload.h). Plain C; each
   start returns an opaque handle, or null (the library not started, a missing record or
   data callback, a session text that is not JSON); the matching stop frees the handle.
   Results are the VQ_NET_STREAM_* values below.
   Threads: the stream clients run on the library's io thread, and both callbacks are
   called there; from a callback no pause, update, resume or stop may be called (they
   wait for the io thread: refused with VQ_NET_STREAM_FAILED). Starts return at once; a
   pause, update, resume or stop waits until the io thread has closed the client (at
   once after VQNetRelease). */
#ifndef VQNET_STREAM_H
#define VQNET_STREAM_H

#include <stdbool.h>
#include <stdint.h>

#include "vq_net_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the entries below. */
enum {
    VQ_NET_STREAM_OK = 0,
    VQ_NET_STREAM_FAILED = -1,          /* no client, a start that failed, a bad argument,
                                           or a call on the io thread */
    VQ_NET_STREAM_SEND_FAILED = -2,     /* vq_net_send_talk_data: any other failure */
    VQ_NET_STREAM_BAD_TEXT = -3,        /* a session text that is missing or not JSON */
    VQ_NET_STREAM_NULL_HANDLE = -5      /* a null handle */
};

/* The status callback's texts: {"status":"<one of the texts below>"} when the stream's
   state changes, {"local_tcp_port":<port>} once connected, each with ,"session_index":<n>
   when the session text gave a non-zero "session_index". Valid during the call. */
#define VQ_NET_STREAM_STATUS_START_OPEN "start open stream"       /* the open request sent */
#define VQ_NET_STREAM_STATUS_NETWORK_CLOSED "network closed"      /* the connection ended */
#define VQ_NET_STREAM_STATUS_OPEN_SUCCESS "open stream success"
#define VQ_NET_STREAM_STATUS_OPEN_FAILED "open stream failed"
#define VQ_NET_STREAM_STATUS_FRAME_ARRIVED "network frame arrieved" /* the first frame (the
                                                                      spelling is the text's) */
#define VQ_NET_STREAM_STATUS_FILE_END "file net end"              /* playback or download:
                                                                      the recording's end */
#define VQ_NET_STREAM_STATUS_NO_DATA "record no data"             /* nothing recorded there */
/* Refusals the device names (its results 400 to 416): */
#define VQ_NET_STREAM_STATUS_ID_NOT_FOUND "id not found"
#define VQ_NET_STREAM_STATUS_JSON_INVALID "json format invalid"
#define VQ_NET_STREAM_STATUS_GET_FRAME_ERROR "get frame error"
#define VQ_NET_STREAM_STATUS_DECRYPT_FAILED "decrypt faild"
#define VQ_NET_STREAM_STATUS_MSG_TYPE_ERROR "msg type error"
#define VQ_NET_STREAM_STATUS_NO_AUTHORITY "no authority"
#define VQ_NET_STREAM_STATUS_NO_RESOURCE "no resource"
#define VQ_NET_STREAM_STATUS_CLOSE_DIRECT "close direct"
#define VQ_NET_STREAM_STATUS_TALK_BUSY "talk busy"
#define VQ_NET_STREAM_STATUS_TALK_FAIL "talk fail"
#define VQ_NET_STREAM_STATUS_NO_BANDWIDTH "not enough bandwidth"
#define VQ_NET_STREAM_STATUS_DEVICE_PLAYBACK "device playback"
#define VQ_NET_STREAM_STATUS_FOUR_EYE_FAILED "four eye authority failed"
#define VQ_NET_STREAM_STATUS_ECO_MODE "in_ECO_mode"

typedef void (*vq_net_status_callback)(const char* json, void* user);
/* A frame record (40-byte frame header and payload, see VQNetDevice.h); before the first
   frame, a marker with length 0 whose 40 bytes lie behind the pointer (the u32 at 8: 0
   marker A, 1 marker B, 2 none asked); (null, 0) at the recording's end. Valid during the
   call. False asks the stream to hold back its next request for more. */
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

/* Not offered: VQ_NET_STREAM_FAILED. */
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
   when given, 0 leaves the frame unwritten (VQ_NET_STREAM_STATUS_WRITE_FAILED). Besides
   the texts above, a download's status callback gets these, and
   {"status":"download percent", "percent":<0 to 100>} at each new percent of the
   expected size (none without one): */
#define VQ_NET_STREAM_STATUS_WRITE_FAILED "write frame failed"
#define VQ_NET_STREAM_STATUS_ENCRYPT_FAILED "encrypt frame failed"
#define VQ_NET_STREAM_STATUS_NEED_PASSWORD "need input password"
#define VQ_NET_STREAM_STATUS_WRITE_UNKNOWN "write frame unknown error"
#define VQ_NET_STREAM_STATUS_DOWNLOAD_PERCENT "download percent"
/* The record download of VQNetDownload.h on an HTTP-API device hands its status callback
   the texts above as they come, on the io thread, with these exceptions:
   {"local_tcp_port":...} is not passed; "file net end" becomes the two texts below; the
   first of "write frame failed", "encrypt frame failed" and "need input password" comes
   once, after VQNET_DOWNLOAD_MSG_FILE_ERROR, and ends the download, so no later one of
   the three is passed ("write frame unknown error" is passed each time and ends nothing).
   It also gets the path texts {"status":"p2p mode"}, {"status":"relay mode"},
   {"status":"lan mode"} or {"status":"unknown mode"} (io thread) for a device reached
   through the peer-to-peer agent,
   and, once the stream reached the recording's end ("file net end") with every frame
   written and the file closed, these two, in this order, on the download job's thread
   (not the io thread): */
#define VQ_NET_STREAM_STATUS_DOWNLOAD_OK "download ok"
#define VQ_NET_STREAM_STATUS_DOWNLOAD_CLOSE "download close"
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
