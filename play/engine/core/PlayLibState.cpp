/*
 * Holds the library's shared switches in one object, built on first use.
 */
#include "core/PlayLibState.h"

namespace vq {

PlayLibState& LibState()
{
    static PlayLibState state;
    return state;
}

} // namespace vq
