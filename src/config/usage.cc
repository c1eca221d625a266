// The registry's usage output: the text form for operators and the JSON description for tools.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/panic.h"
#include "base/text.h"
#include "config/config.h"

namespace pd::config {

namespace {

constexpr size_t kLeftColumn = 30;

// Code points, as a terminal counts columns for printable text.
size_t Width(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string PadRight(std::string s, size_t width) {
  size_t w = Width(s);
  if (w < width) s.append(width - w, ' ');
  return s;
}

// The option's line of the first table: "  -name=\"default\"", padded or wrapped, then the
// description.
std::string OptionLine(const Flag& flag) {
  std::string left = "  -" + flag.Name + "=" + text::Quote(flag.DefValue);
  if (Width(left) <= kLeftColumn) {
    left = PadRight(std::move(left), kLeftColumn);
  } else {
    left += "\n" + std::string(kLeftColumn, ' ');
  }
  return left + " " + flag.Usage + "\n";
}

}  // namespace

void Config::Usage(bool showHidden, std::ostream& out) {
  EnsureOptionSet();
  std::string text = Name + " is " + Synopsis + "\n\n";
  flags_->VisitAll([&](const Flag& flag) {
    if (showHidden || !IsHidden(flag.Name)) text += OptionLine(flag);
  });
  text += "\n" + PadRight("  Flag", 31) + "Current value\n" + std::string(44, '-') + "\n";
  flags_->VisitAll([&](const Flag& flag) {
    if (!showHidden && IsHidden(flag.Name)) return;
    std::string value =
        sensitive_.contains(flag.Name) ? std::string(kSensitiveValue) : flag.value->String();
    text += "  -" + PadRight(flag.Name, 27) + " " + text::Quote(value) + "\n";
  });
  out << text;
}

std::string Config::Description(bool showHidden, bool indent) {
  EnsureOptionSet();
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version.String();
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  doc["buildVersion"] = BuildVersion;
  auto options = nlohmann::ordered_json::array();
  flags_->VisitAll([&](const Flag& flag) {
    // flagSpec: the option with its scope, written only when hidden options were asked for.
    bool hidden = IsHidden(flag.Name);
    if (hidden && !showHidden) return;
    nlohmann::ordered_json spec;
    spec["name"] = flag.Name;
    spec["description"] = flag.Usage;
    spec["default"] = flag.DefValue;
    if (showHidden) spec["scope"] = hidden ? "hidden" : "public";
    options.push_back(std::move(spec));
  });
  doc["options"] = std::move(options);
  try {
    // Bytes that are not UTF-8 become U+FFFD rather than failing the whole description.
    return doc.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
           "\n";
  } catch (const nlohmann::ordered_json::exception& e) {
    throw Panic(std::string("usage JSON: ") + e.what());
  }
}

void Config::UsageJSON(bool showHidden, bool indent, std::ostream& out) {
  out << Description(showHidden, indent);
}

std::string Config::MarshalJSON() { return Description(true, false); }

}  // namespace pd::config
