// Arbitrary bytes as a stored fisheye record: storing it, switching to its layout, moving,
// clamping, stepping transitions and drawing a frame must stay inside the record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fisheye/FishCorrect.h"
#include "fisheye/fish_matrix.h"
#include "fisheye/fish_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int type = data[0] % 43;  // includes two values outside the layouts
  // The rest is the record; a short input leaves the tail zero.
  vqFISHEYE_ATTR_S attr;
  std::memset(&attr, 0, sizeof(attr));
  std::memcpy(&attr, data + 1, std::min(size - 1, sizeof(attr)));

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
  for (int chn = -1; chn <= vqFISH_MAX_CHN; ++chn) vqfish::fishStepTransition(attr, chn);
  vqfish::fishAttrIsSound(attr);
  // The matrices the render pass computes from whatever the record holds.
  vqfish::fishRotMatrix(attr, attr.enMountMode, attr.astChn[0].fPan);
  for (int program = 0; program <= 5; ++program)
    vqfish::fishRotMatrixRange(program, attr.enMountMode, attr.fMoveStep, attr.fZoomStep);
  vqfish::fishClampChannels(attr, 640, 480);
  fish.fishSetMode((type + 1) % 41);
  return 0;
}
