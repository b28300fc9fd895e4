// Arbitrary bytes as a stored fisheye record: storing it, switching to its layout, moving,
// clamping, stepping transitions and drawing a frame must stay inside the record.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FishCorrect.h"
#include "fish_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(vqFISHEYE_ATTR_S) + 1) return 0;
  vqFISHEYE_ATTR_S attr;
  std::memcpy(&attr, data, sizeof(attr));
  const int type = data[sizeof(attr)] % 43;  // includes two values outside the layouts

  vqfish::CFishCorrect fish;
  fish.fishSetAttrAll(&attr, type);
  vqFISH_INTRIC_PARA_S para{{1, 1, 1}, 0, 0};
  fish.fishCorrectInit(para, type);
  fish.fishSetMode(type);
  const vqFISH_RENDER_RANGE_S range{0, 0, 640, 480};
  for (int frame = 0; frame < 3; ++frame) fish.fishCorrect(nullptr, nullptr, range);

  vqFISHEYE_ATTR_S cur;
  std::memset(&cur, 0, sizeof(cur));
  fish.fishGetParam(&cur);
  fish.fishControlMove(cur, 2.0);
  fish.fishSetParam(&attr);
  fish.fishSetParam(&cur);
  for (int chn = -1; chn <= vqfish::vqFISH_MAX_CHN; ++chn) vqfish::fishStepTransition(attr, chn);
  vqfish::fishClampChannels(attr, 640, 480);
  fish.fishSetMode((type + 1) % 41);
  return 0;
}
