#include "core/common/generation_records.h"

#include <atomic>

namespace vq_p2p {

namespace {

// Constant-initialised, so an owner may install itself during static initialisation.
std::atomic<generation_records*> s_records{nullptr};

} // namespace

void set_generation_records(generation_records* records)
{
    s_records.store(records);
}

generation_records* installed_generation_records()
{
    return s_records.load();
}

} // namespace vq_p2p
