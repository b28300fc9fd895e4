// The host names of the maridel DDNS service that its directory strategy accepts.
#pragma once

#include <string>
#include <vector>

namespace vqnet {

std::vector<std::string> maridel_hosts();
// Replaces the list (configuration, and the tests' own directory).
void set_maridel_hosts(const std::vector<std::string>& hosts);

} // namespace vqnet
