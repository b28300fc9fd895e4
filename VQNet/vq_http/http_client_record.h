// The record the exported HTTP request hands to its caller's callback.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _VQNetHttpClientResult_ {
    const char* json;        // the result text, NUL-terminated, valid only during the call
    void* user;              // the caller's user data
    char reserved[256];      // zero
} VQNetHttpClientResult;

typedef void (*VQNetHttpClientCallback)(VQNetHttpClientResult* result);

#ifdef __cplusplus
}
#endif
