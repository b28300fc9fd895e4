// A firmware file as a caller may hand it in: any bytes through the head and part-table
// check. Every part it accepts must lie inside the file, and the check must never read
// outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vq_upgrade/firmware_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<vqnet::firmware_part> parts;
    if (!vqnet::check_firmware(data, size, parts))
        return 0;
    if (size < vqnet::kFirmwareHeadSize)
        std::abort();
    for (const vqnet::firmware_part& p : parts) {
        if (std::uint64_t{p.start} + p.length > size)
            std::abort();
        // The transfer reads exactly these bytes.
        volatile std::uint32_t sink = vqnet::upgrade_crc(0, data + p.start, p.length);
        (void)sink;
    }
    return 0;
}
