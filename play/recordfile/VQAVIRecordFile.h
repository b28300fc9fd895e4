// Placeholder until this container's reader and writer land: opening answers -1.
#pragma once

#include "BaseRecordFile.h"

class CVQAVIRecordFile : public CBaseRecordFile {
public:
    int Open(const char*, bool, const char*, bool, const backupspecialinfo_t*, bool, int, const char*,
             unsigned) override
    {
        return VQ_RF_FAIL;
    }
};
