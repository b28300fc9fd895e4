// Arbitrary bytes as "fisheye_param.txt": loading a window's record must give either a sound
// record or defaults, never a crash or an over-read.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "view/FishParamStore.h"
#include "fisheye/fish_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string folder = [] {
    char tmpl[] = "/tmp/fuzz_fish_param_XXXXXX";
    const char* made = mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  const std::string path = folder + "/" + vqview::kFishParamFileName;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  vqview::FishParamStore store;
  for (const char* key : {"w_0", "rec_1", ""}) {
    vqFISHEYE_ATTR_S attr;
    if (store.Load(folder, key, &attr) && !vqfish::fishAttrIsSound(attr)) __builtin_trap();
  }
  return 0;
}
