// Feeds the rendezvous caches what they read from outside. Input: one selector byte, then
//   even: the complex-punch file's content, loaded;
//   odd:  a region-list file: its name up to the first NUL (any name a folder can hold),
//         then its content, loaded with the rest of the folder; also the same content as a
//         fetched reply for a fixed domain.
// A loaded complex-punch time is never in the future; every kept area is one ASCII letter
// or digit, at most 32 per list, with refresh hours above 0, from a text within a region
// answer's bounds (counted on the value it builds).
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/router_json_bounds.h"
#include "v1/common/base64_url.h"
#include "v1/common/cache_file.h"
#include "v1/common/global_config.h"
#include "v1/iot/rendezvous_cache.h"

using namespace vq_p2p_v1;

namespace {

std::string make_folder()
{
    char name[] = "/tmp/fuzz_rendezvous_cache_XXXXXX";
    const char* made = ::mkdtemp(name);
    return made ? std::string(made) : std::string();
}

// The entry of `domain`, which only `content` can have made.
void check_entry(const std::string& domain, const std::string& content)
{
    zero_id_area_entry e;
    if (!zero_id_area_list::instance().entry(domain, e))
        return;
    p2pfuzz::trap_if_over(content, vq_p2p_v1::kRegionAnswerLimits);
    if (e.refresh_hours == 0 || e.regions.empty() || e.regions.size() > kAreaCap)
        std::abort();
    for (const std::string& r : e.regions) {
        if (r.size() != 1)
            std::abort();
        const char c = r[0];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            std::abort();
    }
    bool stale = false;
    if (zero_id_area_list::instance().get_regions(domain, stale).empty())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string folder = make_folder();
    if (size < 1 || folder.empty())
        return 0;
    global_config::instance().set_cache_directory(folder);
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        if (!write_cache_file(folder, kComplexStunFile, input))
            return 0;
        complex_stun::instance().load_from_cache();
        if (complex_stun::instance().last_time() > std::chrono::system_clock::now())
            std::abort();
        ::unlink((folder + "/" + kComplexStunFile).c_str());
        return 0;
    }
    const auto nul = input.find('\0');
    if (nul == std::string::npos)
        return 0;
    const std::string name = input.substr(0, nul);
    const std::string content = input.substr(nul + 1);
    zero_id_area_list::instance().clear();
    if (!name.empty() && name.size() <= 200 && name.find('/') == std::string::npos && name != "." && name != ".." &&
        write_cache_file(folder, name, content)) {
        zero_id_area_list::instance().load_from_cache();
        ::unlink((folder + "/" + name).c_str());
    }
    zero_id_area_list::instance().set_regions("fuzz.test", content.data(), content.size(), false);
    ::unlink((folder + "/" + zero_id_area_list::file_name("fuzz.test")).c_str());
    check_entry("fuzz.test", content);
    // The domain a region-list file of this name would load under.
    const auto dot = name.find('.', 3);
    if (name.rfind(kRegionFilePrefix, 0) == 0 && dot != std::string::npos)
        check_entry(base64_url_decode(std::string_view(name).substr(3, dot - 3)), content);
    return 0;
}
