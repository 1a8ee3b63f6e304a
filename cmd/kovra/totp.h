// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cmd/kovra/result.h"

namespace kovra {

// The six-digit RFC 6238 code (HMAC-SHA-1, 30-second steps) for a base32 secret at `at`.
// Spaces and hyphens are removed, letters upper-cased and padding added before decoding.
Result<std::string> totpNow(std::string_view secretB32, std::chrono::system_clock::time_point at);

}  // namespace kovra
