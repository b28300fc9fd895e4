#pragma once
// The conversations of one multiplexer by id, with the count of those opened passively
// (the peer's opens are capped apart from ours). Both generations' multiplexers keep
// their conversations here; it runs on the owner's io thread, without locks.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vq_ptcp {

template <class Conversation>
class conversation_table {
public:
    using pointer = std::shared_ptr<Conversation>;
    using map_type = std::map<uint32_t, pointer>;

    std::size_t size() const { return conversations_.size(); }
    bool empty() const { return conversations_.empty(); }
    bool contains(uint32_t conv) const { return conversations_.count(conv) != 0; }
    std::size_t passive_count() const { return passive_; }

    pointer find(uint32_t conv) const {
        const auto it = conversations_.find(conv);
        return it == conversations_.end() ? nullptr : it->second;
    }

    std::vector<uint32_t> ids() const {
        std::vector<uint32_t> out;
        out.reserve(conversations_.size());
        for (const auto& entry : conversations_)
            out.push_back(entry.first);
        return out;
    }

    // Every conversation, copied: a close may take one out of the table meanwhile.
    std::vector<pointer> all() const {
        std::vector<pointer> out;
        out.reserve(conversations_.size());
        for (const auto& entry : conversations_)
            out.push_back(entry.second);
        return out;
    }

    void insert(uint32_t conv, pointer c, bool passive) {
        conversations_[conv] = std::move(c);
        passive_flag_[conv] = passive;
        if (passive)
            ++passive_;
    }

    // Takes one conversation out (nullptr when unknown); a passive one frees its place.
    pointer take(uint32_t conv) {
        const auto it = conversations_.find(conv);
        if (it == conversations_.end())
            return nullptr;
        pointer c = std::move(it->second);
        conversations_.erase(it);
        const auto p = passive_flag_.find(conv);
        if (p != passive_flag_.end()) {
            if (p->second && passive_ > 0)
                --passive_;
            passive_flag_.erase(p);
        }
        return c;
    }

    // Empties the table and hands over what it held.
    map_type take_all() {
        map_type out;
        out.swap(conversations_);
        passive_flag_.clear();
        passive_ = 0;
        return out;
    }

    const map_type& entries() const { return conversations_; }

private:
    map_type conversations_;
    std::map<uint32_t, bool> passive_flag_;
    std::size_t passive_ = 0;
};

} // namespace vq_ptcp
