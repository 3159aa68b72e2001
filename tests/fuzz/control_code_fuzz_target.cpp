#include "tests/fuzz/control_code_fuzz_target.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "protocol/control_codes.h"
#include "tests/fuzz/station_fuzz_machine.h"

namespace vorn::fuzz {
namespace {

constexpr uint32_t kMaxInput = 2048;   // beyond every code's record (the gamma ramp: 772)
constexpr uint32_t kMaxOutput = 8192;  // a frame, a ROM read, language data
constexpr uint8_t kRawCode = 0xF0;     // code selectors from here on read a raw 32-bit code

// The chip reset restarts the station, which the shared machine keeps for the whole run.
bool Excluded(uint32_t code) { return code == protocol::IOCTL_OP_HOLLIN_DDI_RESET_VORN; }

}  // namespace

int RunControlCodeInput(const uint8_t* data, size_t size) {
  StationFuzzMachine& m = StationFuzzMachine::Get();
  FuzzReader in(data, size);
  const bool display_session = in.Byte() & 1;
  const uint8_t selector = in.Byte();
  const uint32_t code = selector >= kRawCode
                            ? in.U32()
                            : protocol::kControlCodes[selector % protocol::kControlCodeCount].Code;
  if (Excluded(code)) return 0;
  const uint32_t input_length = in.U16() % (kMaxInput + 1);
  const uint32_t output_length = in.U16() % (kMaxOutput + 1);
  std::vector<uint8_t> input(input_length), output(output_length);
  in.Fill(input.data(), input.size());
  in.Fill(output.data(), output.size());
  ULONG_PTR information = 0;
  m.Control(m.Handle(display_session), code, input_length ? input.data() : nullptr, input_length,
            output_length ? output.data() : nullptr, output_length, &information);
  if (information > output_length) {
    std::fprintf(stderr, "station fuzz: code 0x%X reported %zu bytes of an output of %u\n", code,
                 static_cast<size_t>(information), output_length);
    std::abort();
  }
  m.CheckKernel("a control code");
  return 0;
}

}  // namespace vorn::fuzz
