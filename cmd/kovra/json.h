// SPDX-License-Identifier: MIT
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/kovra/result.h"

namespace kovra {

namespace json = boost::json;

// The writer. Objects are written in the order their members are stored: callers build a
// record in declared order and a map in sorted order. Strings escape '"', '\\', control
// characters (\n, \r, \t, others as \u00xx), '<', '>', '&' as \u003c, \u003e, \u0026 and
// U+2028, U+2029 as \u2028, \u2029; each byte that is not valid UTF-8 is written as \ufffd.
enum class JsonStyle { Compact, Indented, AsRead };
// Indented output puts every member and element on its own line, two blanks per level, with
// ": " after a name; empty arrays and objects stay "[]" and "{}". Numbers are written in plain
// decimal, doubles in their shortest round-trip form.
// AsRead is compact text that the text reader (checkJson) reads as the tree's own readers read
// the tree, for handing a tree to a reader of text: strings keep their bytes, those that are
// not UTF-8 too, and a number the tree holds as a double stays one that is not an integer
// ("630.0" for what "63e1" gave, "1e999" for an infinite one).
std::string writeJson(const json::value& v, JsonStyle style = JsonStyle::Compact);
void appendJsonString(std::string& out, std::string_view s);

// Parses a whole JSON text into a tree. It accepts exactly what checkJson accepts (it checks
// the text that way first), so a document reads the same whichever reader a command uses;
// the error is the checker's ("json: syntax error at offset 17"). Bytes that are not UTF-8
// are accepted inside strings. The text is read where it lies (the checker needs the NUL
// a std::string keeps after it), never copied first.
Result<json::value> parseJson(const std::string& text);
// The same with the tree, and the parser's buffers on the way, in `storage`.
Result<json::value> parseJson(const std::string& text, const json::storage_ptr& storage);
// Memory for a tree that holds secrets (the state file's): each block comes from
// allocateSecret and is wiped when the tree gives it back, as a key's buffer is.
json::storage_ptr secretStorage();
// Whether the number text `number` (one JSON number token) comes back from writeJson exactly
// as it is once parseJson has read it. The tree keeps a number as a 64-bit integer or a
// double, not as its text: "-0", "1.0", "1e5", "1e400" (infinite, written as null) and
// integers beyond 64 bits (rounded) would be sent back changed.
bool numberWrittenAsRead(std::string_view number);
// The options of the tree parser above, for tests that compare it with the checker.
json::parse_options jsonParseOptions();

// Record reading. `member` finds the JSON member of exactly `name` or, failing that, the
// first one whose name matches without regard to letter case. Absent and null read as
// empty; a value of the wrong kind or out of range is an error naming the member.
const json::value* member(const json::object& o, std::string_view name);
Result<std::string> readString(const json::object& o, std::string_view name);
// readString without the copy: the text as the tree holds it, for a secret that goes
// straight into a buffer of its own.
Result<std::string_view> readStringView(const json::object& o, std::string_view name);
Result<std::optional<std::string>> readOptString(const json::object& o, std::string_view name);
Result<std::int64_t> readInt64(const json::object& o, std::string_view name);
Result<std::uint32_t> readUint32(const json::object& o, std::string_view name);
Result<bool> readBool(const json::object& o, std::string_view name);
// An object member: absent or null gives nullptr; another kind is an error.
Result<const json::object*> readObject(const json::object& o, std::string_view name);
// An array member: absent or null gives nullptr; another kind is an error.
Result<const json::array*> readArray(const json::object& o, std::string_view name);
// The whole value as an object; null reads as an empty object, another kind is an error.
Result<const json::object*> asObject(const json::value& v);

}  // namespace kovra
