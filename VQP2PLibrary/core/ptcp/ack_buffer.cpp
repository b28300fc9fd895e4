/*
 * Recycles fixed-size blocks through a free list: get() takes one from the list or allocates it,
 * and the deleter it attaches puts the block back or frees it. The list and counters sit in a pool
 * owned jointly by the ack_buffer and the deleters of outstanding blocks. Nothing here locks, so
 * calls and buffer releases must not run concurrently.
 */
#include "core/ptcp/ack_buffer.h"

#include <cstdio>
#include <vector>

#include "core/ptcp/log_sink.h"
#include "core/ptcp/ptcp_segment.h"

namespace vq_ptcp {


struct ack_buffer::pool {
    uint32_t conv;
    uint32_t head_size;
    std::vector<uint8_t*> free_blocks;
    std::size_t free_count = 0;
    std::size_t handed_out = 0;
    bool destroyed = false;
};

ack_buffer::ack_buffer(uint32_t conv, uint32_t head_size) : pool_(std::make_shared<pool>()) {
    pool_->conv = conv;
    pool_->head_size = head_size;
}

ack_buffer::~ack_buffer() {
    pool_->destroyed = true;
    for (uint8_t* block : pool_->free_blocks)
        delete[] block;
    pool_->free_blocks.clear();
    pool_->free_count = 0;
}

void ack_buffer::set_head_size(uint32_t head_size) {
    // Blocks of the old size are of no use any more.
    for (uint8_t* block : pool_->free_blocks)
        delete[] block;
    pool_->free_blocks.clear();
    pool_->free_count = 0;
    pool_->head_size = head_size;
}

pj::shared_buffer ack_buffer::get() {
    const std::size_t size = pool_->head_size + HEADER_SIZE;
    uint8_t* block;
    if (!pool_->free_blocks.empty()) {
        block = pool_->free_blocks.back();
        pool_->free_blocks.pop_back();
        --pool_->free_count;
    } else {
        // Only a fresh block is zeroed; a reused one keeps its earlier bytes.
        block = new uint8_t[size]();
    }
    ++pool_->handed_out;
    // Keeps the counters and the destroyed flag valid for a release after the ack_buffer is gone.
    std::shared_ptr<pool> owner = pool_;
    const uint32_t head = pool_->head_size;
    return pj::shared_buffer(block, size, [owner, head](uint8_t* b) {
        --owner->handed_out;
        // A block taken at head size 24 and released after a change to 32 is too short for get()
        // to reuse, so it is freed.
        if (owner->destroyed || head != owner->head_size) {
            if (owner->destroyed) {
                char line[96];
                std::snprintf(line, sizeof line, "[conv=%u] !!!omg%zu, %zu", owner->conv, owner->free_count,
                              owner->handed_out);
                if (default_log_sink())
                    default_log_sink()(line);
            }
            delete[] b;
            return;
        }
        owner->free_blocks.push_back(b);
        ++owner->free_count;
    });
}

std::size_t ack_buffer::free_count() const { return pool_->free_count; }
std::size_t ack_buffer::handed_out() const { return pool_->handed_out; }

} // namespace vq_ptcp
