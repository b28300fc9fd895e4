// The library-wide record of which protocol generation a device speaks, as the IoT
// server's online lists reveal it. The records belong to the second generation's
// configuration, which installs itself here; the first generation writes through this
// small interface and never reaches into the second generation's folders.
#pragma once

#include <string>

namespace vq_p2p {

class generation_records {
public:
    // The id was listed online: it speaks the first generation.
    virtual void mark_first_generation(const std::string& id) = 0;
    // The id was listed offline: its reported generation, if any, becomes its fallback.
    virtual void fall_back(const std::string& id) = 0;

protected:
    ~generation_records() = default;
};

// Installed once by the records' owner (any thread); null leaves nothing recorded.
void set_generation_records(generation_records* records);
generation_records* installed_generation_records();

} // namespace vq_p2p
