/* C interface of the peer-to-peer library. */
#ifndef VQ_P2P_AGENT_H
#define VQ_P2P_AGENT_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "vq_p2p_error_code.h"
#include "vq_p2p_export.h"
#include "vq_p2p_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The event a second-generation session sends when one of its local connections is bound
   to a path (304 bytes, zero except the fields named). */
typedef struct _p2p_session_callback_ {
    uint64_t reserved0;
    uint64_t conn_id;             /* the caller's connection id of the creation record */
    void* user_data;              /* the caller's pointer of the creation record */
    uint8_t is_relay;             /* 1 relay path, 0 punched path */
    uint8_t reserved1[15];
    uint16_t app_port;            /* source port of the application's local connection */
    uint8_t reserved2[6];
    const char* regions;          /* zero ids only, valid during the call, else null */
    const char* current_region;   /* the same */
    uint8_t reserved3[240];
} p2p_session_callback;

/* Runs on the library's second-generation io thread: no blocking call of this interface
   may be made from it (they return -49). The record is valid during the call only. */
typedef void (*p2p_session_callback_fn)(const struct _p2p_session_callback_* event);

/* The creation record of a session (288 bytes). */
typedef struct _p2p_session_param_ {
    const char* json;             /* creation JSON; "id" is the device id */
    uint64_t conn_id;
    p2p_session_callback_fn callback; /* may be null */
    void* user_data;
    uint8_t reserved[256];
} p2p_session_param;

#ifdef __cplusplus
static_assert(sizeof(struct _p2p_session_callback_) == 304, "event record is 304 bytes");
static_assert(sizeof(struct _p2p_session_param_) == 288, "creation record is 288 bytes");
#endif

/* The set-up record of the library (280 bytes). */
typedef struct _p2p_agent_init_param_ {
    const char* json;             /* the configuration JSON text; null: all defaults */
    uint8_t reserved[272];
} p2p_agent_init_param;

/* An opaque session handle; 0 (null) is never a live session. */
typedef void* vq_p2p_session_handle;

#ifdef __cplusplus
static_assert(sizeof(struct _p2p_agent_init_param_) == 280, "set-up record is 280 bytes");
#endif

/* The configuration text of set-up (a JSON object; every key may be left out):
     "log_name"          path of the log; its three files are <base>_v0, _timeout and _v1
                         <extension> beside it ("log directory" and "log_directory" are
                         read when it is missing); no '.' in it: no log files
     "log_level"         second generation's log level: "trace", "debug", "info" (default),
                         "warn", "error"
     "log_file_size"     MiB of one second-generation log file (0 or missing: 20; outside
                         1 to 2047: 20)
     "log_file_number"   files kept (0 or missing: 3)
     "max_fd_number"     socket cap of a punching session (0 or missing: none)
     "vq iot router"     the router address text used for the id prefixes "ne" and "zx"
     "vq iot router v1"  an object (or its JSON text) of id prefix -> router address
                         A router address is a domain ("routers.example.com": the routers'
                         addresses are looked up under it) or one router's own address,
                         "IPv4:port" or "[IPv6]:port" (used as it is, never looked up).
                         A router that cannot be looked up or reached is tried again after
                         1 s, the pause doubling up to 60 s, one log line per try.
     "cache_directory"   folder of the cache files (missing: the log's folder)
   Set-up starts the io threads of both generations; callbacks run on them. Console lines
   of both logs go to standard output (see vq_p2p_enable_console_log).
   Set-up and tear-down of the library. Init returns 0, or -3 for a configuration that does
   not parse (then nothing starts); a second init while started returns 0 without effect.
   Uninit returns 0, or -3 for a non-null text that is not JSON (then nothing stops); made
   on one of the library's own threads it would wait for itself, and returns -49. Uninit
   first ends every session still open as its destroy would (its waits answered, its
   mapped port and connections closed), then stops the io threads, timers and logs: nothing
   of that run acts after a later init. The handles stay until vq_p2p_agent_destroy_session
   frees them; other calls on them fail. */
VQ_P2P_API int vq_p2p_agent_init(const char* json);
VQ_P2P_API int vq_p2p_agent_init_v1(const struct _p2p_agent_init_param_* param);
VQ_P2P_API int vq_p2p_agent_uninit(const char* json);
/* {"level": "trace" | "debug" | "info" | "warn" | "error"}: the first generation's log. */
VQ_P2P_API int vq_p2p_agent_set_log_level(const char* json);

/* Sessions, one per device id. The blocking calls (start_connect, start_port_mapping,
   check_device_online) return -23 (vq_p2p_app_stopped) at once when the library is not
   started and -49 (vq_p2p_ctx_err) when made from one of the library's own threads (the
   event callback included).
   Creation gives null before set-up, after tear-down, from a library thread, and for a
   creation text that is not a JSON object with a text "id".
   The generation follows the id: an id that does not begin with "zx" gets a
   second-generation session; a "zx" id the generation its device was last reported
   with, else the one not tried last time for it (second first).
   vq_p2p_agent_create_session_v1(NULL), without a record, makes a first-generation
   session with no device id.
   vq_p2p_agent_create_session(json) is create_session_v1 with a zeroed record holding
   only the text (no event callback). */
