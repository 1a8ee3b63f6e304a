// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/records.h"
#include "cmd/kovra/result.h"
#include "cmd/kovra/session.h"

namespace kovra {

// A reference to one value of the vault: "kovra://ITEM/FIELD", the item's exact name and a
// key that `get --field` takes, each percent-encoded where it holds "/", "%", "}" or a
// character that is not printable.
struct Reference {
  std::string item;
  std::string field;
};

inline constexpr std::string_view kReferenceScheme = "kovra://";

// Whether `text` begins as a reference does; parseReference says whether it is one.
inline bool looksLikeReference(std::string_view text) { return text.starts_with(kReferenceScheme); }

// The item and field of a reference, decoded; "bad reference: REASON" when the text is none.
Result<Reference> parseReference(std::string_view text);

// The first live item of each wanted name, from one sync, with the same rule as findCipher:
// exact names, items that do not decrypt skipped; and, as findCipher does for a read, the
// owners of every live item of each wanted name.
class FoundItems {
 public:
  // The item of a wanted name, or nullptr when none was found.
  const PlainCipher* get(std::string_view name) const;
  // The owners of the live items of a wanted name, the found item's first.
  const std::vector<ItemOwner>& owners(std::string_view name) const;

 private:
  friend Result<FoundItems> fetchItems(const std::vector<std::string>& names);
  std::map<std::string, std::optional<PlainCipher>, std::less<>> items_;
  std::map<std::string, std::vector<ItemOwner>, std::less<>> owners_;
};

// Opens the session and syncs once for every name in `names` (repeats allowed). The session
// and its keys live only during this call.
Result<FoundItems> fetchItems(const std::vector<std::string>& names);

// The value a reference names among `items`, as `get --field` finds it (without the line end
// get adds): "item not found: ITEM" or "field not found: FIELD" when there is none.
Result<std::string> resolveReference(const FoundItems& items, const Reference& ref);

}  // namespace kovra
