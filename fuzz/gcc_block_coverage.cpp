// Block coverage for libFuzzer from GCC's -fsanitize-coverage=trace-pc, which calls
// __sanitizer_cov_trace_pc at the start of every basic block. libFuzzer reads coverage from
// a table of 8-bit counters registered with __sanitizer_cov_8bit_counters_init; here each
// block's address is hashed onto one counter of such a table. Collisions only merge two
// blocks' counts. Built without instrumentation, or it would count itself.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);

namespace {

// 128 Ki counters: libFuzzer scans the table after every input, so it stays small enough to
// cost little against an input's run, and large against the core's number of blocks.
constexpr unsigned kCounterBits = 17;
std::uint8_t block_counters[std::size_t{1} << kCounterBits];

// Before main, where libFuzzer collects the registered tables.
[[gnu::constructor]] void register_block_counters() {
  __sanitizer_cov_8bit_counters_init(block_counters, block_counters + sizeof block_counters);
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Fibonacci hashing: the top bits of the product depend on every bit of the address.
  ++block_counters[(std::uint64_t{pc} * 0x9E3779B97F4A7C15u) >> (64 - kCounterBits)];
}
