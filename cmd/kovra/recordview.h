// SPDX-License-Identifier: MIT
#pragma once
// The in-place view of an item's record that decryption and the name thread read: its members
// found in one pass over the checked text, strings as views into it. Not for commands, which
// see the records of records.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/result.h"
#include "cmd/kovra/text.h"

namespace kovra {

using OptView = std::optional<std::string_view>;

// "json: cannot read string into int64 member "type"": the words of json.h's readers, so an
// item reads the same from text as from a tree. String values are never shown.
Error kindError(JsonSpan v, const char* type, std::string_view name);

// Whether the `n` bytes at `a` and at `b` are the same, for 0 < n <= 16: a load from each end
// of both, overlapping when n is short, where a call of memcmp would cost more than the
// comparison.
inline bool sameShortBytes(const char* a, const char* b, std::size_t n) {
  const auto same = [&](auto word) {
    using Word = decltype(word);
    Word a0 = 0, a1 = 0, b0 = 0, b1 = 0;
    std::memcpy(&a0, a, sizeof(Word));
    std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
    std::memcpy(&b0, b, sizeof(Word));
    std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  };
  if (n >= 8) return same(std::uint64_t{0});
  if (n >= 4) return same(std::uint32_t{0});
  return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

// The member names one record reads, each noted under its shape: its length and the low five
// bits of its first letter, which letter case does not change. No two names of a record share
// a shape (distinctShapes, checked where each set is defined), so the shape of a key names the
// one member it could be, exactly or without regard to letter case.
template <std::size_t N>
struct MemberNames {
  static constexpr std::size_t kLongest = 16;
  static constexpr unsigned char kNone = 0xff;
  std::array<std::string_view, N> names;
  std::array<std::array<unsigned char, 32>, kLongest + 1> byShape{};  // index into names, or kNone
  bool distinct = true;

  constexpr explicit MemberNames(std::array<std::string_view, N> n) : names(n) {
    static_assert(N < kNone);
    for (auto& row : byShape) row.fill(kNone);
    for (std::size_t i = 0; i < N; ++i) {
      unsigned char& slot = byShape.at(names[i].size()).at(shapeOf(names[i].front()));
      distinct = distinct && slot == kNone;
      slot = static_cast<unsigned char>(i);
    }
  }
  constexpr bool distinctShapes() const { return distinct; }

  static constexpr std::size_t shapeOf(char first) { return static_cast<unsigned char>(first) & 0x1fu; }
  // The index of the one name `key` could be, or kNone.
  unsigned char candidate(std::string_view key) const {
    if (key.empty() || key.size() > kLongest) return kNone;
    return byShape[key.size()][shapeOf(key.front())];
  }
};

// The members of one object that a record reads, found in a single pass: a member of exactly
// the name, else the first whose name matches without regard to letter case.
template <std::size_t N>
class Members {
 public:
  explicit Members(const MemberNames<N>& names) : names_(names) {}

  // An object fills the slots; null is an empty record; anything else is an error.
  Status read(JsonSpan record) {
    if (record.isNull()) return {};
    if (!record.isObject())
      return Error(std::string("json: cannot read ") + record.kindName() + " into a record");
    record.forEachMember([this](std::string_view key, JsonSpan v) {
      const unsigned char i = names_.candidate(key);
      if (i == MemberNames<N>::kNone) return true;
      const std::string_view name = names_.names[i];
      if (sameShortBytes(key.data(), name.data(), key.size())) {
        state_[i] = kExact;
      } else if (state_[i] == kAbsent && equalFoldAscii(key, name)) {
        state_[i] = kFolded;
      } else {
        return true;
      }
      values_[i] = v;
      return true;
    });
    return {};
  }

  // Absent or null: no value.
  const JsonSpan* get(std::size_t i) const {
    return state_[i] == kAbsent || values_[i].isNull() ? nullptr : &values_[i];
  }
  std::string_view name(std::size_t i) const { return names_.names[i]; }

 private:
  enum : unsigned char { kAbsent, kFolded, kExact };
  const MemberNames<N>& names_;
  std::array<JsonSpan, N> values_{};
  std::array<unsigned char, N> state_{};
};

// The readers of members below run for every member of every item, so each is inlined, fills
// `out` and returns a Status: a call, or a Result of the value, would cost more than the reading.

// Strings are views into the text; the few with escapes are unescaped into `owned`, whose
// elements never move.
struct Strings {
  std::forward_list<std::string> owned;

  // Always inline: a call per string costs more than reading it.
  template <std::size_t N>
  [[gnu::always_inline]] Status read(const Members<N>& m, std::size_t i, OptView& out) {
    const JsonSpan* v = m.get(i);
    out.reset();
    if (v == nullptr) return {};
    if (!v->isString()) return kindError(*v, "string", m.name(i));
    std::string scratch;
    out = v->str(scratch);
    if (out->data() == scratch.data()) out = owned.emplace_front(std::move(scratch));
    return {};
  }
};

// A member that must be a string when present, checked only: what a record read for its head
// alone does with the strings it does not keep.
template <std::size_t N>
[[gnu::always_inline]] inline Status checkString(const Members<N>& m, std::size_t i) {
  const JsonSpan* v = m.get(i);
  if (v == nullptr || v->isString()) return {};
  return kindError(*v, "string", m.name(i));
}

// Absent or null: 0.
template <std::size_t N>
[[gnu::always_inline]] inline Status readInt(const Members<N>& m, std::size_t i, std::int64_t& out) {
  const JsonSpan* v = m.get(i);
  out = 0;
  if (v == nullptr || v->int64(out)) return {};
  return kindError(*v, "int64", m.name(i));
}

// An array or object member: nullptr when absent or null.
template <std::size_t N>
[[gnu::always_inline]] inline Status readKind(const Members<N>& m, std::size_t i, bool array,
                                              const JsonSpan*& out) {
  out = m.get(i);
  if (out == nullptr || (array ? out->isArray() : out->isObject())) return {};
  return kindError(*out, array ? "array" : "object", m.name(i));
}

struct FieldView {
  std::int64_t Type = 0;
  OptView Name;
  OptView Value;
};

struct LoginView {
  OptView Username;
  OptView Password;
  std::optional<JsonSpan> URIs;  // absent or null: no value
  OptView Totp;
};

// One entry of an item's "attachments", as the server lists it: the name is encrypted under
// the item's key, and so is the file's own key when it has one.
struct AttachmentView {
  OptView ID;
  OptView FileName;
  OptView Key;
  OptView Size;  // decimal text: the size of the encrypted file
};

struct CipherView {
  Strings strings;
  std::string_view ID;
  OptView OrganizationID;
  std::int64_t Type = 0;
  std::string_view Name;
  OptView Notes;
  bool HasFields = false;
  std::vector<FieldView> Fields;
  OptView Key;
  std::optional<LoginView> Login;
  std::optional<JsonSpan> SecureNote;
  OptView DeletedDate;
  std::vector<AttachmentView> Attachments;
  std::string_view BlockName;  // of a card, identity or SSH key: its block's member name
  std::optional<JsonSpan> Block;
};

// Reads every member, in declared order, before anything is decrypted: a malformed item
// fails as a reading error even when it also carries a deletion date.
// With `keepFields` off the fields, the login and the attachments are checked but not kept,
// for callers that decrypt only the head of an item. `c` is filled in place, as the view is too
// big to return.
Status readCipherView(JsonSpan v, CipherView& c, bool keepFields = true);

}  // namespace kovra
