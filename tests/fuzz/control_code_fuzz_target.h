// One fuzz input as an application's control-code call on the shared station
// (station_fuzz_machine.h): the input chooses the handle (plain or display session), the code
// (one of the table's or any other), the input and output lengths and the bytes of both
// buffers. Aborts when the call does not end once cancelled, reports more bytes than its
// output holds, or the kernel reports a broken rule. Shared by the fuzzer and the test that
// replays its corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::fuzz {

int RunControlCodeInput(const uint8_t* data, size_t size);

}  // namespace vorn::fuzz
