/* Device connections of the network library and the requests made over them: the
   connection records and handles, login information, parameters, commands, logs and
   captures, and the entries that have no effect in this system. Plain C; pointers are
   8 bytes, integers little-endian. Every entry checks its arguments first: a null handle,
   a null required record or a zero length gives the failure value at once (null for a
   handle, 0 for a flag, an id or a count, -1 for a status). */
#ifndef VQNET_DEVICE_H
#define VQNET_DEVICE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "vq_net_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- callbacks (called on library threads with the request's user data) ---- */

typedef void (*VQNetMessageCallback)(unsigned code, void* user);
/* Called instead of VQNetMessageCallback when set; data may be null. */
typedef void (*VQNetMessageCallbackEx)(unsigned code, void* data, void* user);
/* Sub code of the device's report, its body and length. */
typedef void (*VQNetAlarmReportCallback)(unsigned short code, const char* data, unsigned length, void* user);
/* The connection record's `login_text_callback` (held as void*): after an HTTP-API login,
   VQNET_MSG_HTTP_LOGIN or VQNET_MSG_HTTPS_LOGIN, the device-information JSON text and the
   channel-information reply text, valid during the call. Not called for binary logins. */
typedef void (*VQNetLoginTextCallback)(unsigned code, const char* device_info, const char* reply, void* user);

/* Callback fields held as void* (the connection record's `login_text_callback`, the
   search records' `day_callback`, `month_callback`, `result_callback` and
   `refusal_callback`, VQNetSearch.h) take a function through its named function type.
   ISO C converts no function pointer to void*, not even by a cast (-pedantic-errors
   refuses it), so the pointer's bytes are copied into the field; the named type checks
   the function (both pointers are 8 bytes):
     VQNET_SET_CALLBACK(record.login_text_callback, VQNetLoginTextCallback, on_login_text);
     VQNET_SET_CALLBACK(day.result_callback, VQNetDayItemCallback, on_day_item);
   C++ may write `field = reinterpret_cast<void*>(function)` instead. */
#define VQNET_SET_CALLBACK(field, type, function)                  \
    do {                                                           \
        type vqnet_set_callback_ = (function);                     \
        memcpy(&(field), &vqnet_set_callback_, sizeof(field));     \
    } while (0)

/* Codes of a connection's message callback (VQNetMessageCallback, or the Ex form, whose
   data is null unless said). They come on the library's io thread, where no blocking
   entry and no stop may be called. Both roads: once the address is found,
   VQNET_MSG_DIRECT_ADDRESS (found without the peer-to-peer agent) or, through the agent,
   the path message (VQNET_MSG_PATH_*). Binary protocol: then 0, 1 and 100 while
   connecting, then, after a direct address, the path message VQNET_MSG_PATH_UNKNOWN just
   before VQNET_MSG_LOGGED_IN, or a refusal; a later loss gives VQNET_MSG_LOST or
   VQNET_MSG_FAILED and, with auto-reconnect, a new login.
   HTTP-API: no VQNET_MSG_LOGGED_IN; a finished login gives, after a direct address,
   VQNET_MSG_PATH_UNKNOWN, and the login text callback. An HTTP-API refusal whose data is
   the reply text gives null data when the reply had no body (a 401 without one gives
   VQNET_MSG_WRONG_PASSWORD with null). */
enum {
    VQNET_MSG_CONNECTING = 0,           /* binary: connecting to the device */
    VQNET_MSG_CONNECTED = 1,            /* binary: TCP connected */
    VQNET_MSG_LOST = 2,                 /* connection lost, refused, or its address not found */
    VQNET_MSG_FAILED = 3,               /* the login connection failed with an error */
    VQNET_MSG_RESET = 4,                /* VQNetResetConnection restarts the login; sent on
                                           the caller's thread */
    VQNET_MSG_SENDING_CREDENTIALS = 100, /* binary: credentials sent */
    VQNET_MSG_LOGGED_IN = 101,          /* binary: login succeeded */
    VQNET_MSG_REFUSED_ACK10 = 102,      /* binary: the device refused the login (its ack 10) */
    VQNET_MSG_WRONG_USER = 103,         /* binary: unknown user (ack 11) */
    VQNET_MSG_WRONG_PASSWORD = 104,     /* binary: wrong password or SRP-6 proof; HTTP-API:
                                           authentication refused (data: reply text, or
                                           null without one) */
    VQNET_MSG_OTHER_FAILURE = 105,      /* any other refusal (HTTP-API data: reply text, or
                                           null without one) */
    VQNET_MSG_NO_RIGHTS = 106,          /* binary: refused for lack of rights (ack 50) */
    VQNET_MSG_REFUSED_ACK13 = 107,      /* binary: refused (ack 13) */
    VQNET_MSG_REFUSED_ACK66 = 108,      /* binary: refused (ack 66) */
    VQNET_MSG_REFUSED_ACK14 = 110,      /* binary: refused (ack 14) */
    VQNET_MSG_REFUSED_ACK15 = 111,      /* binary: refused (ack 15) */
    VQNET_MSG_REFUSED_ACK16 = 112,      /* binary: refused (ack 16) */
    VQNET_MSG_PATH_P2P = 121,           /* path "p2p" (data: 144-byte path record) */
    VQNET_MSG_PATH_RELAY = 122,         /* path "relay" (data: the same) */
    VQNET_MSG_PATH_LAN = 127,           /* path "lan" (data: the same) */
    VQNET_MSG_REFUSED_ACK3 = 150,       /* binary: refused (ack 3) */
    VQNET_MSG_HTTP_LOGIN = 151,         /* login text callback only: HTTP login done */
    VQNET_MSG_HTTPS_LOGIN = 152,        /* login text callback only: HTTPS login done */
    VQNET_MSG_LOGIN_BLOCKED = 153,      /* HTTP-API: login blocked (data: reply text) */
    VQNET_MSG_NOT_ACTIVATED = 154,      /* HTTP-API: device not activated (data: reply text) */
    VQNET_MSG_ILLEGAL_PARAM = 155,      /* HTTP-API: request refused as illegal */
    VQNET_MSG_DIRECT_ADDRESS = 156,     /* address found without the peer-to-peer agent */
    VQNET_MSG_PATH_UNKNOWN = 157,       /* logged in over no known peer-to-peer path */
    VQNET_MSG_API_VERSION = 158,        /* HTTP-API: no usable API version */
    VQNET_MSG_HAVE_LOGIN = 159,         /* HTTP-API: the user is logged in elsewhere */
    VQNET_MSG_MEDIA_REFUSED = 160,      /* binary login refused by the record's refuse_media */
    VQNET_MSG_NOT_FOUND = 161,          /* HTTP-API: not found */
    VQNET_MSG_BLACK_IP = 162,           /* HTTP-API: address on the device's block list */
    VQNET_MSG_DEVICE_REBOOT = 163,      /* HTTP-API: the device restarts */
    VQNET_MSG_DOUBLE_CHECK = 164        /* HTTP-API: a second verification is asked */
};
/* Codes of the alarm callback during an HTTP-API login (data: JSON text). */
enum {
    VQNET_RAW_EVENT_CHECK = 65502,
    VQNET_RAW_SWITCH_EVENT_CHECK = 65503,
    VQNET_RAW_LOGIN_RANGE = 65504
};

