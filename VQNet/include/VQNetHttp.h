// C interface of the device network library: one HTTP or HTTPS request with a JSON body
// to any address, its outcome handed to a callback as JSON text.
#pragma once

#include <stddef.h>

#include "vq_net_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// What the callback receives, valid during the call: the result text {"status",
// "http_code", "http_body", and "token" and "cookie" for a 200 answer carrying both
// "X-csrftoken" and "Set-Cookie"}, the caller's user data and 256 zero bytes.
typedef struct _VQNetHttpClientResult_ {
    const char* json;
    void* user;
    char reserved[256];
} VQNetHttpClientResult;

typedef void (*VQNetHttpClientCallback)(VQNetHttpClientResult* result);

// Values of `method`.
enum {
    VQNET_HTTP_METHOD_GET = 0,  // a GET without body (so is any value but POST)
    VQNET_HTTP_METHOD_POST = 1  // a POST carrying `body`
};

// The request. Texts are NUL-terminated and may be NULL unless said.
typedef struct _VQNetHttpClientInfo_ {
    const char* url;                  // required; "http" is plain, every other scheme TLS
    const char* body;                 // sent with VQNET_HTTP_METHOD_POST only
    int method;                       // VQNET_HTTP_METHOD_*
    VQNetHttpClientCallback callback; // required; called once, on the library's io thread
    void* user;
    const char* user_name;            // with the password: Basic or Digest authentication
    const char* password;
    const char* cookie;               // with the token: sent as "Cookie" and "X-csrftoken"
    const char* token;                // instead of user name and password
    const char* burn_token;           // "x-burn-token" when not empty
    int order_device_id;              // "x_order_device_id" when not 0
    int connect_timeout;              // seconds; 0: 15
    int request_timeout;              // seconds; 0: 15
} _VQNetHttpClientInfo_;

// The handle, with the request on its way; NULL without record, URL or callback, or for a
// URL that does not parse. The stop ends the request (no callback after it returns; not
// from inside the callback), frees the handle and clears *handle.
VQNET_API void* VQNetStartHttpClient(const _VQNetHttpClientInfo_* info);
VQNET_API void VQNetStopHttpClient(void** handle);

#ifdef __cplusplus
}

static_assert(offsetof(_VQNetHttpClientInfo_, method) == 16, "_VQNetHttpClientInfo_ layout");
static_assert(offsetof(_VQNetHttpClientInfo_, callback) == 24, "_VQNetHttpClientInfo_ layout");
static_assert(offsetof(_VQNetHttpClientInfo_, user_name) == 40, "_VQNetHttpClientInfo_ layout");
static_assert(offsetof(_VQNetHttpClientInfo_, burn_token) == 72, "_VQNetHttpClientInfo_ layout");
static_assert(offsetof(_VQNetHttpClientInfo_, order_device_id) == 80, "_VQNetHttpClientInfo_ layout");
static_assert(offsetof(_VQNetHttpClientInfo_, request_timeout) == 88, "_VQNetHttpClientInfo_ layout");
static_assert(sizeof(VQNetHttpClientResult) == 272, "VQNetHttpClientResult layout");
#endif
