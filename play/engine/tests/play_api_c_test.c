/* The public header used from C: this file is compiled as C11 and calls a few entries. */
#include <stddef.h>
#include <string.h>

#include "VQPlay.h"

int vq_c_calls_with_null_handle(void)
{
    int mismatches = 0;
    uint64_t begin = 1, end = 1;
    VQPlayNewOpenPlayFileListExParamV1 list;
    VQPlayFileListEntryV1 entry;
    memset(&list, 0, sizeof list);
    memset(&entry, 0, sizeof entry);
    list.entries = &entry;
    list.count = 1;
    if (VQPlayStartPlay(NULL) != -1)
        ++mismatches;
    if (VQPlayNewOpenPlayFileListExV1(NULL, &list) != -1)
        ++mismatches;
    if (VQPlayGetCurPlayedTime(NULL) != 0)
        ++mismatches;
    if (VQPlayGetPlayFileTimeRange(NULL, &begin, &end) != -1 || begin != 1 || end != 1)
        ++mismatches;
    if (VQPlayCreatePlayInstance(5) != NULL)
        ++mismatches;
    if (IsWindows11OrGreater())
        ++mismatches;
    if (jw_task_add(NULL, NULL) != -1)
        ++mismatches;
    return mismatches;
}