/* `protocol_choice` of the connection record: how the device is spoken to. */
enum {
    VQNET_PROTOCOL_AUTO_OR_BINARY = 0,  /* "auto" (probe) when `http_api` is set, else binary */
    VQNET_PROTOCOL_BINARY = 1,          /* the binary protocol ("media") */
    VQNET_PROTOCOL_HTTP = 2,            /* HTTP API over plain HTTP */
    VQNET_PROTOCOL_HTTPS = 4,           /* HTTP API over HTTPS */
    VQNET_PROTOCOL_AGENT_65000 = 8      /* through the local peer-to-peer agent, port 65000 */
    /* any other value: "auto" */
};

/* `login_type` of the connection record: what `address` names. */
enum {
    VQNET_LOGIN_IP = 0,                 /* an IP address or host name */
    VQNET_LOGIN_ID = 1,                 /* a device id, through `id_server_address` */
    VQNET_LOGIN_DIRECTORY_TCP = 10,     /* a device id, directory over TCP (needs the server) */
    VQNET_LOGIN_DIRECTORY_HTTP = 11,    /* a device id, directory over HTTP (needs the server) */
    VQNET_LOGIN_DDNS = 23,              /* a DDNS name */
    VQNET_LOGIN_OWN_P2P = 24            /* a device id over this system's peer-to-peer library */
    /* 2, 4, 5, 7, 9, 12 to 22: other peer-to-peer services, named to the agent */
};

/* ---- connection records ---- */

/* The long form of the connection request (392 bytes). The address, user name and
   password texts are required; any other text may be null (an empty text). */
typedef struct VQNetConnectionParamV1 {
    const char* address;            /* 0: IP address or host name (login type 0), else device id or DDNS name */
    int32_t port;                   /* 8 */
    uint8_t reserved12[4];
    const char* user;               /* 16 */
    const char* password;           /* 24 */
    void* session_value;            /* 32: handed unchanged to the login sessions */
    int32_t session_int;            /* 40: handed unchanged to the login sessions */
    uint8_t reserved44[4];
    void* user_data;                /* 48 */
    uint8_t auto_reconnect;         /* 56 */
    uint8_t reserved57[7];
    VQNetAlarmReportCallback alarm_callback; /* 64 */
    uint8_t flag72;                 /* 72: kept with the connection */
    uint8_t reserved73[7];
    VQNetMessageCallback message_callback;   /* 80 */
    int32_t login_type;             /* 88: VQNET_LOGIN_* */
    uint8_t reserved92[4];
    const char* id_server_address;  /* 96: required for login types 1, 10 and 11 */
    uint8_t login_option;           /* 104: handed to the login sessions */
    uint8_t http_api;               /* 105: HTTP-API flag of the protocol choice */
    uint8_t oem_type;               /* 106 */
    uint8_t protocol_choice;        /* 107: VQNET_PROTOCOL_* */
    uint8_t reserved108[4];
    void* login_text_callback;      /* 112: a VQNetLoginTextCallback (VQNET_SET_CALLBACK) */
    VQNetMessageCallbackEx message_callback_ex; /* 120 */
    const char* remote_terminal_info; /* 128 */
    uint8_t enable_http_api_version_check; /* 136 */
    uint8_t has_real_protocol;      /* 137 */
    uint8_t refuse_media;           /* 138 */
    uint8_t enable_new_cgi_check;   /* 139 */
    uint8_t reserved140[4];
    const char* register_uid;       /* 144 */
    const char* extra_json;         /* 152 */
    uint8_t support_new_schedule;   /* 160 */
    uint8_t reserved161[15];
    const char* session_text;       /* 176: handed to the login sessions */
    uint8_t reserved184[208];
} VQNetConnectionParamV1;

/* Bytes 0 to 87 of the long form. */
typedef struct VQNetConnectionParam {
    const char* address;
    int32_t port;
    uint8_t reserved12[4];
    const char* user;
    const char* password;
    void* session_value;
    int32_t session_int;
    uint8_t reserved44[4];
    void* user_data;
    uint8_t auto_reconnect;
    uint8_t reserved57[7];
    VQNetAlarmReportCallback alarm_callback;
    uint8_t flag72;
    uint8_t reserved73[7];
    VQNetMessageCallback message_callback;
} VQNetConnectionParam;

/* Bytes 0 to 111 of the long form (the HTTP-API flag and protocol choice are not read). */
typedef struct VQNetConnectionParamEx {
    const char* address;
    int32_t port;
    uint8_t reserved12[4];
    const char* user;
    const char* password;
    void* session_value;
    int32_t session_int;
    uint8_t reserved44[4];
    void* user_data;
    uint8_t auto_reconnect;
    uint8_t reserved57[7];
    VQNetAlarmReportCallback alarm_callback;
    uint8_t flag72;
    uint8_t reserved73[7];
    VQNetMessageCallback message_callback;
    int32_t login_type;
    uint8_t reserved92[4];
    const char* id_server_address;
    uint8_t login_option;
    uint8_t http_api;
    uint8_t oem_type;
    uint8_t protocol_choice;
    uint8_t reserved108[4];
} VQNetConnectionParamEx;

/* ---- frames ----
   The data callbacks of preview, playback, download and talk deliver frame records: a
   40-byte little-endian header, then `FrameSize` payload bytes in the same buffer (the
   record is VQFrameHead of the play library's vq_frame.h):
     0  char[4] magic "ZKFm" (plain) or "ZKFe" (encrypted by the device)
     4  u8 frame type: 'I' key frame, 'P' predicted, 'V' virtual key frame, 'A' sound,
        'J'/'K' key frame and 'B'/'C' sound encrypted by the device (AES-128/AES-256)
     5  u8 codec (video: 2 H.264, 8 H.265, 4 MJPEG; sound: 1 A-law, 2 mu-law, 10 AAC, ...)
     6  u8 channel          7  u8 flags (bit 0: only a reference for the frames after it)
     8  u32 frame number    12 u32 payload size
     16 u64 time, microseconds since 1970 (UTC)      24 u64 second time value
     32 video: u16 width, u16 height, u8 frame rate, u8 reserved, u16 picture flags
        sound: u32 sample rate, u8 channels, u8 bits per sample, u16 pack length
   The buffer is valid during the callback only. */

/* ---- live preview records (the preview entries come with the preview job) ----
   The two roads report differently.
   Binary-protocol device: the data callback and the status codes below run on the
   preview's thread (a task thread of the play library's jw_task pool), never on the io
   thread.
   HTTP-API device: the preview runs the live client of the stream interface
   (VQNetStream.h), and its data callback and status-text callback run on the library's
   io thread, where that client runs: a slow callback holds up every login, heart beat and
   stream of the library, and no blocking entry may be called there (VQNetStopPreview
   from such a callback is refused and does nothing, as from the preview's thread).
   Only two status codes come on this
   road, on the preview's thread: VQNET_PREVIEW_WAIT_LOGIN and VQNET_PREVIEW_STREAM_CLOSED
   (the end of each pass: the stream closed, the stream key could not be fetched, or the
   login was lost; with `auto_reconnect` a new pass follows). The opening, its refusals
   and the first frame come as status texts only, to the V1 record's `status_callback`
   (VQNetStartPreview's records have none):
     {"status":"start open stream"}, {"status":"open stream success"},
     {"status":"open stream failed"}, {"status":"network frame arrieved"} (the first
     frame), {"status":"network closed"}, the device's refusals (VQ_NET_STREAM_STATUS_*
     of VQNetStream.h), {"local_tcp_port":<port>} once connected, and, for a device
     reached through the peer-to-peer agent, {"status":"p2p mode"}, {"status":"relay
     mode"} or {"status":"lan mode"} when the path changes;
   each may carry ,"session_index":<n>. The data callback gets every frame the device
   puts into the stream, sound frames ('A') included, from the first one on; before the
   first frame one call with length 0 whose pointer holds a 40-byte notice record (ignore
   it), and (NULL, 0) when the device ends the stream. `content` and `time_position` are
   not sent on this road (they only keep previews apart); the stream's contents are
   the device's choice for the stream type. */

