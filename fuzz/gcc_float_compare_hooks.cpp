// GCC's -fsanitize-coverage=trace-cmp also reports floating-point comparisons, through
// hooks that libFuzzer's runtime does not define. libFuzzer has no use for them; these
// empty definitions only satisfy the linker. Built without instrumentation.
extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
