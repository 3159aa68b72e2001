// One fuzz input as an upper driver's request to a child of the shared station
// (station_fuzz_machine.h): the input chooses the child (display, audio, microphone), the
// internal control code and, for a URB, every byte of the block. The pointers in it are this
// side's own: the transfer buffer (of the length the URB names) and the configuration
// descriptor are filled from the input, handles are null or ones the child gave out, MDL and
// link are null. Aborts when the request does not end once cancelled or the kernel reports a
// broken rule. Shared by the fuzzer and the test that replays its corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::fuzz {

int RunChildUrbInput(const uint8_t* data, size_t size);

}  // namespace vorn::fuzz