/* A frame record (see "frames" above), valid during the call; on the HTTP-API road also a
   length-0 notice before the first frame and (NULL, 0) at the stream's end. */
typedef void (*VQNetPreviewDataCallback)(void* frame, unsigned length, void* user);
/* A JSON status text, valid during the call. */
typedef void (*VQNetStatusTextCallback)(const char* json, void* user);

/* Status codes of a live preview: to the preview record's message callback, else (once
   logged in) to the connection's, with the preview record's user data; none when the
   record's `no_status` is set. HTTP-API devices send only 200 and 204 (see above). */
enum {
    VQNET_PREVIEW_WAIT_LOGIN = 200,     /* waiting for the connection's login */
    VQNET_PREVIEW_OPEN_STREAM = 201,    /* asking the device for the stream */
    VQNET_PREVIEW_OPEN_SUCCESS = 202,   /* the device opened the stream */
    VQNET_PREVIEW_OPEN_FAIL = 203,      /* the stream could not be opened */
    VQNET_PREVIEW_STREAM_CLOSED = 204,  /* the stream ended */
    VQNET_PREVIEW_MAX_PREVIEWS = 208,   /* the device serves no more previews */
    VQNET_PREVIEW_FRAME_ARRIVE = 209,   /* the first frame came */
    VQNET_PREVIEW_DEVICE_PLAYBACK = 306, /* refused: the device plays back */
    VQNET_PREVIEW_NO_BANDWIDTH = 308,   /* refused: no bandwidth left */
    VQNET_PREVIEW_NO_AUTH = 309,        /* refused: no right to this channel */
    VQNET_PREVIEW_ACTIVATE_FAILED = 323, /* refused: the device is not activated */
    VQNET_PREVIEW_LARGE_PICTURE = 326   /* the first key frame of 3840x2160 or more */
};

/* `stream_type` of the preview, playback and download records: which of a channel's
   streams. Any other value asks for the sub stream; the zero stream is offered by live
   previews of HTTP-API devices only (elsewhere it is the sub stream). */
enum {
    VQNET_STREAM_MAIN = 0,
    VQNET_STREAM_SUB = 1,
    VQNET_STREAM_MOBILE = 2,
    VQNET_STREAM_ZERO = 4,
    VQNET_STREAM_FOURTH = 6
};

/* `protocol` of a preview record. */
enum {
    VQNET_PREVIEW_TCP = 0,              /* any value but 1 */
    VQNET_PREVIEW_UDP = 1               /* not offered: the start gives a null handle */
};

typedef struct VQNetPreviewParamV1 {
    uint32_t channel;               /* 0: from 0 (the device's first channel is 0), sent
                                       to the device as it is on both roads */
    uint8_t stream_type;            /* 4: VQNET_STREAM_* */
    uint8_t content;                /* 5: binary protocol: sent to the device unchanged
                                       (its meaning is the device's); HTTP API: not sent */
    uint8_t time_position;          /* 6: as `content` */
    uint8_t reserved7;
    uint32_t protocol;              /* 8: VQNET_PREVIEW_TCP or VQNET_PREVIEW_UDP */
    uint8_t auto_reconnect;         /* 12 */
    uint8_t reserved13[3];
    VQNetPreviewDataCallback data_callback; /* 16 */
    void* user_data;                /* 24 */
    uint64_t no_status;             /* 32: non-zero: no status codes */
    uint32_t reserved40;
    uint8_t reserved44[4];
    VQNetMessageCallback message_callback; /* 48 */
    VQNetStatusTextCallback status_callback; /* 56: HTTP-API devices only, on the io
                                                thread: the opening, its refusals and the
                                                first frame (see above) */
    uint8_t reserved64[256];
} VQNetPreviewParamV1;

typedef struct VQNetPreviewParam {
    uint32_t channel;
    uint8_t stream_type;
    uint8_t content;
    uint8_t time_position;
    uint8_t reserved7;
    uint32_t protocol;
    uint8_t auto_reconnect;
    uint8_t reserved13[3];
    VQNetPreviewDataCallback data_callback;
    void* user_data;
    uint64_t no_status;
    uint32_t reserved40;
    uint8_t reserved44[4];
    VQNetMessageCallback message_callback;
} VQNetPreviewParam;

/* ---- remote playback records ---- */

/* Date and time of the record-play, download and day-search records: year, month (1-12), day, hour,
   minute, second, one reserved byte. */
typedef struct DateTime {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t reserved;
} DateTime;

/* Status codes of a remote playback, to the record's message callback (else, once logged
   in, the connection's) on the playback's thread (a task thread of the play library). */
enum {
    VQNET_PLAY_CLOSED = 300,            /* the playback ended */
    VQNET_PLAY_NO_DATA = 301,           /* no recording in the interval */
    VQNET_PLAY_WAIT_LOGIN = 302,        /* waiting for the connection's login */
    VQNET_PLAY_OPEN_STREAM = 303,       /* asking the device */
    VQNET_PLAY_OPEN_SUCCESS = 304,      /* the device opened the playback */
    VQNET_PLAY_OPEN_FAIL = 305,         /* it could not be opened */
    VQNET_PLAY_DEVICE_PLAYBACK = 306,   /* refused: the device plays back */
    VQNET_PLAY_DISK_FORMAT = 307,       /* refused: the device formats a disk */
    VQNET_PLAY_NO_BANDWIDTH = 308,      /* refused: no bandwidth left */
    VQNET_PLAY_RECORD_END = 309,        /* the device's end of the recording */
    VQNET_PLAY_NO_AUTH = 310,           /* refused: no right to play back */
    VQNET_PLAY_DISK_CHANGING = 311,     /* refused: the device changes its disks */
    VQNET_PLAY_ACTIVATE_FAILED = 323,   /* refused: the device is not activated */
    VQNET_PLAY_FRAME_ARRIVE = 324,      /* the first frame came */
    VQNET_PLAY_OVER_MAX_PLAYBACK = 325  /* refused: too many playbacks */
};

/* A frame (40-byte frame header and payload), a zero-length marker record, or (NULL, 0)
   after the device's no-data or end message; non-zero: the frame was taken. */
typedef int (*VQNetRecordPlayDataCallback)(const void* data, unsigned length, void* user);

