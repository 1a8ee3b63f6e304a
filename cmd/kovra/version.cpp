// SPDX-License-Identifier: MIT
#include "cmd/kovra/version.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "cmd/kovra/build_version.h"

#ifndef KOVRA_ARGON2_VERSION
#define KOVRA_ARGON2_VERSION "unknown"
#endif

namespace kovra {

std::string versionLine() { return std::string("kovra ") + KOVRA_BUILD_VERSION; }

std::string libraryLine() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::string line = "libcurl ";
  line += curl != nullptr && curl->version != nullptr ? curl->version : "unknown";
  line += ", OpenSSL ";
  line += OpenSSL_version(OPENSSL_VERSION_STRING);
  line += ", libargon2 " KOVRA_ARGON2_VERSION;
  return line;
}

}  // namespace kovra
