// Feeds the domain search what it reads from outside: (cache-file name, content) pairs
// through the cache folder load, and fetch reply bodies through init_cache. Input: one
// selector byte; for the cache load, the name up to the first NUL, then the content.
// Whatever is installed must be a list of IP endpoints with ports 1 to 65535, taken from a
// text within a router lookup's bounds (counted on the value it builds), and a refused
// text must leave an installed list as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/router_json_bounds.h"
#include "v1/common/base64_url.h"
#include "v1/common/cache_file.h"
#include "v1/common/global_config.h"
#include "v1/net/domain_search.h"
#include "v1/net/server_list.h"

namespace {

std::string make_folder()
{
    char name[] = "/tmp/fuzz_domain_cache_XXXXXX";
    const char* made = ::mkdtemp(name);
    return made ? std::string(made) : std::string();
}

void check_list(const vq_p2p_v1::domain_search_impl& impl)
{
    for (const auto& endpoint : impl.list())
        if (endpoint.port() == 0)
            std::abort();
}

void load_cache_file(const std::string& folder, const std::string& name, const std::string& content)
{
    // Only names a folder can hold; the writer refuses the rest.
    if (name.empty() || name.size() > 200 || name.find('/') != std::string::npos || name == "." || name == "..")
        return;
    if (!vq_p2p_v1::write_cache_file(folder, name, content))
        return;
    // The domain the file loads under, named as the loader names it: a list that changed
    // there came from this content.
    const auto dot = name.rfind('.');
    const std::string domain =
        dot == std::string::npos ? std::string() : vq_p2p_v1::base64_url_decode(std::string_view(name).substr(0, dot));
    const auto impl = domain.empty() ? nullptr : vq_p2p_v1::domain_search::instance().find(domain);
    const auto before = impl ? impl->list() : std::vector<boost::asio::ip::tcp::endpoint>();
    vq_p2p_v1::global_config::instance().set_cache_directory(folder);
    vq_p2p_v1::domain_search::instance().read_from_cache_file();
    ::unlink((folder + "/" + name).c_str());
    const auto loaded = domain.empty() ? nullptr : vq_p2p_v1::domain_search::instance().find(domain);
    if (loaded && loaded->list() != before)
        p2pfuzz::trap_if_over(content, vq_p2p_v1::kRouterLookupLimits);
}

void install_reply(const std::string& body)
{
    static const auto impl = vq_p2p_v1::domain_search::instance().add("fuzz.p2p.test/list");
    vq_p2p_v1::global_config::instance().set_cache_directory(std::string());
    const auto before = impl->list();
    const bool valid = impl->init_cache(body.data(), body.size(), true, false);
    if (!valid && impl->list() != before)
        std::abort();
    if (valid && impl->list().empty())
        std::abort();
    if (valid)
        p2pfuzz::trap_if_over(body, vq_p2p_v1::kRouterLookupLimits);
    check_list(*impl);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string folder = make_folder();
    if (size < 1 || folder.empty())
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        install_reply(input);
        return 0;
    }
    const auto nul = input.find('\0');
    if (nul == std::string::npos)
        return 0;
    load_cache_file(folder, input.substr(0, nul), input.substr(nul + 1));
    return 0;
}
