/*
 * Maps a kind number to a newly allocated play instance, which the caller owns and has to delete
 * through the CPlayInstance base.
 */
#include "PlayInstanceFactory.h"

#include <new>

#include "instances/DecodePlay.h"
#include "local/LocalFilePlay.h"
#include "thumbnail/LocalFileThumbnail.h"
#include "instances/NetFilePlay.h"
#include "stream/NetStreamPlay.h"
#include "core/PlayInstance.h"
#include "group/SyncPlay.h"
#include "audio/DualTalk.h"

namespace vq {

CPlayInstance* CreatePlayInstanceOfKind(unsigned int kind)
{
    // With nothrow new a failed allocation gives null instead of std::bad_alloc, so the caller
    // sees the same result as for an unknown kind and needs one test for both.
    switch (kind) {
    case VQPLAY_KIND_LOCAL_FILE:
        return new (std::nothrow) CLocalFilePlay();
    case VQPLAY_KIND_NET_FILE:
        return new (std::nothrow) CNetFilePlay();
    case VQPLAY_KIND_NET_STREAM:
        return new (std::nothrow) CNetStreamPlay();
    case VQPLAY_KIND_DUAL_TALK:
        return new (std::nothrow) CDualTalk();
    case VQPLAY_KIND_SYNC_GROUP:
        return new (std::nothrow) CSyncPlay();
    case VQPLAY_KIND_DECODE_ONLY:
        return new (std::nothrow) CDecodePlay();
    case VQPLAY_KIND_THUMBNAIL:
        return new (std::nothrow) CLocalFileThumbnail();
    // Kind 5 and every kind above 7 are not instance kinds.
    default:
        return nullptr;
    }
}

} // namespace vq
