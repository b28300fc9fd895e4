#include <cstring>
#include <strings.h>

#include "BaseRecordFile.h"
#include "VQAVIRecordFile.h"
#include "VQMP4RecordFile.h"
#include "VQPrivateRecordFile.h"

CBaseRecordFile* CreateRecordFileByName(const char* path)
{
    if (!path)
        return nullptr;
    const char* dot = std::strrchr(path, '.');
    if (!dot)
        return nullptr;
    const char* ext = dot + 1;
    // Users name files "x.AVI" as often as "x.avi": the extension is compared without case.
    if (strncasecmp(ext, "avi", 3) == 0)
        return new CVQAVIRecordFile;
    if (strncasecmp(ext, "mp4", 3) == 0)
        return new CVQMP4RecordFile;
    return new CVQPrivateRecordFile;
}