VQ_P2P_API vq_p2p_session_handle vq_p2p_agent_create_session(const char* json);
VQ_P2P_API vq_p2p_session_handle vq_p2p_agent_create_session_v1(const struct _p2p_session_param_* param);
/* Stops the session and frees it: 0, or -8 (vq_p2p_session_not_found) for a null, unknown
   or already destroyed handle (a second destroy of the same handle gives -8). It returns
   once the session's mapped port is closed, as stop_port_mapping does (from the event
   callback: right after the callback returns). */
VQ_P2P_API int vq_p2p_agent_destroy_session(vq_p2p_session_handle session);
/* The session calls below give -8 (vq_p2p_session_not_found) for a null, unknown or
   destroyed handle.
   start_connect blocks until the router has answered for the device: 0 online, -22
   offline, -29 (vq_p2p_timeout) after 30 s with no answer, -7 while another start_connect
   of the session waits, and -48 (vq_p2p_iot_router_empty) at once for a second-generation
   id whose prefix no router list of the set-up text names; the text may be null (second
   generation) or {"id": ..., "timeout": ms} (first generation: at least 2000 ms, 30 s
   when missing or 0). */
VQ_P2P_API int vq_p2p_agent_start_connect(vq_p2p_session_handle session, const char* json);
VQ_P2P_API int vq_p2p_agent_stop_connect(vq_p2p_session_handle session, const char* json);
/* {"protocol": ..., "local_port": ..., optional "remote_port": ...}: listens on
   127.0.0.1:local_port and carries each connection made there to the device's service of
   that protocol. "protocol" names the service, exactly (case matters): "http", "https",
   "media" (a recorder's binary protocol), "telnet", "ssh", "http_only", "https_only",
   "65000" (the service on the device's port 65000), or "auto": the first the device offers
   of "https", "http" and "media" (second generation: then "65000"). A name outside this
   list, or one the device does not offer, gives no path. Blocks until a path carries the
   mapping: 0; -1 (vq_p2p_fail) when every path failed or the port cannot be listened on
   (first generation: -24, vq_p2p_local_server_start_failed, for the port);
   -6 (vq_p2p_param_err) for a port above 65535 (second generation: or 0); -7
   (vq_p2p_session_err) while another mapping of the session waits; -29 (vq_p2p_timeout)
   after 60 s. A mapping that fails or times out has closed its port when it returns, and
   ends its paths; a second mapping replaces the first. stop_port_mapping closes the port
   before it returns (right after the return a connection to it is refused and another
   listener may take it) and ends its connections; the session may map again afterwards.
   Made from the event callback, where it cannot wait, the stop returns at once and the
   port closes right after the callback returns. A stop ends the call it stops, which
   returns -23; a first-generation session's stop_connect also lets go of its path, so
   that it maps again after its next start_connect. */
VQ_P2P_API int vq_p2p_agent_start_port_mapping(vq_p2p_session_handle session, const char* json);
VQ_P2P_API int vq_p2p_agent_stop_port_mapping(vq_p2p_session_handle session, const char* json);
/* Fills the status record (see vq_p2p_status.h; `size` set first) of a live session: 0,
   -8 for a null, unknown or destroyed handle; a null record gives -1 (first generation)
   or -23 (second). A first-generation session leaves `proxy` as the caller set it until
   a path exists. Waits for the session's io thread, not for the network. */
VQ_P2P_API int vq_p2p_agent_status(vq_p2p_session_handle session, struct _VQ_P2P_STATUS_* status);
/* {"id": device id}: 0 online, -22 offline, else a failure code; -29 (vq_p2p_timeout)
   when no answer came within 30 s; -48 (vq_p2p_iot_router_empty) at once for a
   second-generation id whose prefix no router list of the set-up text names (nothing
   would ever answer for it). */
VQ_P2P_API int vq_p2p_agent_check_device_online(const char* json);

/* Hints: the rendezvous links close and the next request opens new ones. */
VQ_P2P_API int vq_p2p_agent_enter_background(const char* json);
VQ_P2P_API int vq_p2p_agent_network_status_changed(const char* json);
/* The mobile operator's code sent with punch requests; null empties it. */
VQ_P2P_API int vq_p2p_set_operator_plmn(const char* plmn);
/* Console output of both logs on (true) or off (false); the log files are not affected.
   May be called at any time: the choice holds for the running logs and for those of every
   later set-up (before the first call the console is on). */
VQ_P2P_API void vq_p2p_enable_console_log(bool enable);

/* Text of a result code (the name of its vq_p2p_error_code value) for codes 0 to -50,
   "unknown_error" for any other value. Never null; static, not to be freed. */
VQ_P2P_API const char* vq_p2p_agent_error_code_message(int code);

#ifdef __cplusplus
}
#endif

#endif
