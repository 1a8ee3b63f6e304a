// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/kovra/api.h"
#include "cmd/kovra/http.h"
#include "cmd/kovra/result.h"

namespace kovra {

// How a command uses the vault: one property of its row in the command table. A read may take
// the vault from the sync cache; a write always syncs and leaves the cache as it is (stale
// once the write is done: the next read finds another revision date and syncs).
enum class VaultUse { None, Read, Write };

// What this run may do with the sync cache, set by the entry point before the command runs.
struct CacheChoice {
  VaultUse use = VaultUse::None;
  bool offline = false;  // --offline or VLT_OFFLINE=1: a read takes the cache and sends nothing
  // VLT_CACHE: unset leaves the choice to the session (login --cache), "1" keeps the cache for
  // this run whatever the session says, any other value none.
  int wanted = -1;                  // -1 unset, 0 no, 1 yes
  std::ostream* notices = nullptr;  // where the cache's notices go; nowhere when null
};
void setCacheChoice(const CacheChoice& choice);
const CacheChoice& cacheChoice();

// Hands the body of the vault's sync answer to a reader, piece by piece.
using VaultFeed = std::function<Status(BodyReader&)>;
// A read of the whole vault: makes a fresh reader, and fresh consumers of what it reads, gives
// it to the feed, then gives the verdict of the reader (finish()). Nothing may be printed or
// sent before it returns.
using VaultRead = std::function<Status(const VaultFeed&)>;

// Reads the vault once through `read`, from the server or the sync cache:
// - a write, or a run without the cache: one sync, as without a cache;
// - offline: the cache alone, no request; no cache, or one that is refused or discarded, is
//   an error;
// - a read with the cache: GET /api/accounts/revision-date first (its failure is the
//   command's), then the cache when it was stored for that revision, of this account and
//   server, at least 2 seconds of the server's clock after the revision; otherwise one sync,
//   whose answer becomes the new cache (written beside, then renamed over the old one).
// A cache whose file is unsafe (a link, not a regular file, another user's, open to others, in
// a state directory that fails its checks) is an error, never read. One that is damaged, cut
// short, of another account or server, larger than the answer limit or whose tag does not
// verify (found only once it is all read: before `read` gives its verdict) is removed with a
// notice, and the vault is synced through a second `read`, whose fresh consumers leave
// behind what the first one's were handed.
// With `names`, the read needs only the items of those names (every item of each, whoever
// holds it) and the profile: from a cache with an index, the answer it is handed holds just
// those (its "profile", then its "ciphers" in server order), each checked before any is handed
// on, so that a read of one item costs little more than the revision-date request whatever the
// size of the vault. Without a cache, or from one without an index, it is the whole answer.
Status readVault(Client& client, const VaultRead& read, const std::vector<std::string>* names = nullptr);

}  // namespace kovra