typedef struct VQNetRecordPlayParamV2 {
    uint32_t channel;               /* 0 */
    uint32_t record_type;           /* 4 */
    DateTime begin_time;            /* 8 */
    DateTime end_time;              /* 16 */
    VQNetRecordPlayDataCallback data_callback; /* 24 */
    VQNetMessageCallback message_callback;     /* 32 */
    void* user_data;                /* 40 */
    uint64_t status_gate;           /* 48: non-zero: status codes only once a stop was asked */
    uint8_t reserved56[4];
    uint8_t stream_type;            /* 60: VQNET_STREAM_* */
    uint8_t control;                /* 61: playback control code */
    uint8_t marker_a;               /* 62: marker with code 0 before the first frame */
    uint8_t marker_b;               /* 63: marker with code 1 before the first frame */
    uint32_t open_value;            /* 64: passed on in the open message */
    uint8_t reserved68[4];
    VQNetStatusTextCallback status_callback;   /* 72 */
    DateTime original_begin_time;   /* 80 */
    DateTime original_end_time;     /* 88 */
    uint32_t extended_types[4];     /* 96 */
    uint8_t dst_flag;               /* 112 */
    uint8_t reserved113[7];
    const char* record_type_array;  /* 120: JSON array text or NULL */
    const char* extra_json;         /* 128: JSON text for HTTP-API devices or NULL */
    uint8_t reserved136[232];
} VQNetRecordPlayParamV2;

/* The short forms: the first 64 and the first 80 bytes of the long one. */
typedef struct VQNetRecordPlayParam {
    uint8_t bytes[64];
} VQNetRecordPlayParam;
typedef struct VQNetRecordPlayParamEx {
    uint8_t bytes[80];
} VQNetRecordPlayParamEx;

/* ---- what a login found out ---- */

/* Filled from the connection's login record (both protocols). Texts are copied without
   terminators: pass the record zeroed. */
typedef struct VQNetHttpDevInfo {
    char device[63];                /* 0: device id, else the address logged in to */
    uint8_t reserved63;
    char device_address[31];        /* 64 */
    uint8_t reserved95;
    uint32_t device_port;           /* 96 */
    uint8_t https;                  /* 100 */
    uint8_t password_enc;           /* 101 */
    uint8_t support_recover_password; /* 102 */
    uint8_t use_recover_password;   /* 103 */
    char csrf_token[127];           /* 104 */
    uint8_t reserved231;
    char cookie[255];               /* 232 */
    uint8_t reserved487;
    char default_username[31];      /* 488 */
    uint8_t reserved519;
    uint32_t login_port;            /* 520 */
    char protocol[15];              /* 524 */
    uint8_t reserved539;
    uint32_t channel_num;           /* 540 */
    uint32_t analog_channel_num;    /* 544 */
    uint8_t activation_pwd;         /* 548 */
    uint8_t syn_activation_pwd_enable;
    uint8_t bHas_default_connect_pwd;
    uint8_t bHas_system_default_pwd;
    uint8_t recover_password_need_authentication;
    uint8_t set_recover_password_flag;
    uint8_t set_recover_password_enable; /* 554 */
    char device_address_long[63];   /* 555 */
    uint8_t reserved618[894];
} VQNetHttpDevInfo;

/* Peer-to-peer settings (528 bytes), copied whole into the library's settings. */
typedef struct VQNetP2PServerInfo {
    uint8_t reserved0[264];
    uint8_t preview_mode;           /* 264: 9 lengthens the preview's receive time-out */
    uint8_t reserved265[31];
    const char* iot_router;         /* 296 */
    const char* cache_directory;    /* 304 */
    const char* kept_text;          /* 312 */
    const char* iot_router_v1;      /* 320 */
    int32_t agent_port;             /* 328 */
    uint8_t reserved332[196];
} VQNetP2PServerInfo;

/* ---- requests over the login connection ---- */

/* One list element or record handed to a callback in the caller's size. */
typedef void (*VQNetRecordCallback)(const void* record, unsigned size, void* user);
/* A reply of an asynchronous request: its main code, body and length (null, 0: the end). */
typedef void (*VQNetReplyCallback)(unsigned main, const void* body, unsigned length, void* user);
/* Reply text of a JSON query. */
typedef void (*VQNetTextCallback)(const char* text, unsigned length, void* user);
/* A remote test's result: its code, data and length. */
typedef void (*VQNetRemoteTestCallback)(unsigned short code, void* data, unsigned length, void* user);
/* Log query and export: the reply body (null when empty) and its length. */
typedef void (*VQNetDataCallback)(void* data, unsigned length, void* user);

/* A simple command: main code, sub code and a block whose first u32 is its own length. */
typedef struct VQNetSimpleCmdParam {
    int32_t main_code;              /* 0 */
    uint16_t sub_code;              /* 4 */
    uint8_t reserved6[2];
    const void* block;              /* 8 */
} VQNetSimpleCmdParam;

/* A control request: the data as it is, the reply copied into the result buffer. */
typedef struct VQNetReqControlParam {
    int32_t main_code;              /* 0 */
    uint16_t sub_code;              /* 4 */
    uint8_t reserved6[2];
    const void* data;               /* 8 */
    uint32_t length;                /* 16 */
    uint8_t reserved20[4];
    void* result;                   /* 24 */
    uint32_t result_size;           /* 32 */
    int32_t timeout_ms;             /* 36: 0 means 25000 */
} VQNetReqControlParam;

/* A pan-tilt-zoom command (44 bytes); a reply with sub code 52 fills bytes 4 to 35. */
typedef struct PTZControlReq {
    uint32_t size;
    uint8_t data[40];
} PTZControlReq;

/* Parameter query: the parameter record (its first u32 is its length) goes out and the
   device's record comes back into it in `size` bytes; list elements, each of `listsize`
   bytes, fill `list` up to `list_capacity` entries (their number in `list_count`). */
typedef struct VQNetQueryParamParam {
    uint16_t type;                  /* 0: sub code */
    uint8_t reserved2[6];
    void* param;                    /* 8 */
    uint32_t size;                  /* 16 */
    uint8_t reserved20[4];
    void* list;                     /* 24 */
    uint32_t listsize;              /* 32 */
    uint32_t list_capacity;         /* 36 */
    uint32_t list_count;            /* 40: written by the library */
    uint8_t reserved44[12];
    int32_t timeout_ms;             /* 56: 0 means 25000 */
    uint8_t reserved60[4];
} VQNetQueryParamParam;

/* As above, the list elements handed to a callback instead. */
typedef struct VQNetQueryParamParamEx {
    uint16_t type;                  /* 0 */
    uint8_t reserved2[6];
    void* param;                    /* 8 */
    uint32_t size;                  /* 16 */
    uint8_t reserved20[4];
    VQNetRecordCallback list_callback; /* 24 */
    uint32_t listsize;              /* 32 */
    uint8_t reserved36[4];
    void* user_data;                /* 40 */
    int32_t timeout_ms;             /* 48: 0 means 25000 */
    uint8_t reserved52[4];
} VQNetQueryParamParamEx;

/* Temporary parameter query: main and sub type, the request buffer; the reply into the
   result buffer (at most `result_size` bytes) or, without one, to the callback. */
typedef struct VQNetQueryTemporaryParamParam {
    uint32_t main_type;             /* 0 */
    uint16_t sub_type;              /* 4 */
    uint8_t reserved6[2];
    const void* data;               /* 8 */
    void* result;                   /* 16 */
    uint32_t length;                /* 24 */
    uint32_t result_size;           /* 28 */
    VQNetDataCallback callback;     /* 32 */
    uint32_t listsize;              /* 40 */
    uint8_t reserved44[4];
    VQNetRecordCallback list_callback; /* 48 */
    void* user_data;                /* 56 */
} VQNetQueryTemporaryParamParam;

/* Parameter change: a parameter block (its first u32 is its length) and an optional list
   of `count` elements (each starting with its own length). */
typedef struct VQNetSetParamParam {
    uint16_t type;                  /* 0 */
    uint8_t reserved2[6];
    const void* block;              /* 8 */
    const void* list;               /* 16 */
    int32_t count;                  /* 24 */
    int32_t timeout_ms;             /* 28: 0 means 25000 */
} VQNetSetParamParam;

