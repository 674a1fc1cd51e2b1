// Sanitizer settings built into every program of a WENDRY_SANITIZE build, so that they hold
// however the program is started: by ctest, by a test that runs the built binary, or by the
// MCP client test's node process, which passes on only the variables it names. Settings in
// ASAN_OPTIONS or UBSAN_OPTIONS still take precedence.
//
// A report ends the process with WENDRY_SANITIZER_EXIT_CODE, which no command of ours uses:
// the tests' runner fails a test on it, even one that expects a plain failure (1) or looks
// only at the output.

#define WENDRY_TEXT(x) #x
#define WENDRY_EXPAND_TEXT(x) WENDRY_TEXT(x)
#define WENDRY_EXIT_CODE_OPTION "exitcode=" WENDRY_EXPAND_TEXT(WENDRY_SANITIZER_EXIT_CODE)

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:"
         "check_initialization_order=1:strict_init_order=1:" WENDRY_EXIT_CODE_OPTION;
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:" WENDRY_EXIT_CODE_OPTION;
}

}  // extern "C"
