/* Marks the functions of the peer-to-peer library's C interface; every other symbol of
   the library stays hidden. */
#ifndef VQ_P2P_EXPORT_H
#define VQ_P2P_EXPORT_H

#if defined(__GNUC__)
#define VQ_P2P_API __attribute__((visibility("default")))
#else
#define VQ_P2P_API
#endif

#ifdef __cplusplus
#define VQ_P2P_EXTERN_C extern "C"
#else
#define VQ_P2P_EXTERN_C
#endif

#endif
