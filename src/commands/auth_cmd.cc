// The `auth` and `login` commands: store the user's API key and the service URL.
#include <fmt/core.h>

#include <cstdio>
#include <string>

#include "base/io.h"
#include "base/options.h"
#include "base/process.h"
#include "base/strings.h"
#include "commands/handlers.h"
#include "config/config.h"

namespace wendry {
namespace {

// `auth --dev` builds the keys page by appending "/dashboard/keys" to this and also stores it
// unchanged as the service URL, so it carries no trailing slash.
constexpr char kDevURL[] = "http://localhost:8080";
constexpr char kDevHost[] = "localhost:8080";

// The default is just named in the help text; the handlers start `url` empty and hand it to
// saveNewConfig like that unless an option sets it.
std::string URLHelp() { return fmt::format("API URL (default: {})", kDefaultAPIURL); }

// Start the desktop opener on `url` without waiting for it.
Result<void> openBrowser(const std::string& url) {
  // The opener gets none of our streams: sharing the terminal, it could take the key being typed
  // or write into the middle of the prompt.
  ProcessSpec child;
  child.program = "xdg-open";
  child.args = {url};
  child.stdin_mode = StreamMode::kNull;
  child.stdout_mode = StreamMode::kNull;
  child.stderr_mode = StreamMode::kNull;
  return StartDetached(child);
}

// Read and check the key, unseen when typed at a terminal; print the failure and return false
// on error. Nothing of the key is ever printed.
bool readAPIKey(std::string& key) {
  // The prompts end without a newline, so they may still sit in the stdio buffer; without this
  // flush the read could block before the user sees a question.
  std::fflush(stdout);
  auto line = ReadSecretLine(0);
  if (!line) {
    fmt::print(stderr, "Error reading input: {}\n", line.error().message);
    return false;
  }
  // Trimming drops blanks pasted around the key. A line of blanks becomes empty and is refused
  // below, so saveNewConfig is not reached with an empty key.
  key = std::string(TrimSpace(*line));
  if (key.empty()) {
    fmt::print(stderr, "API key cannot be empty\n");
    return false;
  }
  return true;
}

// Save a new configuration holding only `key` and `url`; return the file's path or report.
bool saveNewConfig(const std::string& key, const std::string& url, std::string& path) {
  // Nothing is loaded first, so no field of an earlier configuration is carried over and
  // LastUpdateCheck starts again at 0.
  Config config{.APIKey = key, .APIURL = url, .LastUpdateCheck = 0};
  if (auto r = SaveConfig(config); !r) {
    fmt::print(stderr, "Failed to save config: {}\n", r.error().message);
    return false;
  }
  // The key is already saved here, so a failed path lookup leaves `path` empty in the success
  // message and does not turn the login into a failure.
  auto p = ConfigPath();
  path = p ? *p : std::string();
  return true;
}

}  // namespace

int runAuth(Args args) {
  std::string url;
  bool dev = false;
  OptionParser parser("auth");
  parser.String("url", &url, URLHelp());
  parser.Bool("dev", &dev, "Use localhost:8080 for development");
  // A negative status means go on; 0 or more ends the command, for example 0 after -h and 2 after
  // a bad option.
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }

  std::string keys_page = dev ? std::string(kDevURL) + "/dashboard/keys"
                              : std::string(kDefaultAPIURL) + "/dashboard/keys";
  std::string store_url = dev ? std::string(kDevURL) : url;
  std::string host = dev ? kDevHost : kServiceHost;

  fmt::print("Opening {} in your browser...\n\n", host);
  std::fflush(stdout);
  // A missing opener does not end the login, since the instructions below repeat `keys_page` for
  // opening by hand.
  if (auto r = openBrowser(keys_page); !r) {
    fmt::print(stderr, "Could not open browser: {}\n", r.error().message);
    std::fflush(stderr);
    fmt::print("\n");
  }
  fmt::print(
      "To authenticate:\n"
      "  1. Sign up or log in at {}\n"
      "  2. Go to Dashboard > API Keys\n"
      "  3. Create a new API key and paste it below\n"
      "\n"
      "Or visit: {}\n"
      "\n"
      "Enter your API key: ",
      host, keys_page);

  std::string key;
  if (!readAPIKey(key)) {
    return 1;
  }
  std::string path;
  if (!saveNewConfig(key, store_url, path)) {
    return 1;
  }
  fmt::print(
      "\n"
      "Authenticated successfully! Config saved to {}\n"
      "\n"
      "You can now use:\n"
      "  wendry sync    - Sync your Claude Code sessions\n"
      "  wendry mcp     - Run as MCP server for Claude Code integration\n",
      path);
  return 0;
}

// Works like runAuth without the browser and --dev: the key is read first and the configuration
// written last, so a failed or empty read leaves the stored one untouched.
int runLogin(Args args) {
  std::string url;
  OptionParser parser("login");
  parser.String("url", &url, URLHelp());
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  fmt::print("Enter your API key (from {}/dashboard/keys):\n> ", kServiceHost);
  std::string key;
  if (!readAPIKey(key)) {
    return 1;
  }
  std::string path;
  if (!saveNewConfig(key, url, path)) {
    return 1;
  }
  fmt::print("Logged in successfully! Config saved to {}\n", path);
  return 0;
}

int runLogout(Args args) {
  OptionParser parser("logout");
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  // The result has three outcomes: an error gives 1, false means there was no key to remove, and
  // true means one was removed. The last two both give 0, so logging out twice is no failure.
  auto removed = RemoveAPIKey();
  if (!removed) {
    fmt::print(stderr, "Error: {}\n", removed.error().message);
    return 1;
  }
  if (!*removed) {
    fmt::print("Not logged in: no API key is stored.\n");
    return 0;
  }
  auto path = ConfigPath();
  fmt::print("Logged out: the API key was removed from {}\n", path ? *path : "the configuration");
  return 0;
}

}  // namespace wendry