typedef struct VQNetSetParamParamEx {
    int32_t main_code;              /* 0 */
    uint16_t sub_code;              /* 4 */
    uint8_t reserved6[2];
    const void* data;               /* 8: the raw data, or the parameter block */
    uint32_t length;                /* 16: length of the raw data */
    uint8_t reserved20[4];
    const void* list;               /* 24 */
    int32_t count;                  /* 32 */
    uint8_t with_list;              /* 36: 0 sends the raw data */
    uint8_t reserved37[3];
} VQNetSetParamParamEx;

/* JSON parameter requests: the text goes out as it is; a query's reply text goes to the
   text callback (synchronous) or every reply to the reply callback (asynchronous). */
typedef struct VQNetParamJsonParam {
    int32_t main_code;              /* 0 */
    uint8_t reserved4[4];
    const char* json;               /* 8 */
    uint32_t length;                /* 16 */
    uint8_t reserved20[4];
    VQNetTextCallback text_callback; /* 24 */
    VQNetReplyCallback reply_callback; /* 32 */
    uint8_t finished_by_first_reply; /* 40: main 429 only */
    uint8_t reserved41[7];
    void* user_data;                /* 48 */
} VQNetParamJsonParam;

/* Remote test: code 723 goes out as main 211, sub 723 with a counted block; any other
   code as its own main code with the data as it is. */
typedef struct VQNetRemoteTestParam {
    uint16_t code;                  /* 0 */
    uint8_t reserved2[6];
    const void* data;               /* 8 */
    uint32_t length;                /* 16: also the length field of the stop message */
    uint8_t reserved20[4];
    VQNetRemoteTestCallback callback; /* 24 */
    void* user_data;                /* 32 */
} VQNetRemoteTestParam;

/* Record and picture queries of the binary protocol: the type (sub code), the 152-byte
   search block; records arrive through the record callback in the caller's size (56,
   76 or 12 bytes), each reply of an asynchronous query through the reply callback. */
typedef struct VQNetQueryRecordParam {
    uint32_t type;                  /* 0 */
    uint8_t search[152];            /* 4 */
    uint8_t reserved156[4];
    VQNetRecordCallback record_callback; /* 160 */
    VQNetReplyCallback reply_callback;   /* 168 */
    void* user_data;                /* 176 */
    uint8_t ex_byte;                /* 184: body byte 56 of the Ex queries */
    uint8_t reserved185[7];
    int32_t result_type;            /* 192: VQNET_RESULT_* */
    uint8_t reserved196[4];
    uint32_t ex_value;              /* 200: body u32 at 60 of the Ex queries */
    uint8_t reserved204[12];
} VQNetQueryRecordParam;

/* `result_type` of the asynchronous record queries and searches of the binary protocol:
   the form in which the record callback gets a reply's records. */
enum {
    VQNET_RESULT_DAY_56_EACH = 1,       /* day: each 56-byte record in its own call (size 56) */
    VQNET_RESULT_MONTH_12_EACH = 2,     /* month: each 12-byte day in its own call (size 12) */
    VQNET_RESULT_DAY_76_EACH = 4,       /* day: each 76-byte record in its own call (size 76) */
    VQNET_RESULT_DAY_LIST = 5,          /* day: the reply's records as they came, one call
                                           whose size is the record count */
    VQNET_RESULT_MONTH_LIST = 6,        /* month: the days as they came, size = count */
    VQNET_RESULT_DAY_LIST_ALT = 7,      /* day: as 5 */
    VQNET_RESULT_STATUS_429 = 9,        /* main 429 only: the reply to a status callback */
    VQNET_RESULT_DAY_84_ARRAY = 10      /* day: an array of 84-byte VQNetRecordDayItemV2
                                           records, one call whose size is the count */
    /* any other value: no records are delivered */
};

/* Record searches by month and by day. On a binary-protocol device the record callback
   gets the device's records (synchronous forms: by the search; asynchronous forms: by
   `result_type`, as VQNetSearch.h says) and the refusal callback a refusal for lack of
   rights; the reply callback is not called for the search's replies. An HTTP-API device
   reads the fields of VQNetSearch.h's description instead. */
/* `channel_mask`: bit j of word i is channel 32 * i + j, counted from 0, so bit 0 of
   word 0 is the device's first channel; all eight words 0xFFFFFFFF ask for every
   channel (over the HTTP API a selected channel the login did not name fails the
   search). `date`: u16 year (little-endian) at 116, month 1-12 at 118, day 0-31 at 119;
   the HTTP API asks from that date ("MM/DD/YYYY") and reads nothing else of it, the
   binary protocol hands all 16 bytes to the device unchanged. */
typedef struct VQNetQueryRecordFileByMonthParam {
    uint32_t channel_mask[8];       /* 0 */
    uint32_t month_value;           /* 32 */
    uint8_t stream_type;            /* 36: VQNET_STREAM_MAIN or _SUB (HTTP API: others fail) */
    uint8_t reserved37[6];
    uint8_t flag43;                 /* 43 */
    uint8_t area[64];               /* 44 */
    uint8_t area2[8];               /* 108 */
    uint8_t date[16];               /* 116: u16 year, month, day, ... (see above) */
    uint8_t reserved132[4];
    void* day_callback;             /* 136: a VQNetMonthDayCallback (VQNetSearch.h; set with
                                       VQNET_SET_CALLBACK, as the next two) */
    void* user_data;                /* 144 */
    void* month_callback;           /* 152: a VQNetMonthListCallback (VQNetSearch.h) */
    void* refusal_callback;         /* 160: a VQNetSearchRefusalCallback (VQNetSearch.h) */
    uint32_t value168;              /* 168 */
    uint8_t reserved172[4];
    VQNetRecordCallback record_callback; /* 176 */
    VQNetReplyCallback reply_callback;   /* 184 */
    int32_t result_type;            /* 192: VQNET_RESULT_MONTH_* */
    uint8_t reserved196[220];
} VQNetQueryRecordFileByMonthParam;

/* `search_type` of a day search: the size of the records asked for, and (HTTP-API
   device) whether the result callback gets them one by one or as one list. On a
   binary-protocol device 1 and 3 ask for 56-byte records, 2, 4 and 5 for 76-byte ones. */
enum {
    VQNET_DAY_SEARCH_56_EACH = 1,
    VQNET_DAY_SEARCH_76_EACH = 2,
    VQNET_DAY_SEARCH_56_LIST = 3,
    VQNET_DAY_SEARCH_76_LIST = 4,
    VQNET_DAY_SEARCH_84_LIST = 5
};

/* The day search. `channel` counts from 0 (the device's first channel is 0; over the HTTP
   API it picks the connection's channel of that index, and a channel the login did not
   name fails the search). `start_time` and `end_time` are each a DateTime (see above:
   u16 year, month 1-12, day, hour, minute, second, a reserved byte), copied in with
   memcpy, in the device's own clock time; the HTTP API sends them as "MM/DD/YYYY" and
   "hh:mm:ss" texts, the binary protocol as the 16 bytes they are. `record_type` is a mask
   of recording kinds handed to the device unchanged, whose bits the device defines:
   0xFFFFFFFF asks for every kind. */
