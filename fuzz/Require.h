// What a fuzz target does with a broken promise: it ends the run as a crash,
// so the fuzzer keeps the input.
#pragma once

#define QM_REQUIRE(condition)            \
  do {                                   \
    if (!(condition)) __builtin_trap();  \
  } while (0)
