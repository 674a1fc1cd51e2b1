#include "base/error.h"
#include "base/io.h"
#include "commands/dispatch.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <system_error>

namespace {

// Report `message` as the command's one line of failure, by calls that cannot throw.
int fail(const std::string& message) {
  std::fputs(("Error: " + message + "\n").c_str(), stderr);
  return 1;
}

}  // namespace

// libcurl is initialised on the first request, so commands that never reach the network
// (`version`, `transcript`, the MCP server's start) do not pay for it.
int main(int argc, char** argv) {
  // The last guard: no exception leaves the program. The one to expect is fmt::print's when
  // a write fails, mostly to a standard output that cannot take more.
  try {
    int status = wendry::Dispatch(argc, argv);
    // Output still buffered goes out now; a command whose output never arrived has failed.
    // A command that failed already has said why.
    if (auto flushed = wendry::FlushStdout(); !flushed && status == 0) {
      return fail(flushed.error().message);
    }
    return status;
  } catch (const std::system_error& e) {
    if (std::ferror(stdout)) {
      return fail(wendry::ErrnoError("write /dev/stdout", e.code().value()).message);
    }
    return fail(e.what());
  } catch (const std::bad_alloc&) {
    return fail(wendry::ErrnoError("", ENOMEM).message);
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unexpected failure");
  }
}