typedef struct VQNetQueryRecordFileByDayParam {
    uint32_t channel;               /* 0: from 0 */
    uint32_t record_type;           /* 4: mask of recording kinds, 0xFFFFFFFF every kind */
    uint8_t stream_type;            /* 8: VQNET_STREAM_MAIN or _SUB (HTTP API: others fail) */
    uint8_t reserved9[6];
    uint8_t smart_region_flag;      /* 15 */
    uint32_t smart_region[18];      /* 16 */
    uint8_t start_time[8];          /* 88: a DateTime */
    uint8_t end_time[8];            /* 96: a DateTime */
    int32_t search_type;            /* 104: VQNET_DAY_SEARCH_* */
    uint8_t reserved108[4];
    void* result_callback;          /* 112: a VQNetDayItemCallback for search types 1
                                       and 2, a VQNetDayListCallback for 3 to 5 (VQNetSearch.h) */
    void* user_data;                /* 120 */
    void* refusal_callback;         /* 128: a VQNetSearchRefusalCallback (VQNetSearch.h) */
    uint32_t value136;              /* 136 */
    uint16_t stream_flag;           /* 140: non-zero gives sub code 106 */
    uint8_t reserved142[2];
    uint32_t extended_types[4];     /* 144 */
    const char* record_type_array;  /* 160 */
    const char* position_detail;    /* 168 */
    VQNetRecordCallback record_callback; /* 176 */
    VQNetReplyCallback reply_callback;   /* 184 */
    int32_t result_type;            /* 192: VQNET_RESULT_DAY_* */
    uint8_t reserved196[196];
} VQNetQueryRecordFileByDayParam;

/* ---- blocking-socket exchanges ---- */

typedef struct VQNetQueryLogParam {
    const void* query;              /* 0: the 24-byte query block */
    void* user_data;                /* 8 */
    VQNetDataCallback callback;     /* 16 */
} VQNetQueryLogParam;

typedef struct VQNetExportBackupParam {
    void* user_data;                /* 0 */
    VQNetDataCallback callback;     /* 8 */
} VQNetExportBackupParam;

/* A parameter file block: a 40-byte head whose second u32 is the length of the data
   that follows it. */
typedef struct VQNetParamFileHead {
    uint32_t total;
    uint32_t data_length;
    uint8_t reserved[32];
} VQNetParamFileHead;

/* One picture of a channel into a file (288 bytes). */
typedef struct QZKNetDevCaptureParam {
    uint32_t channel;               /* 0: 0-based */
    uint8_t reserved4[4];
    void* user;                     /* 8 */
    char path[260];                 /* 16: zero-terminated */
    uint8_t device_value[8];        /* 276: sent to the device unchanged */
    uint32_t flags;                 /* 284 */
} QZKNetDevCaptureParam;

/* ---- library settings ---- */

/* The calling thread's errno when it carries any of the bits 0xE1010000, else 0. */
VQNET_API unsigned VQNetGetLastError(void);
/* Left by a stop refused on the library's own threads (see "Stops and the library's
   threads" below): nothing was stopped or freed, the handle is as it was. */
#define VQNET_E_STOP_REFUSED 0xE1010002u

/* ---- stops and the library's threads ----
   Every callback comes on a thread of the library: its io thread, or a thread of the job
   it belongs to (a download, preview, playback, talk, upgrade, search, alarm or picture
   job). The stops below wait for those threads: VQNetConnectionStop, VQNetStopPreview,
   VQNetStopRecordPlay, VQNetStopDualtalk, VQNetStopRemoteUpgrade, VQNetStopDownloadFile
   and VQNetPauseDownloadFile, VQNetAsyncQueryRecordFileStopV1, the alarm stops and the
   picture stops. Each is refused when called on any of those threads, so from inside any
   callback of any job or connection (a stop of the calling job itself, of another job on
   the same or another connection, or of a connection): it returns at once, stops and
   frees nothing, leaves the caller's handle and pointer as they were, logs one line
   ("<entry> refused on the io thread", "... on the job's own thread", "... on a device
   job's thread") and leaves VQNET_E_STOP_REFUSED for VQNetGetLastError. Two jobs that
   stop each other from their messages therefore never wait for each other. To stop from
   a callback, tell a thread of the caller's own, which stops; that later stop works as
   usual and frees everything. */
VQNET_API void* VQNetInitP2PServerInfo(const VQNetP2PServerInfo* info);
VQNET_API int VQNetEnableFalqManyConnection(int on);
VQNET_API void VQNetSetEncription(int on);
VQNET_API void VQNetInitKV2PPath(const char* path);
VQNET_API void VQNetP2PEnterBackgroundDestroy(void);
VQNET_API int VQNetNetworkStatusChanged(int status);
VQNET_API int VQNetSetOperatorPlmn(const char* plmn);
VQNET_API int VQNetInitP2P(const void* param);
VQNET_API int VQNetRegisterP2PProcessCallback(void* callback, void* user);
VQNET_API int VQNetCheckP2POnlineStatus(const char* id);
VQNET_API void* VQNetStartP2PTunnel(const void* param);
VQNET_API void VQNetStopP2PTunnel(void** tunnel);

/* ---- connection ---- */

/* The starts return at once: the login runs on the library's io thread and reports
   through the record's message callback (VQNET_MSG_*). A handle comes also for a device
   that cannot be reached; null only before VQNetInit, after VQNetRelease, or for a null
   record, address, user name or password. */
VQNET_API void* VQNetConnectionStart(const VQNetConnectionParam* param);
VQNET_API void* VQNetConnectionStartEx(const VQNetConnectionParamEx* param);
VQNET_API void* VQNetConnectionStartV1(const VQNetConnectionParamV1* param);
/* Stops every job still on the connection, then the connection; frees it and clears
   the caller's handle (a null pointer or handle does nothing, so a second stop through the
   same pointer is harmless). Blocks until the jobs' threads have ended. Refused on the
   library's own threads, so from any callback (see "Stops and the library's threads":
   nothing happens, one log line, VQNET_E_STOP_REFUSED). Any other copy of the handle
   is dangling
   afterwards: using it, or a job handle of it, is undefined. */
VQNET_API void VQNetConnectionStop(void** connection);
VQNET_API int VQNetResetConnection(void* connection);
VQNET_API int VQNetSetAutoReconect(void* connection, int on);
/* The device-information record of a logged-in connection, at most `length` bytes; 1 when
   copied, 0 before the login or with no record. Binary protocol: the body of the device's
   login reply as it came (1232 bytes from most devices; the u32 at 160 is the login value
   the device assigned). HTTP-API: a 1232-byte record built from the device-information
   JSON, zero except: u64 device type at 0, MAC address text at 80 (36 bytes), u8 channel
   count at 166, u8 analog channel count at 245, u8 playback capabilities at 282, bit 1 of
   byte 500 backward play, u32 system channel count at 724, u8 new-schedule flag at 893.
   Waits for the io thread (refused on it). */
VQNET_API int VQNetGetDevInfo(void* connection, void* login_rsp, int length);
VQNET_API int VQNetGetDevInfoEx(void* connection, void* buffer, int length);
/* Below 1512 bytes nothing is written and the result is 0. */
VQNET_API int VQNetGetHttpDevInfo(void* connection, VQNetHttpDevInfo* info, int length);
VQNET_API int VQNetSetEvenCheck(void* connection, const char* json);
VQNET_API int VQNetSetIPAndPort(void** connection, const char* address, int port);
VQNET_API int VQNetSetDevInfo(void* connection, const void* info);
VQNET_API void* VQNetStartSendPushParam(const void* param);
VQNET_API void VQNetStopSendPushParam(void** connection);
VQNET_API void* VQNetStartSavePasword(const void* param);
VQNET_API void VQNetStopSavePasword(void** connection);

