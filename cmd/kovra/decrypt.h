// SPDX-License-Identifier: MIT
#pragma once
// Decryption of an item's record under the keys of its vault.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/records.h"
#include "cmd/kovra/result.h"
#include "cmd/kovra/vaultkeys.h"

namespace kovra {

// Which items a decryptor reads: those of the vault, or those in its trash (a "deletedDate"),
// which fail with "deleted" otherwise.
enum class Shelf { Vault, Trash };

// Decrypts the items of one vault under the keys that protect them, each set up once for all
// of them rather than once per string. `DecryptCipher` is this for a single personal item.
class Decryptor {
 public:
  // Personal items only: an organization's item does not decrypt.
  explicit Decryptor(ByteView userKey);
  // Items under `keys`, which must outlive the decryptor, on `shelf` only: the others fail.
  explicit Decryptor(VaultKeys& keys, Shelf shelf = Shelf::Vault);
  Decryptor(Decryptor&&) noexcept;
  ~Decryptor();

  // What an item decrypts to, with the same outcome as DecryptCipher.
  enum class Part {
    Full,
    Head,  // only what decides whether the item decrypts: ID, Type, Name and Notes are filled
  };
  Result<PlainCipher> decrypt(JsonSpan raw, Part part = Part::Full);
  // Whether the item decrypts, as decrypt says, with only its name decrypted, into `name`
  // (whose storage is reused): the notes are checked but not kept. From its head as read once
  // (ItemHead), or from the record.
  Status decryptName(const ItemHead& head, std::string& name);
  Status decryptName(JsonSpan raw, std::string& name);
  // As decrypt, but gives up, with an error, as soon as the name is known to differ.
  // With `exceptOwner` ("" for the personal vault, else an organization's id), an item of that
  // owner is given up at once, before any key is asked for: a search that knows the first item
  // of a name looks only for other owners' items of it.
  Result<PlainCipher> decryptNamed(const ItemHead& head, std::string_view name,
                                   std::optional<std::string_view> exceptOwner = std::nullopt);
  Result<PlainCipher> decryptNamed(JsonSpan raw, std::string_view name,
                                   std::optional<std::string_view> exceptOwner = std::nullopt);

 private:
  struct Impl;
  std::unique_ptr<Impl> state_;
};

// The one choice of key for every item read: its strings are under its own key when it has
// one, else under the key that protects it, its organization's or the user key; its own key is
// under that key too. Items on the other side of the trash than `shelf` asks for are not read
// any further, and an organization's item whose key does not open does not decrypt.
// Its own key is set up in `own`.
Result<KeySlot*> itemKey(VaultKeys& keys, const CipherView& c, std::optional<KeySlot>& own,
                         Shelf shelf = Shelf::Vault);

// Checks a downloaded attachment file against the size the server lists, then verifies and
// decrypts it in place (SymmetricKey::decryptFileInPlace); the plaintext is the returned view
// into `file`. A file of another size fails with "file is %d bytes, the server lists %d".
Result<ByteView> openAttachmentFile(const PlainAttachment& a, Bytes& file);

}  // namespace kovra
