// Marks the functions of the network library's C interface; every other symbol of the
// library stays hidden.
#pragma once

#if defined(__GNUC__)
#define VQNET_API __attribute__((visibility("default")))
#else
#define VQNET_API
#endif

#ifdef __cplusplus
#define VQNET_EXTERN_C extern "C"
#else
#define VQNET_EXTERN_C
#endif