/* ---- parameters, commands, records and pictures (binary protocol) ----
   Flag results: VQNET_REQUEST_DONE, VQNET_REQUEST_NO_RIGHTS (the device refused for lack
   of rights), VQNET_REQUEST_FAILED (any other failure). Request ids:
   0 is a failure. Synchronous requests block until the reply or their time-out (the
   record's timeout_ms, 0 meaning 25 s) and refuse (0) when called on the io thread; the
   asynchronous ones return at once and call back on the io thread. */

enum {
    VQNET_REQUEST_FAILED = 0,
    VQNET_REQUEST_DONE = 1,
    VQNET_REQUEST_NO_RIGHTS = 2
};

VQNET_API int VQNetQueryParam(void* connection, VQNetQueryParamParam* param);
VQNET_API int VQNetQueryParamEx(void* connection, VQNetQueryParamParamEx* param);
VQNET_API int VQNetQueryDefaultParam(void* connection, VQNetQueryParamParam* param, int main_code);
VQNET_API int VQNetQueryDefaultParamEx(void* connection, VQNetQueryParamParamEx* param, int main_code);
VQNET_API int VQNetQueryTemporaryParam(void* connection, VQNetQueryTemporaryParamParam* param);
VQNET_API int VQNetSetParam(void* connection, const VQNetSetParamParam* param);
VQNET_API int VQNetSetParamEx(void* connection, const VQNetSetParamParamEx* param);
VQNET_API int VQNetQueryParamJson(void* connection, const VQNetParamJsonParam* param);
VQNET_API int VQNetSetParamJson(void* connection, const VQNetParamJsonParam* param);
VQNET_API unsigned VQNetAsyncStartQueryParamJson(void* connection, const VQNetParamJsonParam* param);
VQNET_API unsigned VQNetAsyncStartSetParamJson(void* connection, const VQNetParamJsonParam* param);
VQNET_API void VQNetAsyncStopQueryParamJson(void* connection, unsigned id);
VQNET_API void VQNetAsyncStopSetParamJson(void* connection, unsigned id);
VQNET_API int VQNetSimpleCmd(void* connection, const VQNetSimpleCmdParam* param);
VQNET_API int VQNetReqControl(void* connection, const VQNetReqControlParam* param);
VQNET_API int VQNetPTZControl(void* connection, int channel, PTZControlReq* request);
VQNET_API int VQNetRemoteTest(void* connection, const VQNetRemoteTestParam* param);
VQNET_API unsigned VQNetRemoteTestEx(void* connection, const VQNetRemoteTestParam* param);
VQNET_API void VQNetRemoteTestStopEx(void* connection, const VQNetRemoteTestParam* param, unsigned id);
VQNET_API int VQNetQueryRecord(void* connection, const VQNetQueryRecordParam* param);
VQNET_API int VQNetQueryRecordEx(void* connection, const VQNetQueryRecordParam* param);
VQNET_API int VQNetNewQueryRecordEx(void* connection, const VQNetQueryRecordParam* param);
VQNET_API unsigned VQNetAsyncQueryRecord(void* connection, const VQNetQueryRecordParam* param);
VQNET_API unsigned VQNetAsyncQueryRecordEx(void* connection, const VQNetQueryRecordParam* param);
VQNET_API void VQNetAsyncQueryRecordStop(void* connection, unsigned id);
VQNET_API unsigned VQNetQueryOrDelPicture(void* connection, const VQNetQueryRecordParam* param);
VQNET_API void VQNetQueryOrDelPictureStop(void* connection, unsigned id);
VQNET_API int VQNetSyncQueryRecordFileByMonth(void* connection, const VQNetQueryRecordFileByMonthParam* param);
VQNET_API int VQNetSyncQueryRecordFileByDay(void* connection, const VQNetQueryRecordFileByDayParam* param);
VQNET_API unsigned VQNetAsyncQueryRecordFileByMonth(void* connection, const VQNetQueryRecordFileByMonthParam* param);
VQNET_API unsigned VQNetAsyncQueryRecordFileByDay(void* connection, const VQNetQueryRecordFileByDayParam* param);
VQNET_API void VQNetAsyncQueryRecordFileStop(void* connection, unsigned id);

/* Log query, parameter export and import on a socket of their own: 1 done, 2 refused
   for lack of rights (export, import), 0 otherwise. */
VQNET_API int VQNetQueryLog(void* connection, const VQNetQueryLogParam* param);
VQNET_API int VQNetExportBackupNew(void* connection, const VQNetExportBackupParam* param);
VQNET_API int VQNetRemoteParamImportNew(void* connection, const VQNetParamFileHead* block);
/* One picture of a channel into the request's file: 1 when written whole. */
VQNET_API int VQNetCapture(void* connection, const QZKNetDevCaptureParam* param);

/* ---- live preview ----
   A start joins the connection's preview of the same stream (channel, stream type,
   content, time position, protocol, auto-reconnect) or starts one; it returns the
   subscriber handle, null on failure (also for protocol 1, UDP, which is not offered).
   The stop takes the address of the caller's handle (the first field of its record),
   leaves the preview (the last subscriber ends it; the call returns once its thread has
   ended) and sets the handle to null. Refused on the library's own threads
   (the io thread and every job's thread, so from any callback): nothing happens, one
   log line, VQNET_E_STOP_REFUSED (above). */
VQNET_API void* VQNetStartPreview(void* connection, const VQNetPreviewParam* param);
VQNET_API void* VQNetStartPreviewV1(void* connection, const VQNetPreviewParamV1* param);
VQNET_API void VQNetStopPreview(void* connection, void** preview);

/* ---- remote playback ----
   A start makes a playback job on the connection (null without connection or record);
   it plays one interval of one channel, reconnecting by itself from the last delivered
   key or video frame until stopped or refused for good. In request mode (every start
   here) frames come on request: VQNetReqRecordData asks for more. The stop takes the
   address of the handle, returns once no callback can follow and sets it to null.
   Refused on the library's own threads
   (the io thread and every job's thread, so from any callback): nothing happens, one
   log line, VQNET_E_STOP_REFUSED (above). */
VQNET_API void* VQNetStartRecordPlay(void* connection, const VQNetRecordPlayParam* param);
VQNET_API void* VQNetStartRecordPlayEx(void* connection, const VQNetRecordPlayParamEx* param);
VQNET_API void* VQNetStartRecordPlayV2(void* connection, const VQNetRecordPlayParamV2* param);
VQNET_API void VQNetStopRecordPlay(void** record_play);
VQNET_API void VQNetReqRecordData(void* record_play);

/* ---- entries without effect in this system ---- */

