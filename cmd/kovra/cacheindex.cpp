// SPDX-License-Identifier: MIT
#include "cmd/kovra/cacheindex.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "cmd/kovra/decrypt.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/mac.h"
#include "cmd/kovra/sha256.h"
#include "cmd/kovra/vaultkeys.h"

namespace kovra {
namespace {

// Builds and searches a binary index over a stored sync answer, so that a few values can be
// fetched by offset. Building takes two passes: layoutOf streams the answer to find where the
// values stand, then buildCacheIndex rereads each item to digest it, decrypt its name and tag it.
// decode checks the frame and keeps a view of the encoded entries, which itemsNamed searches by
// computing the tags again. Both sides must therefore derive tags through NameTagger from the same
// user key, with ordinals counted from 0.
constexpr std::string_view kNameLabel = "kovra sync cache names";
constexpr std::size_t kPiece = std::size_t{512} << 10;
// An encoded span: offset, size, digest.
constexpr std::size_t kSpanSize = 4 + 4 + 32;
constexpr std::size_t kEntrySize = 16 + kSpanSize;

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Inverse of putU32, lowest byte first: 04 03 02 01 reads as 0x01020304. The cast to unsigned char
// keeps a byte such as 0x80 from sign-extending over the higher bits. Nothing is bounds-checked
// here, so callers must have checked the length.
std::uint32_t getU32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  return v;
}

void putSpan(std::string& out, const AnswerSpan& s) {
  putU32(out, s.offset);
  putU32(out, s.size);
  out.append(reinterpret_cast<const char*>(s.digest.data()), s.digest.size());
}

AnswerSpan getSpan(std::string_view in, std::size_t at) {
  AnswerSpan s;
  s.offset = getU32(in, at);
  s.size = getU32(in, at + 4);
  std::memcpy(s.digest.data(), in.data() + at + 8, s.digest.size());
  return s;
}

// The value at `span`, read and digested.
Status digestSpan(const AnswerBytes& read, AnswerSpan& span, std::string& bytes) {
  KOVRA_TRY(read(span.offset, span.size, bytes));
  KOVRA_TRY_ASSIGN(const Bytes digest, sha256Sum(bytes));
  if (digest.size() != span.digest.size()) return Error("sha-256 failed");
  std::copy(digest.begin(), digest.end(), span.digest.begin());
  return {};
}

// Where the answer's items and profile stand: the first pass over it.
struct AnswerLayout {
  // The digests stay zero after the first pass; buildCacheIndex fills them in.
  std::vector<AnswerSpan> items;
  std::optional<AnswerSpan> profile;
  // Kept from the first pass because the profile's keys are needed before item names are
  // decrypted, wherever the profile stands in the answer.
  std::optional<JsonCopy> profileValue;
};

Result<AnswerLayout> layoutOf(const AnswerBytes& read, std::uint64_t size) {
  AnswerLayout layout;
  JsonItemStream stream("ciphers", "profile");
  std::string piece;
  std::uint64_t at = 0;
  bool ended = false;
  const auto more = [&]() -> Status {
    // The first call at the end tells the stream that its input is over. A second one means it
    // still wants more, and failing there keeps the loop below from spinning forever.
    if (at == size) {
      if (ended) return Error("sync cache index: the answer does not end");
      stream.end();
      ended = true;
      return {};
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
    KOVRA_TRY(read(at, n, piece));
    stream.append(piece);
    at += n;
    return {};
  };
  KOVRA_TRY(more());
  for (;;) {
    KOVRA_TRY_ASSIGN(const JsonItemStream::Event event, stream.next());
    if (event == JsonItemStream::Event::End) return layout;
    if (event == JsonItemStream::Event::More) {
      KOVRA_TRY(more());
      continue;
    }
    const JsonSpan value = stream.item();
    AnswerSpan span;
    // Narrowing loses nothing: buildCacheIndex has refused answers whose size does not fit 32
    // bits.
    span.offset = static_cast<std::uint32_t>(stream.offset());
    span.size = static_cast<std::uint32_t>(value.text().size());
    if (event == JsonItemStream::Event::Item) {
      layout.items.push_back(span);
    } else {
      layout.profile = span;
      layout.profileValue.emplace(value);
    }
  }
}

}  // namespace

Result<NameTagger> NameTagger::make(ByteView userKey) {
  KOVRA_TRY_ASSIGN(SecretBytes key, labelledKey(userKey, kNameLabel));
  return NameTagger(std::move(key));
}

Result<std::array<unsigned char, 16>> NameTagger::tag(std::string_view name, std::uint32_t ordinal) const {
  // The ordinal has a fixed width of four bytes and comes first, so the boundary between it and
  // the name is never ambiguous.
  std::string number;
  putU32(number, ordinal);
  KOVRA_TRY_ASSIGN(const Bytes mac, hmacSha256(view(key_), {number, name}));
  std::array<unsigned char, 16> out{};
  std::memcpy(out.data(), mac.data(), out.size());
  return out;
}

Result<std::string> buildCacheIndex(const AnswerBytes& read, std::uint64_t size, ByteView userKey) {
  if (size > std::numeric_limits<std::uint32_t>::max())
    return Error("sync cache index: the answer is too large");
  KOVRA_TRY_ASSIGN(AnswerLayout layout, layoutOf(read, size));

  // The second pass: each item's digest and, when its name decrypts, its tag.
  VaultKeys keys(userKey);
  if (layout.profileValue) keys.readProfile(layout.profileValue->root());
  Decryptor decryptor(keys);
  KOVRA_TRY_ASSIGN(const NameTagger tagger, NameTagger::make(userKey));
  std::map<std::array<unsigned char, 16>, std::uint32_t> named;  // the first tag of a name: items of it
  std::vector<std::pair<std::array<unsigned char, 16>, AnswerSpan>> entries;
  std::string bytes;
  std::string name;
  for (AnswerSpan& item : layout.items) {
    KOVRA_TRY(digestSpan(read, item, bytes));
    Result<JsonDoc> doc = checkJson(JsonText(bytes));
    // An item skipped here does not advance an ordinal, so the ordinals of a name have no gaps.
    // itemsNamed relies on this when it stops at the first missing one.
    if (!doc.ok() || !decryptor.decryptName(doc->root(), name).ok()) continue;
    KOVRA_TRY_ASSIGN(const auto first, tagger.tag(name, 0));
    // A new key starts at 0, so three items of one name get the ordinals 0, 1 and 2. Keying by the
    // first tag keeps plaintext names out of the map.
    const std::uint32_t ordinal = named[first]++;
    if (ordinal == 0) {
      entries.emplace_back(first, item);
    } else {
      KOVRA_TRY_ASSIGN(const auto tag, tagger.tag(name, ordinal));
      entries.emplace_back(tag, item);
    }
  }
  wipeText(name);
  // Sorted as bytes, as a search compares them.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out;
  out.reserve(8 + kSpanSize + entries.size() * kEntrySize);
  putU32(out, layout.profile ? 1 : 0);
  AnswerSpan profile;
  if (layout.profile) {
    profile = *layout.profile;
    KOVRA_TRY(digestSpan(read, profile, bytes));
  }
  // Written even without a profile, as zeros, so that the count is always at byte 44 and the
  // entries start at byte 48.
  putSpan(out, profile);
  putU32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& [tag, span] : entries) {
    out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
    putSpan(out, span);
  }
  return out;
}

