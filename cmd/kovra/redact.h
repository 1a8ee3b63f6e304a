// SPDX-License-Identifier: MIT
#pragma once
// What of a URL or a server's answer an error line may show.

#include <string>
#include <string_view>

namespace kovra {

// A URL as it may be printed: any "user:password@" before the host becomes "***@". A text
// without "://" is read as a URL without a scheme, as curl reads a server given so.
std::string redactUrl(std::string_view url);
// redactUrl, and the query and fragment shown as "?***": for a link whose query is a
// credential of its own (a download link's token).
std::string redactUrlAndQuery(std::string_view url);
// A server's answer as an error line may show it: the value of every member whose name looks
// like a secret's (holding "token", "secret" or "password", or ending in "key", in any letter
// case: "access_token", "client_secret", "Key", "PrivateKey") shown as "***", unless it is
// null or "". Read as JSON text as far as it goes, so a cut or broken answer is redacted too;
// everything else is kept byte for byte.
std::string redactSecretMembers(std::string_view text);

}  // namespace kovra