VQNET_API int VQNetExportBackup(void* connection, const void* param);
VQNET_API int VQNetRemoteParamImport(void* connection, const void* param);
VQNET_API int VQNetForceIFrame(void* connection, int channel);
VQNET_API int VQNetGetPreviewBitRate(void* preview);
VQNET_API void VQNetAlarmSubscribe(void* connection, signed char on);
VQNET_API int VQNetPausePreview(void* connection, void* preview);
VQNET_API int VQNetResumePreview(void* connection, void* preview);
VQNET_API void VQNetReposRecordData(void* record_play, const void* request);
VQNET_API void VQNetReplayRecordData(void* record_play);
VQNET_API void VQNetReqRecordPlayCtrol(void* record_play, unsigned short control);
VQNET_API void VQNetReverseRecordData(void* record_play, int reverse);
VQNET_API int VQNetPauseRecordPlay(void* record_play);
VQNET_API int VQNetResumeRecordPlay(void* record_play);
VQNET_API void* VQNetStartCaptureIFrame(void* connection, const void* param);
VQNET_API void VQNetStopCaptureIFrame(void** handle);
VQNET_API void VQNetReposIFrameData(void* handle, const void* request);
VQNET_API void VQNetReplayIFrameData(void* handle);
VQNET_API void* VQNetStartDownloadPictureEx(void* connection, const void* param);
VQNET_API void VQNetStopDownloadPicture(void** handle);
VQNET_API void* VQNetStartDownloadRecord(void* connection, const void* param);
VQNET_API void* VQNetStartDownloadRecordEx(void* connection, const void* param);
VQNET_API void* VQNetStartNewDownloadRecordEx(void* connection, const void* param);
VQNET_API void VQNetStopDownloadRecord(void* download);
VQNET_API void VQNetHttpReqDev(const void* param);
VQNET_API void* VQNetHttpReqDevStart(const void* param);
VQNET_API void VQNetHttpReqDevStop(void** handle);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define VQNET_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VQNET_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

VQNET_STATIC_ASSERT(sizeof(VQNetConnectionParamV1) == 392, "VQNetConnectionParamV1 is 392 bytes");
VQNET_STATIC_ASSERT(offsetof(VQNetConnectionParamV1, login_type) == 88, "login type at 88");
VQNET_STATIC_ASSERT(offsetof(VQNetConnectionParamV1, login_option) == 104, "option byte at 104");
VQNET_STATIC_ASSERT(offsetof(VQNetConnectionParamV1, login_text_callback) == 112, "callback at 112");
VQNET_STATIC_ASSERT(offsetof(VQNetConnectionParamV1, refuse_media) == 138, "flag at 138");
VQNET_STATIC_ASSERT(offsetof(VQNetConnectionParamV1, support_new_schedule) == 160, "flag at 160");
VQNET_STATIC_ASSERT(offsetof(VQNetConnectionParamV1, session_text) == 176, "text at 176");
VQNET_STATIC_ASSERT(sizeof(VQNetConnectionParam) == 88, "VQNetConnectionParam is 88 bytes");
VQNET_STATIC_ASSERT(sizeof(VQNetConnectionParamEx) == 112, "VQNetConnectionParamEx is 112 bytes");
VQNET_STATIC_ASSERT(sizeof(VQNetPreviewParamV1) == 320, "VQNetPreviewParamV1 is 320 bytes");
VQNET_STATIC_ASSERT(offsetof(VQNetPreviewParamV1, status_callback) == 56, "status callback at 56");
VQNET_STATIC_ASSERT(sizeof(VQNetPreviewParam) == 56, "VQNetPreviewParam is 56 bytes");
VQNET_STATIC_ASSERT(sizeof(DateTime) == 8, "DateTime is 8 bytes");
VQNET_STATIC_ASSERT(sizeof(VQNetRecordPlayParamV2) == 368, "VQNetRecordPlayParamV2 is 368 bytes");
VQNET_STATIC_ASSERT(offsetof(VQNetRecordPlayParamV2, stream_type) == 60, "stream type at 60");
VQNET_STATIC_ASSERT(offsetof(VQNetRecordPlayParamV2, status_callback) == 72, "status callback at 72");
VQNET_STATIC_ASSERT(offsetof(VQNetRecordPlayParamV2, dst_flag) == 112, "flag at 112");
VQNET_STATIC_ASSERT(offsetof(VQNetRecordPlayParamV2, extra_json) == 128, "extra text at 128");
VQNET_STATIC_ASSERT(sizeof(VQNetHttpDevInfo) == 1512, "VQNetHttpDevInfo is 1512 bytes");
VQNET_STATIC_ASSERT(offsetof(VQNetHttpDevInfo, csrf_token) == 104, "token at 104");
VQNET_STATIC_ASSERT(offsetof(VQNetHttpDevInfo, cookie) == 232, "cookie at 232");
VQNET_STATIC_ASSERT(offsetof(VQNetHttpDevInfo, login_port) == 520, "login port at 520");
VQNET_STATIC_ASSERT(offsetof(VQNetHttpDevInfo, analog_channel_num) == 544, "analog channels at 544");
VQNET_STATIC_ASSERT(offsetof(VQNetHttpDevInfo, device_address_long) == 555, "address at 555");
VQNET_STATIC_ASSERT(sizeof(VQNetP2PServerInfo) == 528, "VQNetP2PServerInfo is 528 bytes");
VQNET_STATIC_ASSERT(offsetof(VQNetP2PServerInfo, agent_port) == 328, "agent port at 328");
VQNET_STATIC_ASSERT(sizeof(QZKNetDevCaptureParam) == 288, "QZKNetDevCaptureParam is 288 bytes");
VQNET_STATIC_ASSERT(offsetof(QZKNetDevCaptureParam, device_value) == 276, "device value at 276");
VQNET_STATIC_ASSERT(sizeof(PTZControlReq) == 44, "PTZControlReq is 44 bytes");
VQNET_STATIC_ASSERT(offsetof(VQNetReqControlParam, timeout_ms) == 36, "timeout at 36");
VQNET_STATIC_ASSERT(offsetof(VQNetQueryParamParam, timeout_ms) == 56, "timeout at 56");
VQNET_STATIC_ASSERT(offsetof(VQNetQueryParamParamEx, timeout_ms) == 48, "timeout at 48");
VQNET_STATIC_ASSERT(offsetof(VQNetQueryTemporaryParamParam, result_size) == 28, "size at 28");
VQNET_STATIC_ASSERT(offsetof(VQNetQueryTemporaryParamParam, user_data) == 56, "user data at 56");
VQNET_STATIC_ASSERT(offsetof(VQNetSetParamParam, timeout_ms) == 28, "timeout at 28");
VQNET_STATIC_ASSERT(offsetof(VQNetSetParamParamEx, with_list) == 36, "list flag at 36");
VQNET_STATIC_ASSERT(offsetof(VQNetParamJsonParam, finished_by_first_reply) == 40, "flag at 40");
VQNET_STATIC_ASSERT(offsetof(VQNetQueryRecordParam, ex_byte) == 184, "byte at 184");
VQNET_STATIC_ASSERT(offsetof(VQNetQueryRecordParam, ex_value) == 200, "value at 200");
VQNET_STATIC_ASSERT(sizeof(VQNetQueryRecordFileByMonthParam) == 416, "month search is 416 bytes");
VQNET_STATIC_ASSERT(offsetof(VQNetQueryRecordFileByMonthParam, value168) == 168, "value at 168");
VQNET_STATIC_ASSERT(sizeof(VQNetQueryRecordFileByDayParam) == 392, "day search is 392 bytes");
VQNET_STATIC_ASSERT(offsetof(VQNetQueryRecordFileByDayParam, search_type) == 104, "search type at 104");
VQNET_STATIC_ASSERT(offsetof(VQNetQueryRecordFileByDayParam, stream_flag) == 140, "flag at 140");
VQNET_STATIC_ASSERT(sizeof(VQNetParamFileHead) == 40, "parameter file head is 40 bytes");

#endif
