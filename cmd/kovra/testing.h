// SPDX-License-Identifier: MIT
#pragma once
// Operations only the unit tests (and fuzz targets) call: the primitives below are known-answer
// tested on their own, while the program reaches them only through SymmetricKey, stretchKey and
// KeySlot; and the whole-text forms of the readers the program runs on the sync answer as it
// arrives. Keeping them out of the units' headers keeps the program from growing a second way
// to do each.
#include <cstddef>
#include <string>
#include <string_view>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/json.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/records.h"
#include "cmd/kovra/result.h"
#include "cmd/kovra/syncreader.h"
#include "cmd/kovra/vaultkeys.h"

namespace kovra {

// Encrypt-then-MAC with a 64-byte key made for the call (SymmetricKey::encrypt).
Result<std::string> symEncrypt(ByteView key64, ByteView plaintext);

// Plain AES-256-CBC with PKCS#7 padding, without a MAC.
Result<Bytes> aesCBCDecrypt(ByteView key, ByteView iv, ByteView ct);
Result<Bytes> aesCBCEncrypt(ByteView key, ByteView iv, ByteView pt);

// HKDF-Expand (RFC 5869) with HMAC-SHA-256 and `key` as the pseudorandom key. A length above
// 255 blocks of 32 bytes gives an empty result, as does a failure inside OpenSSL; the empty
// key then fails every later length check.
Bytes hkdfExpand(ByteView key, ByteView info, std::size_t length);

// One string encrypted under `key` as the payload builders encrypt it.
Result<std::string> encStr(ByteView key, std::string_view s);

// An item's record read into the wire record (records.h), from its checked text or a tree.
Result<cipherRaw> readCipherRaw(JsonSpan v);
Result<cipherRaw> readCipherRaw(const json::value& v);

// A single personal item under the user key, as Decryptor decrypts it. Fails with "deleted"
// for an item in the trash, and when the key, name or notes fail, or the block of a card,
// identity or SSH key is not an object or one of its members does not decrypt (a member that
// is neither a string nor null does not).
Result<PlainCipher> DecryptCipher(ByteView userKey, const json::value& raw);
Result<PlainCipher> DecryptCipher(ByteView userKey, std::string_view raw);

// A whole sync answer read as SyncReader reads one that arrives.
Status readSyncItems(std::string_view body, VaultKeys& keys, ItemSink& sink);

}  // namespace kovra
