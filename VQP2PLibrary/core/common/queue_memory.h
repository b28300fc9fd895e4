// What a queue of pooled buffers holds, and where a small frame goes. The marks that hold
// a reader back count each queued buffer's allocation (its block and the buffer record),
// not its payload alone: a peer that sends one-byte frames would otherwise make a queue
// hold a hundred times its mark. And a frame whose bytes fit in the free room of the
// buffer before it joins that buffer instead of keeping a block of its own, so such a
// peer fills blocks instead of wasting them.
#pragma once

#include <cstdint>
#include <utility>

#include "vq_p2p_error_code.h"

namespace vq_p2p {

// The memory one queued buffer holds.
template <class Buffer>
std::uint64_t held_memory(const Buffer& buf)
{
    return sizeof(Buffer) + buf.capacity();
}

// Puts `n` bytes at the end of `queue`: into its last buffer when `last_open` (the last
// buffer is not being written, and may take other bytes) and its free room holds them
// all, else into a new buffer. `grown` gets the memory the queue grew by (0 when joined).
// 0, or -5 (queue unchanged) when no block could be had.
template <class Queue>
int push_joined(Queue& queue, const void* bytes, std::uint64_t n, bool last_open, std::uint64_t& grown)
{
    grown = 0;
    if (n == 0)
        return vq_p2p_success;
    if (last_open && !queue.empty() && queue.back().writeable_bytes() >= n)
        return queue.back().append(bytes, n);
    typename Queue::value_type fresh;
    const int ret = fresh.append(bytes, n);
    if (ret != vq_p2p_success)
        return ret;
    grown = held_memory(fresh);
    queue.push_back(std::move(fresh));
    return vq_p2p_success;
}

// The same for a whole buffer: its unread bytes join the last one where they fit (the
// buffer given is then let go), else the buffer itself is moved in. An empty buffer adds
// nothing. Returns the memory the queue grew by.
template <class Queue, class Buffer>
std::uint64_t push_joined(Queue& queue, Buffer&& buf, bool last_open)
{
    if (buf.empty())
        return 0;
    const std::uint64_t n = buf.readable_bytes();
    if (last_open && !queue.empty() && queue.back().writeable_bytes() >= n &&
        queue.back().append(buf.read_begin(), n) == vq_p2p_success)
        return 0;
    const std::uint64_t grown = held_memory(buf);
    queue.push_back(std::move(buf));
    return grown;
}

} // namespace vq_p2p
