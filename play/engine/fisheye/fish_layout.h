// The 41 screen layouts: which projection each sub-window uses and the default parameter
// record of every layout.
#pragma once

#include <cstdint>

#include "fisheye/fish_attr.h"

namespace vqfish {

// Counts of channels per projection model (models 0 to 10) of one layout.
using FishModelRow = uint8_t[vqFISHEYE_MODEL_NUM];
using FishModelTable = FishModelRow[vqFISHEYE_COMB_TYPE_NUM];

void fishCreateModelTable(FishModelTable& table);

// Mount mode of a layout; any other value is reported and gives vqFISHEYE_MOUNT_MODE_BUTT.
vqFISHEYE_MOUNT_MODE_E fishCombType2MountMode(int combType);

// Channel count of a layout (0 for a value outside 0 to 40).
int fishGetChn(int combType);

// The layouts that show the picture undewarped.
bool fishIsPlainType(int combType);

// Fills the default record of every layout.
void fishParamDefault(vqFISHEYE_ATTR_S (&attrs)[vqFISHEYE_COMB_TYPE_NUM]);

}  // namespace vqfish
