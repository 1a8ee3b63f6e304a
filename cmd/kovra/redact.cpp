// SPDX-License-Identifier: MIT
#include "cmd/kovra/redact.h"

#include <string>

namespace kovra {

std::string redactUrl(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  // The last "@" of the authority ends the userinfo: a password may hold an unescaped "@".
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out.append(url.substr(start + at));
  return out;
}

std::string redactUrlAndQuery(std::string_view url) {
  const std::size_t query = url.find_first_of("?#");
  if (query == std::string_view::npos) return redactUrl(url);
  return redactUrl(url.substr(0, query)) + "?***";
}

namespace {

// The end of the JSON string that starts at `at` (just past its closing quote), or the end
// of the text when it is cut.
std::size_t jsonStringEnd(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return text.size();
}

// The end of the JSON value that starts at `at`: a string, a whole object or array (brackets
// counted outside strings), or a bare word or number.
std::size_t jsonValueEnd(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return jsonStringEnd(text, at);
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size();) {
      const char c = text[i];
      if (c == '"') {
        i = jsonStringEnd(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return text.size();
  }
  const std::size_t end = text.find_first_of(",}] \t\r\n", at);
  return end == std::string_view::npos ? text.size() : end;
}

std::size_t skipJsonBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
    ++at;
  return at;
}

bool isSecretName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos ||
         lower.find("password") != std::string::npos || lower.ends_with("key");
}

}  // namespace

std::string redactSecretMembers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t quote = text.find('"', i);
    if (quote == std::string_view::npos) break;
    const std::size_t end = jsonStringEnd(text, quote);
    out.append(text.substr(i, end - i));
    i = end;
    const std::size_t colon = skipJsonBlanks(text, end);
    if (colon >= text.size() || text[colon] != ':' || end - quote < 2) continue;
    if (!isSecretName(text.substr(quote + 1, end - quote - 2))) continue;
    const std::size_t value = skipJsonBlanks(text, colon + 1);
    const std::size_t valueEnd = jsonValueEnd(text, value);
    out.append(text.substr(i, value - i));
    const std::string_view shown = text.substr(value, valueEnd - value);
    out.append(shown == "null" || shown == "\"\"" || shown.empty() ? shown : std::string_view("\"***\""));
    i = valueEnd;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace kovra
