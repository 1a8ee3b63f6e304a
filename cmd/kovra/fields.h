// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/records.h"

namespace kovra {

// Reads KEY=VALUE lines: each line trimmed of white space; empty lines, lines starting with
// "#" and lines without a key before the first "=" are skipped. The value loses every leading
// and trailing quote character of either kind. Every field is hidden (type 1).
std::vector<PlainField> parseEnvFields(std::string_view text);

// Credentials sorted out of custom fields: one user name, one password, the URIs, and the
// remaining fields retyped as hidden or text by their names.
struct Creds {
  std::string username;
  std::string password;
  std::vector<std::string> uris;
  std::vector<PlainField> rest;
};
Creds classifyCreds(const std::vector<PlainField>& fields);

}  // namespace kovra
