// SPDX-License-Identifier: MIT
#include "cmd/kovra/cacheindex.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/unit/testkeys.h"

namespace kovra {
namespace {

// Builds an index over a sync answer whose item names are encrypted, then finds items by plain
// name and reads them back from the answer by offset. The index holds keyed tags and spans, so a
// search needs a tagger made from the key the index was built with. Decoding also takes the length
// of the answer, as the spans point into it. The helpers put small answers together by hand, with
// ids of one letter so that a span can be traced to its item.
const std::string kUserKey = seqKey(1);

// The id has to stay the first member, with no blanks before it, because idsOf finds it by its
// distance from the opening brace.
std::string item(std::string_view id, std::string_view encryptedName) {
  return R"({"id":")" + std::string(id) + R"(","type":2,"name":")" + std::string(encryptedName) + R"("})";
}

// A sync answer of `items`, the profile after them.
std::string answerOf(const std::vector<std::string>& items) {
  std::string a = R"({"ciphers":[)";
  for (std::size_t i = 0; i < items.size(); ++i) a += (i ? "," : "") + items[i];
  return a + R"(],"profile":{"organizations":[]}})";
}

// The returned reader refers to the answer and does not copy it, so the string must outlive the
// reader.
AnswerBytes bytesOf(const std::string& answer) {
  return [&answer](std::uint64_t offset, std::size_t size, std::string& out) -> Status {
    // A read that would pass the end is an error, not a shorter result.
    if (offset + size > answer.size()) return Error("past the end");
    out.assign(answer, offset, size);
    return {};
  };
}

std::vector<std::string> idsOf(const std::string& answer, const std::vector<AnswerSpan>& spans) {
  std::vector<std::string> ids;
  ids.reserve(spans.size());
  // The text {"id":" is seven characters long, so the id begins at offset + 7. Taking one
  // character works only for ids of one letter.
  for (const AnswerSpan& s : spans) ids.push_back(answer.substr(s.offset + 7, 1));
  return ids;
}

TEST(CacheIndex, FindsEveryItemOfANameInServerOrderAndTellsNothingOfNames) {
  // Item d has a name that is not an encrypted text and item e one under another key. Both are
  // left out without failing the build, and f after them is still found.
  const std::string answer = answerOf({item("a", enc(kUserKey, "db")), item("b", enc(kUserKey, "web")),
                                       item("c", enc(kUserKey, "db")), item("d", "2.not|an|encrypted name"),
                                       item("e", enc(seqKey(9), "db")), item("f", enc(kUserKey, "db"))});
  Result<std::string> built = buildCacheIndex(bytesOf(answer), answer.size(), kUserKey);
  ASSERT_TRUE(built.ok()) << built.error().message();
  Result<CacheIndex> index = CacheIndex::decode(*built, answer.size());
  ASSERT_TRUE(index.ok()) << index.error().message();
  Result<NameTagger> tagger = NameTagger::make(kUserKey);
  ASSERT_TRUE(tagger.ok());

  const auto named = [&](const std::vector<std::string>& names) {
    Result<std::vector<AnswerSpan>> spans = index->itemsNamed(*tagger, names);
    EXPECT_TRUE(spans.ok());
    return spans.ok() ? idsOf(answer, *spans) : std::vector<std::string>{};
  };
  EXPECT_EQ(named({"db"}), (std::vector<std::string>{"a", "c", "f"}));
  // The order and repetition of the names asked for do not matter: each item comes once, in the
  // order of the answer.
  EXPECT_EQ(named({"web", "db", "web"}), (std::vector<std::string>{"a", "b", "c", "f"}));
  EXPECT_EQ(named({"nothing"}), std::vector<std::string>{});
  ASSERT_TRUE(index->profile());
  EXPECT_EQ(answer.substr(index->profile()->offset, index->profile()->size), R"({"organizations":[]})");

  // Four items decrypt: four tags, all different although three share a name.
  const std::size_t entries = (built->size() - 48) / 56;
  // The sizes above are a head of 48 bytes and 56 bytes per entry, so four entries make 48 + 4 *
  // 56 = 272 bytes.
  EXPECT_EQ(entries, 4u);
  std::set<std::string> tags;
  // The first 16 bytes of an entry are its tag. The set drops equal ones, so its size matches the
  // entries only if all tags differ.
  for (std::size_t i = 0; i < entries; ++i) tags.insert(built->substr(48 + i * 56, 16));
  EXPECT_EQ(tags.size(), entries);

  // Another key's tags find nothing.
  Result<NameTagger> other = NameTagger::make(seqKey(9));
  ASSERT_TRUE(other.ok());
  Result<std::vector<AnswerSpan>> none = index->itemsNamed(*other, {"db"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(CacheIndex, DecodeRefusesWhatNoBuildWrites) {
  const std::string answer = answerOf({item("a", enc(kUserKey, "db")), item("b", enc(kUserKey, "web"))});
  Result<std::string> built = buildCacheIndex(bytesOf(answer), answer.size(), kUserKey);
  ASSERT_TRUE(built.ok());
  ASSERT_TRUE(CacheIndex::decode(*built, answer.size()).ok());
  // The length must fit the counted entries exactly. Adding a copy of the first entry keeps whole
  // entries of 56 bytes, yet is refused because the count in the head no longer agrees.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"cut short", built->substr(0, built->size() - 1)},
      {"a byte more", *built + "x"},
      {"more entries than counted", *built + built->substr(48, 56)},
      {"a profile flag that is no flag", std::string("\x02", 1) + built->substr(1)},
  };
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(CacheIndex::decode(bytes, answer.size()).ok()) << what;
  // One brace follows the profile, so the profile ends at size - 1. A length of size - 2 cuts off
  // its last byte.
  EXPECT_FALSE(CacheIndex::decode(*built, answer.size() - 2).ok());  // the profile ends past it

  // The profile first: an answer cut before the items still has it, and a search that meets
  // an item past the end fails.
  const std::string profileFirst = R"({"profile":{},"ciphers":[)" + item("a", enc(kUserKey, "db")) + "]}";
  built = buildCacheIndex(bytesOf(profileFirst), profileFirst.size(), kUserKey);
  ASSERT_TRUE(built.ok());
  // The text [{ first occurs where the item list opens, so this length takes in the whole profile
  // but none of the item.
  Result<CacheIndex> cut = CacheIndex::decode(*built, profileFirst.find("[{"));
  ASSERT_TRUE(cut.ok());
  Result<NameTagger> tagger = NameTagger::make(kUserKey);
  ASSERT_TRUE(tagger.ok());
  EXPECT_FALSE(cut->itemsNamed(*tagger, {"db"}).ok());
  // The span is checked when a name matches: db leads to the item past the end and fails, while
  // web matches nothing and gives an empty result.
  EXPECT_TRUE(cut->itemsNamed(*tagger, {"web"}).ok());
}

}  // namespace
}  // namespace kovra
