/*
 * Export marker of the play library. The library is built with hidden visibility:
 * only the C functions marked here are visible to its users.
 * This header compiles as C and as C++.
 */
#ifndef VQ_PLAY_EXPORT_H
#define VQ_PLAY_EXPORT_H

#define VQPLAY_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define VQPLAY_EXTERN_C_BEGIN extern "C" {
#define VQPLAY_EXTERN_C_END }
#else
#define VQPLAY_EXTERN_C_BEGIN
#define VQPLAY_EXTERN_C_END
#endif

#endif
