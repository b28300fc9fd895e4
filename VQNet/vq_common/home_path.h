// The folder of the running executable, where the library's settings file lies.
#pragma once

#include <string>

// Folder of the running executable without a trailing separator; empty when the system
// cannot tell.
std::string get_ios_home_path();
