// One EDID input through ProcessEdid on a view whose device table lists common modes, followed
// by the TargetMode build; aborts when the mode list comes out inconsistent. Shared by the
// fuzzer and the test that replays its corpus. The view has its frame buffers sized as a mode
// set sizes them, so monitor timings that fit them are added to the list; |edid_modes|, when
// given, gets the number of modes the EDID added.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::fuzz {

int RunEdidInput(const uint8_t* data, size_t size, size_t* edid_modes = nullptr);

}  // namespace vorn::fuzz
