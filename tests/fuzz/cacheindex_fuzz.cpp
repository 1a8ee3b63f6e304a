// SPDX-License-Identifier: MIT
// The sync cache's index. The input is read as a sync answer: when it reads as one, its index
// is built under the fixed key, decodes, and every item a search by name finds is one of the
// answer's items whose name decrypts to that name. The input is also decoded as an index of
// an answer of its own size: whatever it holds, a search either fails or finds spans inside
// that answer.
#include <string>
#include <vector>

#include "cmd/kovra/cacheindex.h"
#include "cmd/kovra/decrypt.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/vaultkeys.h"
#include "tests/fuzz/fuzz.h"

using namespace kovra;

namespace {

// The names of the seed items, and two no seed has.
const std::vector<std::string> kNames = {"github-token", "deploy", "", "db"};

void searchArbitraryIndex(const std::string& input, const NameTagger& tagger) {
  Result<CacheIndex> index = CacheIndex::decode(input, input.size());
  if (!index.ok()) return;
  if (index->profile())
    fuzz::require(std::uint64_t{index->profile()->offset} + index->profile()->size <= input.size(),
                  "a profile past the end of the answer");
  Result<std::vector<AnswerSpan>> found = index->itemsNamed(tagger, kNames);
  if (!found.ok()) return;
  for (const AnswerSpan& s : *found)
    fuzz::require(std::uint64_t{s.offset} + s.size <= input.size(), "a span past the end of the answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = fuzz::text(data, size);
  const std::string key = fuzz::fixedKey();
  Result<NameTagger> tagger = NameTagger::make(key);
  fuzz::require(tagger.ok(), "no tagger");
  searchArbitraryIndex(input, *tagger);

  const AnswerBytes read = [&](std::uint64_t offset, std::size_t n, std::string& out) -> Status {
    if (offset > input.size() || n > input.size() - offset) return Error("past the end");
    out.assign(input, offset, n);
    return {};
  };
  Result<std::string> built = buildCacheIndex(read, input.size(), key);
  if (!built.ok()) return 0;
  Result<CacheIndex> index = CacheIndex::decode(*built, input.size());
  fuzz::require(index.ok(), "a built index does not decode");
  for (const std::string& name : kNames) {
    Result<std::vector<AnswerSpan>> found = index->itemsNamed(*tagger, {name});
    fuzz::require(found.ok(), "a search of a built index fails");
    for (const AnswerSpan& s : *found) {
      std::string bytes = input.substr(s.offset, s.size);
      Result<JsonDoc> doc = checkJson(JsonText(bytes));
      fuzz::require(doc.ok(), "a span that is no value");
      VaultKeys keys(key);
      Decryptor decryptor(keys);
      std::string plain;
      fuzz::require(decryptor.decryptName(doc->root(), plain).ok() && plain == name,
                    "an item found under a name it does not have");
    }
  }
  return 0;
}
