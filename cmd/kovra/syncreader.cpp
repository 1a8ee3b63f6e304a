// SPDX-License-Identifier: MIT
//
// The sync reader: every item command downloads the whole vault with one sync and reads the
// answer as it arrives, holding one item at a time whatever the vault's size.
//
// The transport hands the body of a 2xx answer to a BodyReader piece by piece (a transport that
// does not stream hands it over whole), and SyncReader gives each piece to a JsonItemStream. The
// stream checks the text as checkJson would and hands out each element of "ciphers" as a
// JsonSpan as soon as it has read it, then drops what lies before; so each item is decrypted
// while its bytes are still in the cache. The stream also hands out the "profile" member whole,
// wherever it stands, and the reader gives it to the command's VaultKeys.
//
// Nothing is printed and nothing is sent before the answer has arrived whole and finish() has
// given its verdict. An answer that turns out not to be JSON is an error as a whole, and what
// the sink was handed is dropped. An answer with two members that could be "ciphers", or two
// that could be "profile", is refused, so nothing once handed out is ever taken back. The
// folders are read through the same base, StreamedRecord.
//
// Items that wait. Vaultwarden sorts the members, so "ciphers" comes before the profile, and
// an organization's item cannot be decrypted before the profile unless an earlier profile's key
// stands for it (the session's copy, the early keys). So the reader asks before it hands an
// item on: it reads the item's head once (ItemHead, which the decryptors go on from) and asks
// VaultKeys::opensNow for the key of its "organizationId". From the first item whose key is
// not to be had yet, every item waits, held as a JsonCopy, until the profile is read (or the
// answer ends without one), and is then handed on in its place. The sink sees exactly the
// server's order, which decides `list`'s output and the first match. For example, with no
// early keys and the answer
//
//   {"ciphers": [personal 1, team item 2, personal 3], "profile": {...}}
//
// personal 1 goes straight through; team item 2 and personal 3 wait and follow the profile.
//
// Early keys that do not hold. Once the profile is read, VaultKeys compares each early key used
// with the profile's (OrgKeyRing::sameKey). When one differs, or no profile came, what the sink
// was handed may be wrong: syncItems (session.cpp) then reads the vault again without early
// keys, into a new sink, which the command's SinkFactory makes for each reading. No sink ever
// has to undo what it was handed.
#include "cmd/kovra/syncreader.h"

#include <string>

#include "cmd/kovra/records.h"
#include "cmd/kovra/recordview.h"
#include "cmd/kovra/testing.h"

namespace kovra {

void StreamedRecord::append(std::string_view piece) {
  if (!status_.ok()) return;
  stream_.append(piece);
  status_ = readOn();
}

void StreamedRecord::appendOwned(std::string& buffer, std::size_t headroom) {
  if (!status_.ok()) return;
  stream_.adopt(buffer, headroom);
  status_ = readOn();
}

// Takes what the body so far holds.
Status StreamedRecord::readOn() {
  for (;;) {
    KOVRA_TRY_ASSIGN(const JsonItemStream::Event event, stream_.next());
    if (event == JsonItemStream::Event::More || event == JsonItemStream::Event::End) return {};
    take(event);
  }
}

Status StreamedRecord::finish() {
  if (status_.ok()) {
    stream_.end();
    status_ = readOn();
  }
  KOVRA_TRY(status_);
  const char root = stream_.rootKind();
  if (root != '{' && root != 'n')
    return Error(std::string("json: cannot read ") + jsonKindName(root) + " into a record");
  return finished();
}

void SyncReader::take(JsonItemStream::Event event) {
  if (event == JsonItemStream::Event::Whole) {
    keys_.readProfile(stream_.item());
    handOnWaiting();
    return;
  }
  if (!wanted_) return;
  const JsonSpan item = stream_.item();
  // Once an item waits, every later one does (until the profile), to keep the order.
  if (!waiting_.empty()) {
    waiting_.emplace_back(item);
    return;
  }
  // Its key is the profile's to give: it waits for it. A record that does not read as an
  // item's is handed on, to fail as the sink reads it.
  head_.read(item);
  if (!keys_.opensNow(head_.organizationID())) {
    waiting_.emplace_back(item);
    return;
  }
  wanted_ = sink_.item(head_);
}

void SyncReader::handOnWaiting() {
  for (std::size_t i = 0; i < waiting_.size() && wanted_; ++i) {
    head_.read(waiting_[i].root());
    wanted_ = sink_.item(head_);
  }
  waiting_.clear();
}

Status SyncReader::finished() {
  // An answer without a profile has none to wait for: its organizations have no keys.
  if (!keys_.profileRead()) keys_.readProfile(JsonSpan());
  handOnWaiting();
  const std::string& chosen = stream_.chosen();
  if (chosen.empty()) return {};
  KOVRA_TRY_ASSIGN(const JsonDoc doc, checkJson(chosen));
  const JsonSpan ciphers = doc.root();
  if (ciphers.isNull() || ciphers.isArray()) return {};
  return kindError(ciphers, "array", "ciphers");
}

Status readSyncItems(std::string_view body, VaultKeys& keys, ItemSink& sink) {
  SyncReader reader(keys, sink);
  reader.append(body);
  return reader.finish();
}

}  // namespace kovra
