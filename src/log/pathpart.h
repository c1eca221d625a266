// Placeholder substitution in configured paths: "{RUNDIR}/pd-aggregator/ipc.gob" with the run
// directory "/var/run/palimond" becomes /var/run/palimond/pd-aggregator/ipc.gob. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pd::log {

// `path` unchanged (not even cleaned) when `part` is empty or absent from it. Otherwise the text
// before the first occurrence, `replacement` and the text after, joined as path elements (empty
// ones skipped) and cleaned lexically: one slash between elements, "." dropped, ".." removing the
// element before it, no trailing slash.
std::string ReplacePathPart(std::string_view path, std::string_view part,
                            std::string_view replacement);
std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths,
                                              std::string_view part, std::string_view replacement);

// Lexical cleaning as above; "" and a path that cleans to nothing give ".".
std::string CleanPath(std::string_view path);

}  // namespace pd::log
