#include <cstring>
#include <strings.h>

#include "BaseRecordFile.h"
#include "VQAVIRecordFile.h"
#include "VQMP4RecordFile.h"
#include "VQPrivateRecordFile.h"
#include "vq_file_name.h"

CBaseRecordFile* CreateRecordFileByName(const char* path)
{
    if (!path)
        return nullptr;
    const std::string name(path);
    const std::string::size_type dot = vq::RecordFileExtensionDot(name);
    if (dot == std::string::npos)
        return nullptr;
    const char* ext = path + dot + 1;
    // Users name files "x.AVI" as often as "x.avi": the extension is compared without case.
    if (strncasecmp(ext, "avi", 3) == 0)
        return new CVQAVIRecordFile;
    if (strncasecmp(ext, "mp4", 3) == 0)
        return new CVQMP4RecordFile;
    return new CVQPrivateRecordFile;
}
