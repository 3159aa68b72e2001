// libFuzzer entry: any input (-max_len=12000) as one control-code call on a station.
#include "tests/fuzz/control_code_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vorn::fuzz::RunControlCodeInput(data, size);
}
