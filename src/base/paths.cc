/*
 * Rewrites and takes apart slash-separated paths as plain text. CleanPath is the core: the joining
 * functions, DirName and AbsPath build on it, so "a/../b" becomes "b" even when "a" is a symbolic
 * link. BaseName, Extension and the two predicates read the text as given. Only AbsPath needs the
 * system, for the working directory of a relative path.
 */
#include "base/paths.h"

#include <fmt/format.h>

#include "base/files.h"

namespace wendry {

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." can no longer back up
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] in this test stays in bounds, since a final "." was taken by the
      // branch before.
      r += 2;
      // Drop the last element with its slash: "a/b" shrinks to "a", and "/a" to "/" because dotdot
      // is 1 there.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') {
          w--;
        }
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) {
          out += '/';
        }
        out += "..";
        // Later ".." elements must not remove this one: "../.." stays as it is.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out += '/';
      }
      while (r < n && path[r] != '/') {
        out += path[r++];
      }
    }
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Adding the slash to an empty `a` would turn a relative `b` into a rooted path.
  if (a.empty()) {
    return b.empty() ? std::string() : CleanPath(b);
  }
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  // Only slashes were given; the empty path has returned already.
  if (path.empty()) {
    return "/";
  }
  return std::string(path);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash is kept so that "/x" gives "/", not "."; "a/b/" gives "a/b".
  return CleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

std::string Extension(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; i--) {
    if (path[i - 1] == '.') {
      return std::string(path.substr(i - 1));
    }
  }
  return "";
}

bool IsAbsPath(std::string_view path) {
  return !path.empty() && path[0] == '/';
}

bool IsCleanAbsPath(std::string_view path) {
  if (!IsAbsPath(path)) {
    return false;
  }
  if (path.size() == 1) {
    return true;
  }
  // Every element after a slash is a name: not empty, not "." and not "..".
  size_t at = 0;
  while (at < path.size()) {
    // For "/a/" the last round starts at the final slash and finds an empty element, so a trailing
    // slash is refused.
    size_t next = path.find('/', at + 1);
    std::string_view element = path.substr(
        at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    if (element.empty() || element == "." || element == "..") {
      return false;
    }
    at = next == std::string_view::npos ? path.size() : next;
  }
  return true;
}

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) {
    return CleanPath(path);
  }
  Result<std::string> wd = WorkingDir();
  if (!wd) {
    return wd;
  }
  return JoinPath(*wd, path);
}

Result<std::string> JoinInside(std::string_view dir, std::string_view name) {
  std::string base = CleanPath(dir.empty() ? std::string_view(".") : dir);
  // Join as text: an absolute `name` must stay below `dir`, not replace it.
  std::string joined = CleanPath(base + "/" + std::string(name));
  bool inside;
  // A cleaned relative path carries no "./" to compare with, so the ways out are ruled out
  // instead.
  if (base == ".") {
    inside = joined != "." && joined != ".." && !joined.starts_with("../") && joined[0] != '/';
  } else {
    // The closing slash keeps a sibling out: "/ab" does not begin with "/a/".
    std::string prefix = base == "/" ? "/" : base + "/";
    inside = joined.size() > prefix.size() && joined.starts_with(prefix);
  }
  if (!inside) {
    return Fail(fmt::format("invalid name \"{}\": not inside {}", name, base),
                ErrorKind::kBadInput);
  }
  return joined;
}

}  // namespace wendry
