// SPDX-License-Identifier: MIT
#include "cmd/kovra/fields.h"

#include <array>
#include <optional>

#include "cmd/kovra/text.h"

namespace kovra {

// Turns KEY=VALUE text into fields, and sorts a list of fields into credentials by words found in
// their names. Sorting runs in passes over the same list, and a field claimed by one pass is
// closed to the later ones, so the order of user name, password, URIs and remainder decides where
// a name matching several groups ends up.
std::vector<PlainField> parseEnvFields(std::string_view text) {
  std::vector<PlainField> fields;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimSpace(text.substr(start, end - start));
    start = end + 1;

    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view value = line.substr(eq + 1);
    std::size_t first = value.find_first_not_of("'\"");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    // For a value of quotes alone, find_last_not_of gives npos and the + 1 wraps to 0, leaving it
    // empty. Quotes inside stay: "a'b" becomes a'b.
    value = value.substr(0, value.find_last_not_of("'\"") + 1);
    fields.push_back(PlainField{1, std::string(line.substr(0, eq)), std::string(value)});
  }
  return fields;
}

namespace {

bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s.find(w) != std::string_view::npos) return true;
  return false;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Creds classifyCreds(const std::vector<PlainField>& fields) {
  std::vector<std::string> upper;
  upper.reserve(fields.size());
  for (const PlainField& f : fields) upper.push_back(toUpperUnicode(f.Name));
  // Shares its index with fields and upper.
  std::vector<bool> used(fields.size(), false);

  // The first untaken field with a value whose name holds any of the words.
  auto pick = [&](std::initializer_list<std::string_view> words) -> std::optional<std::string> {
    // Field order decides, not word order: EMAIL listed before USERNAME becomes the user name, and
    // USERNAME is left for the later passes.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (used[i] || fields[i].Value.empty() || !containsAny(upper[i], words)) continue;
      used[i] = true;
      return fields[i].Value;
    }
    return std::nullopt;
  };

  Creds c;
  c.username = pick({"USERNAME", "USER", "EMAIL", "LOGIN", "AUTH_ID"}).value_or("");
  c.password = pick({"PASSWORD", "PASS", "TOKEN", "SECRET", "APIKEY", "API_KEY", "KEY", "HASH", "REFRESH"})
                   .value_or("");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (used[i] || fields[i].Value.empty()) continue;
    const std::string& n = upper[i];
    if (endsWith(n, "URL") || endsWith(n, "URI") || endsWith(n, "DASH") || containsAny(n, {"ENDPOINT"})) {
      used[i] = true;
      c.uris.push_back(fields[i].Value);
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Fields with an empty value are claimed by no pass and dropped here, so they appear nowhere
    // in the result.
    if (used[i] || fields[i].Value.empty()) continue;
    // The incoming type is ignored: a second TOKEN comes out as 1, REGION as 0.
    bool hidden = containsAny(upper[i], {"PASS", "TOKEN", "SECRET", "KEY", "HASH"});
    c.rest.push_back(PlainField{hidden ? 1 : 0, fields[i].Name, fields[i].Value});
  }
  return c;
}

}  // namespace kovra