Result<CacheIndex> CacheIndex::decode(std::string_view bytes, std::uint64_t answerSize) {
  const Error bad("sync cache index: damaged");
  if (bytes.size() < 8 + kSpanSize) return bad;
  const std::uint32_t hasProfile = getU32(bytes, 0);
  const std::uint32_t count = getU32(bytes, 4 + kSpanSize);
  const std::size_t entries = bytes.size() - 8 - kSpanSize;
  // Dividing the length avoids a product of the untrusted count that could overflow. With 160
  // bytes, 112 are left for entries, which is two of 56, so the count must be 2.
  if (hasProfile > 1 || entries % kEntrySize != 0 || entries / kEntrySize != count) return bad;
  CacheIndex index;
  index.answerSize_ = answerSize;
  if (hasProfile == 1) {
    index.profile_ = getSpan(bytes, 4);
    // Widened to 64 bits so that the sum cannot wrap around and pass the check.
    if (std::uint64_t{index.profile_->offset} + index.profile_->size > answerSize) return bad;
  }
  index.entries_ = bytes.substr(8 + kSpanSize);
  index.count_ = count;
  return index;
}

Result<std::vector<AnswerSpan>> CacheIndex::itemsNamed(const NameTagger& tagger,
                                                       const std::vector<std::string>& names) const {
  const auto tagAt = [&](std::size_t i) { return entries_.substr(i * kEntrySize, 16); };
  std::vector<AnswerSpan> found;
  for (const std::string& name : names) {
    // Asks for ordinals 0, 1, 2 and so on until a tag is missing; the bound by count_ ends the
    // loop in any case.
    for (std::uint32_t ordinal = 0; ordinal < count_; ++ordinal) {
      KOVRA_TRY_ASSIGN(const auto tag, tagger.tag(name, ordinal));
      const std::string_view wanted(reinterpret_cast<const char*>(tag.data()), tag.size());
      std::size_t lo = 0;
      std::size_t hi = count_;
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        // string_view compares chars as unsigned bytes, which matches the order the builder sorted
        // the tag arrays in.
        if (tagAt(mid) < wanted) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      // The search ends at the first tag not below the wanted one, which may be past the last
      // entry, so that is tested before the tag is read.
      if (lo == count_ || tagAt(lo) != wanted) break;
      const AnswerSpan span = getSpan(entries_, lo * kEntrySize + 16);
      if (std::uint64_t{span.offset} + span.size > answerSize_) return Error("sync cache index: damaged");
      found.push_back(span);
    }
  }
  std::sort(found.begin(), found.end(),
            [](const AnswerSpan& a, const AnswerSpan& b) { return a.offset < b.offset; });
  // A name given twice finds its items twice. The sort by offset has made such duplicates
  // adjacent, as std::unique needs.
  found.erase(std::unique(found.begin(), found.end(),
                          [](const AnswerSpan& a, const AnswerSpan& b) { return a.offset == b.offset; }),
              found.end());
  return found;
}

}  // namespace kovra
