// SPDX-License-Identifier: MIT
#include "cmd/kovra/mask.h"

#include <algorithm>

namespace kovra {

// Replaces listed values in a stream with kConcealed. The constructor drops values that are too
// short, sorts the rest longest first and marks their first bytes in starts_; feed buffers text in
// pending_ and scan releases what is decided. finish must come last, or a held tail is never
// shown.
Concealer::Concealer(const std::vector<std::string_view>& values) {
  for (std::string_view v : values) {
    if (v.size() < kMinConcealed) continue;
    values_.emplace_back(v.data(), v.size());
    starts_[static_cast<unsigned char>(v.front())] = true;
  }
  std::stable_sort(values_.begin(), values_.end(),
                   [](const SecretBytes& a, const SecretBytes& b) { return a.size() > b.size(); });
}

void Concealer::feed(std::string_view piece, std::string& out) {
  if (values_.empty()) {
    out.append(piece);
    return;
  }
  pending_.append(piece.data(), piece.size());
  scan(out, false);
}

void Concealer::finish(std::string& out) {
  scan(out, true);
  secureWipe(pending_.data(), pending_.size());
  pending_.clear();
}

void Concealer::scan(std::string& out, bool atEnd) {
  const std::string_view text(pending_.data(), pending_.size());
  std::size_t shown = 0;  // bytes of `text` already decided
  std::size_t i = 0;
  while (i < text.size()) {
    if (!starts_[static_cast<unsigned char>(text[i])]) {
      ++i;
      continue;
    }
    const std::string_view rest = text.substr(i);
    const SecretBytes* match = nullptr;
    bool wait = false;
    // With values "abcdef" and "abcd" and pending "xabcd", the longer value is tried first and may
    // still match, so "x" goes out and "abcd" waits. A following "ef" completes "abcdef"; at the
    // end of the stream "abcd" matches instead.
    for (const SecretBytes& v : values_) {
      const std::string_view value(v.data(), v.size());
      if (rest.size() >= value.size()) {
        if (rest.starts_with(value)) {
          match = &v;
          break;
        }
      } else if (!atEnd && value.starts_with(rest)) {
        wait = true;  // a longer value may still match here
        break;
      }
    }
    if (wait) break;
    if (match == nullptr) {
      ++i;
      continue;
    }
    out.append(text.substr(shown, i - shown));
    out.append(kConcealed);
    i += match->size();
    shown = i;
  }
  out.append(text.substr(shown, i - shown));
  // Wiped before erase, which only moves the undecided tail to the front.
  secureWipe(pending_.data(), i);
  pending_.erase(0, i);
}

}  // namespace kovra
