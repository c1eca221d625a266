/*
 * Path handling here is purely lexical: Elements splits a path, CleanPath rebuilds it from the
 * kept elements, and ReplacePathPart joins the pieces around a placeholder and hands them to
 * CleanPath. Nothing touches the file system, so symbolic links are not resolved.
 */
#include "log/pathpart.h"

namespace pd::log {

namespace {

// Splits at slashes, dropping empty and "." elements.
std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The loop runs once past the last slash so the final element is taken; "a/b/" yields a and b,
  // and "" yields nothing.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view e = path.substr(start, end - start);
    if (!e.empty() && e != ".") out.push_back(e);
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view e : Elements(path)) {
    if (e != "..") {
      kept.push_back(e);
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(e);  // a relative path may climb above its start; "/.." is "/"
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string ReplacePathPart(std::string_view path, std::string_view part,
                            std::string_view replacement) {
  size_t at = part.empty() ? std::string_view::npos : path.find(part);
  if (at == std::string_view::npos) return std::string(path);
  std::string joined;
  for (std::string_view piece : {path.substr(0, at), replacement, path.substr(at + part.size())}) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += piece;
  }
  // A first occurrence inside an element becomes a separator: "logs{X}" with "a" gives "logs/a".
  // When every piece is empty the result is "", not ".".
  return joined.empty() ? joined : CleanPath(joined);
}

std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths,
                                              std::string_view part, std::string_view replacement) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(ReplacePathPart(p, part, replacement));
  return out;
}

}  // namespace pd::log
