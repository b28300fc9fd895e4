#include "PlayInstanceFactory.h"

#include <new>

#include "LocalFilePlay.h"
#include "NetStreamPlay.h"
#include "PlayInstance.h"
#include "audio/DualTalk.h"

namespace vq {

CPlayInstance* CreatePlayInstanceOfKind(unsigned int kind)
{
    switch (kind) {
    case VQPLAY_KIND_LOCAL_FILE:
        return new (std::nothrow) CLocalFilePlay();
    case VQPLAY_KIND_NET_STREAM:
        return new (std::nothrow) CNetStreamPlay();
    case VQPLAY_KIND_DUAL_TALK:
        return new (std::nothrow) CDualTalk();
    // Kinds 1 network file, 4 group, 6 decode only and 7 thumbnail
    // return here as their classes are built in. Kind 5 and every
    // kind above 7 are not instance kinds.
    default:
        return nullptr;
    }
}

} // namespace vq
