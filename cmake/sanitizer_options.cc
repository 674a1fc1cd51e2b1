// Sanitizer settings built into every program of a WENDRY_SANITIZE build, so that they hold
// however the program is started: by ctest, by a test that runs the built binary, or by the
// MCP client test's node process, which passes on only the variables it names. Settings in
// ASAN_OPTIONS or UBSAN_OPTIONS still take precedence.
//
// A report ends the process with status 86, which no command of ours uses, so a test that
// expects a plain failure (1) still notices one in a program it runs.

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "halt_on_error=1:exitcode=86:detect_leaks=1:detect_stack_use_after_return=1:"
         "check_initialization_order=1:strict_init_order=1";
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "halt_on_error=1:exitcode=86:print_stacktrace=1";
}

}  // extern "C"
