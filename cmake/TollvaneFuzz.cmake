# The fuzzing build (TOLLVANE_FUZZ): every target of the project, the core's component
# libraries included, is compiled with AddressSanitizer, UndefinedBehaviorSanitizer and the
# coverage instrumentation libFuzzer is guided by; fuzz/ then adds one libFuzzer executable
# per parser. Configure it in a build directory of its own (scripts/fuzz-smoke.sh does).
#
# With clang that is -fsanitize=fuzzer-no-link. GCC has no coverage instrumentation that
# libFuzzer reads directly, so there the code is compiled with -fsanitize-coverage=trace-pc
# (a call at the start of every basic block) and trace-cmp (the operands of comparisons),
# and fuzz/gcc_block_coverage.cpp turns the block calls into the 8-bit counters libFuzzer
# reads. The libFuzzer runtime then comes from clang's compiler-rt (libclang-rt-dev).
if(NOT TOLLVANE_FUZZ)
  return()
endif()
if(TOLLVANE_TSAN)
  message(FATAL_ERROR "TOLLVANE_FUZZ runs under AddressSanitizer and cannot be combined with TOLLVANE_TSAN")
endif()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(TOLLVANE_FUZZ_COVERAGE_OPTIONS -fsanitize=fuzzer-no-link)
  set(TOLLVANE_FUZZ_RUNTIME "")
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TOLLVANE_FUZZ_COVERAGE_OPTIONS -fsanitize-coverage=trace-pc,trace-cmp)
  file(GLOB TOLLVANE_FUZZ_RUNTIME_CANDIDATES
       /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a
       /usr/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
  if(NOT TOLLVANE_FUZZ_RUNTIME_CANDIDATES)
    message(FATAL_ERROR "TOLLVANE_FUZZ with GCC needs clang's libFuzzer runtime (libclang_rt.fuzzer, "
                        "package libclang-rt-dev)")
  endif()
  list(GET TOLLVANE_FUZZ_RUNTIME_CANDIDATES 0 TOLLVANE_FUZZ_RUNTIME)
else()
  message(FATAL_ERROR "TOLLVANE_FUZZ needs clang or GCC")
endif()
# -O1 with line tables only (-g1), whatever the build type: the sanitizers' reports still name
# function, file and line, and the build compiles about a third faster than at -O2 -g, which
# matters more to a short smoke run than the executions per second it gives up.
target_compile_options(tollvane_options INTERFACE ${TOLLVANE_FUZZ_COVERAGE_OPTIONS} -O1 -g1)
