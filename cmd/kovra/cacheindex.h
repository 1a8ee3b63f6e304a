// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/result.h"

namespace kovra {

// The index of a stored sync answer, which lets a read of a few items by name take just those
// items and the profile from the cache, not the whole answer. For the profile and for each
// item it holds where its value stands in the answer and the SHA-256 digest of its bytes; for
// each item whose name decrypts, a 16-byte tag of the name: HMAC-SHA-256 under a key derived
// from the user key for this alone, over the item's ordinal among the items of that name and
// the name. The ordinal makes every tag distinct, so that without the user key the index
// tells nothing of the names, not even which items share one. An item whose name does not
// decrypt has no tag: no search by name could find it either.
//
// The index itself is not authenticated here: the cache file's tag covers it, and a read
// trusts a value's bytes only once they match its digest.

// Where one value stands in the answer, and the digest of its bytes.
struct AnswerSpan {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::array<unsigned char, 32> digest{};
};

// Reads `size` bytes of the stored answer from `offset` into `out`; fails when it cannot.
using AnswerBytes = std::function<Status(std::uint64_t offset, std::size_t size, std::string& out)>;

// Makes the name tags of one user key.
class NameTagger {
 public:
  static Result<NameTagger> make(ByteView userKey);
  // The tag of the item numbered `ordinal` (from 0, in server order) among those named `name`.
  Result<std::array<unsigned char, 16>> tag(std::string_view name, std::uint32_t ordinal) const;

 private:
  explicit NameTagger(SecretBytes key) : key_(std::move(key)) {}
  SecretBytes key_;
};

// Builds the encoded index of a stored answer of `size` bytes that read as a sync answer
// ("ciphers" and "profile"; a reader has just read it). Names decrypt under the user key and
// the organization keys of the answer's own profile.
Result<std::string> buildCacheIndex(const AnswerBytes& read, std::uint64_t size, ByteView userKey);

// An encoded index, decoded.
class CacheIndex {
 public:
  // Fails when the bytes are no index of an answer of `answerSize` bytes: its length, its
  // profile, or an entry met by a search (that one then fails). The bytes must outlive the
  // index.
  static Result<CacheIndex> decode(std::string_view bytes, std::uint64_t answerSize);

  const std::optional<AnswerSpan>& profile() const { return profile_; }
  // The items named any of `names`, in the order of the answer.
  Result<std::vector<AnswerSpan>> itemsNamed(const NameTagger& tagger,
                                             const std::vector<std::string>& names) const;

 private:
  std::optional<AnswerSpan> profile_;
  // The entries as encoded, sorted by tag: a search reads the few it needs in place.
  std::string_view entries_;
  std::size_t count_ = 0;
  std::uint64_t answerSize_ = 0;
};

}  // namespace kovra
