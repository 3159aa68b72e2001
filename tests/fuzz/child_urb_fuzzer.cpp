// libFuzzer entry: any input (-max_len=70000) as one request of an upper driver to a child of
// a station.
#include "tests/fuzz/child_urb_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vorn::fuzz::RunChildUrbInput(data, size);
}
