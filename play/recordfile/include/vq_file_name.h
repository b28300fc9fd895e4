// Where a record file's extension begins. Only the base name (the part after the last '/')
// counts: a dot in a folder name ("~/.cache/rec", "/data/cam.v2/rec") is no extension, so
// it neither chooses the container nor takes the time stamp of a split file.
#pragma once

#include <string>

namespace vq {

// Index of the last '.' in the path's base name, or std::string::npos when the base name
// holds none. A trailing dot ("rec.") is an empty extension.
inline std::string::size_type RecordFileExtensionDot(const std::string& path)
{
    const std::string::size_type dot = path.rfind('.');
    if (dot == std::string::npos)
        return std::string::npos;
    const std::string::size_type slash = path.rfind('/');
    if (slash != std::string::npos && slash > dot)
        return std::string::npos;
    return dot;
}

} // namespace vq
