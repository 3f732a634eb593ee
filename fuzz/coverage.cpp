// Edge coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
//
// The service builds with g++ (C++23 as g++ 12 has it); clang 14 cannot
// compile it, so -fsanitize=fuzzer is out of reach. g++ instruments every
// basic block with a call to __sanitizer_cov_trace_pc and every comparison
// with the __sanitizer_cov_trace_cmp* hooks, which libFuzzer's runtime takes
// as they are. The block calls are routed here (the link wraps the symbol):
// the caller's address and the previous block's are hashed into one counter
// of a table libFuzzer reads as its inline 8-bit counters, the way AFL
// counts edges. This file itself is built without instrumentation.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* begin, uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);

namespace {

constexpr size_t kCounters = size_t{1} << 18;
alignas(64) uint8_t counters[kCounters];
// One (pc, flags) pair per counter: a stand-in address per slot, since a slot
// is a hash of two blocks rather than one address.
uintptr_t pcTable[2 * kCounters];
thread_local uintptr_t previous;

struct Register {
  Register() {
    for (size_t i = 0; i < kCounters; ++i) pcTable[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
    __sanitizer_cov_pcs_init(pcTable, pcTable + 2 * kCounters);
  }
} registered;

}  // namespace

extern "C" void __wrap___sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uintptr_t h = (pc * 0x9E3779B97F4A7C15ull) >> 40;
  counters[(h ^ previous) & (kCounters - 1)]++;
  previous = h >> 1;
}

// g++ also reports float and double comparisons, which libFuzzer has no use
// for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
