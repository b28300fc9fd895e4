// The one place the file list names the header of the list entry's file object.
#pragma once

#include "recordfile/RecordFileObject.h"
