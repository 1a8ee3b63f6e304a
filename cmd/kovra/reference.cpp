// SPDX-License-Identifier: MIT
#include "cmd/kovra/reference.h"

#include <optional>
#include <utility>

#include "cmd/kovra/commands.h"
#include "cmd/kovra/session.h"

namespace kovra {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One part of a reference, its percent escapes decoded. A raw "/", "}" or control character
// is refused, so a reference always ends where its text says it does.
Result<std::string> decodePart(std::string_view part, std::string_view what) {
  if (part.empty()) return Error("bad reference: no " + std::string(what));
  std::string out;
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '%') {
      const int hi = i + 2 < part.size() ? hexValue(part[i + 1]) : -1;
      const int lo = hi >= 0 ? hexValue(part[i + 2]) : -1;
      if (lo < 0) return Error("bad reference: \"%\" not followed by two hexadecimal digits");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '/' || c == '}' || u < 0x20 || u == 0x7F) {
      return Error("bad reference: the " + std::string(what) +
                   " holds a character that must be percent-encoded");
    } else {
      out += c;
    }
  }
  return out;
}

using WantedItems = std::map<std::string, std::optional<PlainCipher>, std::less<>>;

// The first live item of each wanted name, found in one pass over the sync answer.
class NamedItems final : public ItemSink {
 public:
  // `wanted` holds each name without an item.
  NamedItems(VaultKeys& keys, WantedItems wanted) : decryptor_(keys), wanted_(std::move(wanted)) {}

  bool item(const ItemHead& head) override {
    if (!decryptor_.decryptName(head, name_).ok()) return true;
    const auto it = wanted_.find(name_);
    if (it == wanted_.end()) return true;
    Result<PlainCipher> plain = decryptor_.decrypt(head.raw());
    if (!plain.ok()) return true;
    // Every live item of the name counts for its owners, so that a read can say which others
    // hold it; the first is the one used.
    holders_[name_].add(*plain);
    if (!it->second) it->second = std::move(*plain);
    return true;
  }

  WantedItems& found() { return wanted_; }
  const std::map<std::string, NameHolders, std::less<>>& holders() const { return holders_; }

 private:
  Decryptor decryptor_;
  WantedItems wanted_;
  std::map<std::string, NameHolders, std::less<>> holders_;
  std::string name_;  // of the item in hand
};

}  // namespace

Result<Reference> parseReference(std::string_view text) {
  if (!looksLikeReference(text)) return Error("bad reference: it does not begin with kovra://");
  const std::string_view rest = text.substr(kReferenceScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Error("bad reference: no field");
  Reference ref;
  KOVRA_TRY_ASSIGN(ref.item, decodePart(rest.substr(0, slash), "item"));
  KOVRA_TRY_ASSIGN(ref.field, decodePart(rest.substr(slash + 1), "field"));
  return ref;
}

const PlainCipher* FoundItems::get(std::string_view name) const {
  const auto it = items_.find(name);
  return it != items_.end() && it->second ? &*it->second : nullptr;
}

const std::vector<ItemOwner>& FoundItems::owners(std::string_view name) const {
  static const std::vector<ItemOwner> kNone;
  const auto it = owners_.find(name);
  return it != owners_.end() ? it->second : kNone;
}

Result<FoundItems> fetchItems(const std::vector<std::string>& names) {
  FoundItems found;
  for (const std::string& n : names) found.items_.emplace(n, std::nullopt);
  if (found.items_.empty()) return found;
  KOVRA_TRY_ASSIGN(Client c, openSession());
  VaultKeys keys(view(c.UserSymKey));
  std::optional<NamedItems> sink;
  KOVRA_TRY(syncItems(
      c, keys, [&](VaultKeys& k) -> ItemSink& { return sink.emplace(k, found.items_); }, &names));
  found.items_ = std::move(sink->found());
  for (const auto& [name, holders] : sink->holders()) found.owners_.emplace(name, holders.owners(keys));
  return found;
}

Result<std::string> resolveReference(const FoundItems& items, const Reference& ref) {
  const PlainCipher* item = items.get(ref.item);
  if (item == nullptr) return Error("item not found: " + ref.item);
  KOVRA_TRY_ASSIGN(FieldValue value, itemField(*item, ref.field));
  return std::move(value.text);
}

}  // namespace kovra
