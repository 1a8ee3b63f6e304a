// SPDX-License-Identifier: MIT
#pragma once
// The sync reader: a sync answer read as it arrives, its items handed on in server order.
// How it works is told at the top of syncreader.cpp.

#include <string>
#include <string_view>
#include <vector>

#include "cmd/kovra/http.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/records.h"
#include "cmd/kovra/result.h"
#include "cmd/kovra/vaultkeys.h"

namespace kovra {

// What a command does with the items of a sync answer, which are handed to it one at a time
// as the answer is read. An item's span is valid during the call only. An answer read again
// goes to a new sink (SinkFactory in session.h).
class ItemSink {
 public:
  virtual ~ItemSink() = default;
  // Each item of the "ciphers" list, in server order, once its key can be had
  // (VaultKeys::opensNow), with its head read (ItemHead; the record is head.raw()). Returns
  // false when no later item is wanted; the rest of the answer is still read and checked.
  virtual bool item(const ItemHead& head) = 0;
};

// Reads an answer as it arrives through a JsonItemStream: each element of its `list` member,
// and its `whole` member, go to take() as the stream hands them out. finish() gives the
// verdict once the whole body has arrived: the stream's, then whether the answer is a record
// (an object, or null for one without members), then what the reader adds (finished()). Once
// the body is known to be bad, the rest of it is not looked at.
class StreamedRecord : public BodyReader {
 public:
  void append(std::string_view piece) final;
  void appendOwned(std::string& buffer, std::size_t headroom) final;
  Status finish();

 protected:
  StreamedRecord(std::string_view list, std::string_view whole) : stream_(list, whole) {}
  // An Item or a Whole: stream_.item() is its value.
  virtual void take(JsonItemStream::Event event) = 0;
  virtual Status finished() { return {}; }

  JsonItemStream stream_;

 private:
  Status readOn();
  Status status_;
};

// Reads a sync answer as it arrives and hands the items of its "ciphers" list to `sink`, in
// server order, in one pass that also checks the answer; its "profile" goes to `keys` when it
// is reached. An organization's item cannot be decrypted before the profile has been read
// unless `keys` has an early key for its organization, so the reader asks `keys` before it
// hands an item on (VaultKeys::opensNow, from the item's "organizationId"): one whose key is
// not to be had yet waits for the profile (as a copy), and so does every later item, to keep
// the order; the rest are handed on as they are read. Without a profile the waiting items are handed on at
// the end, and an organization's item then does not decrypt. A body that is not JSON, a "ciphers" that is not
// a list, or two members that could be "ciphers" or "profile" (letter case aside), is an
// error, given by finish() once the whole body has arrived (what the sink was handed must
// then be dropped); absent or null is an empty list.
class SyncReader final : public StreamedRecord {
 public:
  SyncReader(VaultKeys& keys, ItemSink& sink)
      : StreamedRecord("ciphers", "profile"), keys_(keys), sink_(sink) {}

 private:
  void take(JsonItemStream::Event event) override;
  Status finished() override;
  void handOnWaiting();

  VaultKeys& keys_;
  ItemSink& sink_;
  bool wanted_ = true;  // the sink wants more items
  // The items read before the profile from the first that needs it on, in server order.
  std::vector<JsonCopy> waiting_;
  ItemHead head_;  // of the item in hand
};

}  // namespace kovra
