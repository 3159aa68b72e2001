// The sweep's long form: every N of every fault for the scenarios named on the command line
// (all when none is named). Prints each failed run and a closing count; exits 1 on a failure.
//   vorn_sweep_all [--stride N] [--pool] [--heap] [--transfers] [scenario ...]
// One run alone, with its steps:
//   vorn_sweep_all --once KIND N [TAG] scenario    (KIND: pool heap stall error time-out removal)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/pool.h"
#include "tests/sweep/scenarios.h"

int main(int argc, char** argv) {
  using namespace vorn::sweep;
  Plan plan;
  std::vector<std::string> names;
  bool some_family = false, pool = false, heap = false, transfers = false;
  bool once = false;
  Injection injection;
  for (int i = 1; i < argc; ++i) {
    // With fewer than two arguments after it, --once falls through to the usage branch and exits
    // 2.
    if (!std::strcmp(argv[i], "--once") && i + 2 < argc) {
      once = true;
      const std::string kind = argv[++i];
      injection.n = std::atoi(argv[++i]);
      // The index found here is cast to FaultKind, so this table must keep the enum's order; an
      // unknown kind leaves the run clean.
      const char* const kinds[] = {"clean", "pool",     "heap",   "stall",
                                   "error", "time-out", "removal"};
      for (int k = 0; k < 7; ++k)
        if (kind == kinds[k]) injection.kind = static_cast<FaultKind>(k);
      // For a pool run the argument after N is always taken as the tag, so it must come before the
      // scenario name.
      if (injection.kind == FaultKind::kPool && i + 1 < argc) {
        // A short tag is padded with spaces to four characters: "ab" becomes "ab  ". Byte 4 stays
        // the terminator.
        char tag[5] = "    ";
        std::strncpy(tag, argv[++i], 4);
        injection.tag = PoolTag(tag);
      }
    } else if (!std::strcmp(argv[i], "--stride") && i + 1 < argc) {
      // A stride below 1, or an unreadable one, becomes 1.
      plan.stride = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--pool")) {
      pool = some_family = true;
    } else if (!std::strcmp(argv[i], "--heap")) {
      heap = some_family = true;
    } else if (!std::strcmp(argv[i], "--transfers")) {
      transfers = some_family = true;
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr,
                   "usage: %s [--stride N] [--pool] [--heap] [--transfers] [scenario ...]\n",
                   argv[0]);
      return 2;
    } else {
      names.emplace_back(argv[i]);
    }
  }
  // Naming any family turns off the families not named; naming none keeps the Plan defaults, all
  // on.
  if (some_family) {
    plan.pool = pool;
    plan.heap = heap;
    plan.transfers = transfers;
  }
  if (once) {
    // Only the first scenario name is used in --once mode.
    for (const Scenario& s : AllScenarios()) {
      if (names.empty() || s.name != names[0]) continue;
      std::vector<std::string> steps;
      bool fired = false;
      const std::vector<std::string> problems = RunOnce(s, injection, &steps, &fired);
      std::printf("%s [%s]%s\n", s.name.c_str(), injection.Name().c_str(),
                  fired ? "" : " (not hit)");
      for (const std::string& step : steps) std::printf("  step: %s\n", step.c_str());
      for (const std::string& p : problems) std::printf("  PROBLEM: %s\n", p.c_str());
      return problems.empty() ? 0 : 1;
    }
    std::fprintf(stderr, "no such scenario\n");
    return 2;
  }
  int passed = 0, failed = 0;
  // Stays false only when names were given and none matched a scenario.
  bool known = names.empty();
  for (const Scenario& s : AllScenarios()) {
    if (!names.empty() && std::find(names.begin(), names.end(), s.name) == names.end()) continue;
    known = true;
    const Outcome out = RunSweep(s, plan);
    std::printf("%s: %d runs, clean run %llu transfers, %llu heap allocations, pool",
                s.name.c_str(), out.runs, static_cast<unsigned long long>(out.transfers),
                static_cast<unsigned long long>(out.heap_allocations));
    for (const auto& [tag, n] : out.pool_allocations)
      std::printf(" %s:%lld", vorn::kernel::pool::TagName(tag).c_str(), static_cast<long long>(n));
    std::printf("\n");
    for (const std::string& f : out.failures) std::printf("  FAILED %s\n", f.c_str());
    failed += static_cast<int>(out.failures.size());
    // Each failure line stands for one run, so the passed runs are the runs less the failures.
    passed += out.runs - static_cast<int>(out.failures.size());
    std::fflush(stdout);
  }
  if (!known) {
    std::fprintf(stderr, "no such scenario\n");
    return 2;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  // Exits 0 when all runs passed and 1 on any failure; usage errors and unknown scenarios exit 2
  // above.
  return failed ? 1 : 0;
}
