// SPDX-License-Identifier: MIT
#include "cmd/kovra/json.h"

#include <array>
#include <boost/json/parser.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>

#include "cmd/kovra/bytes.h"
#include "cmd/kovra/jsontext.h"
#include "cmd/kovra/text.h"

namespace kovra {

namespace {

// What a byte needs when it appears in a string: nothing (it continues the current run of
// plain bytes), a two-character escape, a \u00xx escape, or a look at the UTF-8 sequence it
// starts. The table keeps the inner loop of appendJsonString to one load and one compare.
enum ByteClass : unsigned char { kPlain, kShort, kUnicode, kMultiByte };

constexpr std::array<unsigned char, 256> makeByteClasses() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kUnicode;
  t['\n'] = t['\r'] = t['\t'] = t['"'] = t['\\'] = kShort;
  t['<'] = t['>'] = t['&'] = kUnicode;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
  return t;
}
constexpr std::array<unsigned char, 256> kByteClasses = makeByteClasses();

constexpr char kHexDigits[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence at the start of `s` (whose first byte is at
// least 0x80), or 0 when it is not one: overlong forms, surrogates and values above U+10FFFF
// are rejected, so that each byte of a broken sequence becomes one replacement character.
std::size_t utf8SequenceLength(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  const char e[6] = {'\\',
                     'u',
                     kHexDigits[(code >> 12) & 0xF],
                     kHexDigits[(code >> 8) & 0xF],
                     kHexDigits[(code >> 4) & 0xF],
                     kHexDigits[code & 0xF]};
  out.append(e, sizeof e);
}

template <typename Number>
void appendNumber(std::string& out, Number n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Shortest round-trip digits, in plain notation for magnitudes in [1e-6, 1e21) and in
// exponent notation ("1e+21", "1e-7", as JavaScript writes numbers) outside it. JSON has no form for
// infinities and NaN; they are written as null rather than as text no reader accepts.
void appendDouble(std::string& out, double d, JsonStyle style) {
  if (!std::isfinite(d)) {
    out += style != JsonStyle::AsRead ? "null" : d < 0 ? "-1e999" : "1e999";
    return;
  }
  const double a = std::fabs(d);
  const auto format =
      a != 0 && (a < 1e-6 || a >= 1e21) ? std::chars_format::scientific : std::chars_format::fixed;
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, format);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // A one-digit negative exponent loses its leading zero: "e-07" becomes "e-7".
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  if (style == JsonStyle::AsRead && std::string_view(buf, n).find_first_of(".e") == std::string_view::npos)
    out += ".0";
}

// appendJsonString, or with `keepBytes` each byte that is not UTF-8 kept as it is.
void appendString(std::string& out, std::string_view s, bool keepBytes);

void appendNewline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void appendValue(std::string& out, const json::value& v, JsonStyle style, int depth) {
  const bool indented = style == JsonStyle::Indented;
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
      appendNumber(out, v.get_int64());
      return;
    case json::kind::uint64:
      appendNumber(out, v.get_uint64());
      return;
    case json::kind::double_:
      appendDouble(out, v.get_double(), style);
      return;
    case json::kind::string:
      appendString(out, v.get_string(), style == JsonStyle::AsRead);
      return;
    case json::kind::array: {
      const json::array& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const json::value& e : a) {
        if (!first) out += ',';
        first = false;
        if (indented) appendNewline(out, depth + 1);
        appendValue(out, e, style, depth + 1);
      }
      if (indented) appendNewline(out, depth);
      out += ']';
      return;
    }
    case json::kind::object: {
      const json::object& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const json::key_value_pair& m : o) {
        if (!first) out += ',';
        first = false;
        if (indented) appendNewline(out, depth + 1);
        appendString(out, m.key(), style == JsonStyle::AsRead);
        out += indented ? ": " : ":";
        appendValue(out, m.value(), style, depth + 1);
      }
      if (indented) appendNewline(out, depth);
      out += '}';
      return;
    }
  }
}

const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// "json: cannot read number -1 into uint32 member "kdf_iter"". Numbers are shown because
// they help and are never secret here; strings are not, since they may be.
Error readError(const json::value& v, const char* type, std::string_view name) {
  std::string msg = "json: cannot read ";
  msg += kindName(v);
  if (v.is_number()) {
    msg += ' ';
    appendValue(msg, v, JsonStyle::Compact, 0);
  }
  msg += " into ";
  msg += type;
  msg += " member ";
  appendJsonString(msg, name);
  return Error(std::move(msg));
}

}  // namespace

Result<bool> readBool(const json::object& o, std::string_view name) {
  const json::value* v = member(o, name);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_bool()) return readError(*v, "bool", name);
  return v->as_bool();
}

namespace {

// Reads an integer member into [lo, hi]; a fraction or exponent form is not an integer.
Result<std::int64_t> readInteger(const json::object& o, std::string_view name, const char* type,
                                 std::int64_t lo, std::int64_t hi) {
  const json::value* v = member(o, name);
  if (v == nullptr || v->is_null()) return std::int64_t{0};
  if (v->is_int64()) {
    const std::int64_t n = v->get_int64();
    if (n >= lo && n <= hi) return n;
  } else if (v->is_uint64()) {
    const std::uint64_t n = v->get_uint64();
    if (n <= static_cast<std::uint64_t>(hi)) return static_cast<std::int64_t>(n);
  }
  return readError(*v, type, name);
}

const json::object kEmptyObject;

}  // namespace

namespace {

template <bool KeepBytes>
void appendStringAs(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const unsigned char cls = kByteClasses[c];
    if (cls == kPlain) {
      ++i;
      continue;
    }
    if (cls == kMultiByte) {
      const std::size_t n = utf8SequenceLength(s.substr(i));
      // U+2028 and U+2029 end lines in JavaScript, so they are escaped like control
      // characters; every other well-formed sequence stays in the run.
      const bool separator = n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                             (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
      if ((n != 0 || KeepBytes) && !separator) {
        i += n != 0 ? n : 1;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (separator) {
        appendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
        i += 3;
      } else {
        appendUnicodeEscape(out, 0xFFFD);
        i += 1;
      }
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (cls == kShort) {
      const char e[2] = {'\\', c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : static_cast<char>(c)};
      out.append(e, 2);
    } else {
      appendUnicodeEscape(out, c);
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void appendString(std::string& out, std::string_view s, bool keepBytes) {
  if (keepBytes) {
    appendStringAs<true>(out, s);
  } else {
    appendStringAs<false>(out, s);
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) { appendStringAs<false>(out, s); }

std::string writeJson(const json::value& v, JsonStyle style) {
  std::string out;
  appendValue(out, v, style, 0);
  return out;
}

json::parse_options jsonParseOptions() {
  json::parse_options options;
  // Deep enough for any real document; the bound keeps hostile input from exhausting the
  // stack when the value is later walked or destroyed.
  options.max_depth = 1000;
  // Bytes that are not UTF-8 are kept; the writer turns them into U+FFFD.
  options.allow_invalid_utf8 = true;
  return options;
}

Result<json::value> parseJson(const std::string& text) { return parseJson(text, json::storage_ptr()); }

Result<json::value> parseJson(const std::string& text, const json::storage_ptr& storage) {
  // The checker's grammar first: it refuses every number the tree parser refuses, and more
  // of them, by a rule that does not depend on where the number stands (the parser's own
  // rule does, and an item accepted within the sync answer must parse alone too).
  KOVRA_TRY(checkJson(text));
  json::parser parser(storage, jsonParseOptions());
  parser.reset(storage);
  boost::system::error_code ec;
  const std::size_t used = parser.write(text.data(), text.size(), ec);
  if (ec) return Error("json: " + ec.message() + " at offset " + std::to_string(used));
  return parser.release();
}

namespace {

class SecretResource final : public json::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    // Blocks from the heap are aligned for any type; page-sized ones to the page.
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) throw std::bad_alloc();
    return allocateSecret(bytes);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t /*alignment*/) override { freeSecret(p, bytes); }
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

json::storage_ptr secretStorage() {
  static SecretResource resource;
  return json::storage_ptr(&resource);
}

bool numberWrittenAsRead(std::string_view number) {
  // A plain integer within 64 bits, not "-0", is read and written exactly; the common case
  // needs no parse.
  const bool negative = number.starts_with('-');
  const std::string_view digits = number.substr(negative ? 1 : 0);
  if (!digits.empty() && digits.size() <= 18 &&
      digits.find_first_not_of("0123456789") == std::string_view::npos)
    return (digits[0] != '0' || digits.size() == 1) && number != "-0";
  json::parser parser(json::storage_ptr(), jsonParseOptions());
  boost::system::error_code ec;
  parser.write(number.data(), number.size(), ec);
  if (ec) return false;
  const json::value v = parser.release();
  if (!v.is_number()) return false;
  std::string written;
  appendValue(written, v, JsonStyle::Compact, 0);
  return written == number;
}

const json::value* member(const json::object& o, std::string_view name) {
  if (auto it = o.find(name); it != o.end()) return &it->value();
  for (const json::key_value_pair& m : o) {
    if (equalFoldAscii(m.key(), name)) return &m.value();
  }
  return nullptr;
}

Result<std::string> readString(const json::object& o, std::string_view name) {
  KOVRA_TRY_ASSIGN(const std::string_view s, readStringView(o, name));
  return std::string(s);
}

Result<std::string_view> readStringView(const json::object& o, std::string_view name) {
  const json::value* v = member(o, name);
  if (v == nullptr || v->is_null()) return std::string_view();
  if (const json::string* s = v->if_string()) return std::string_view(s->data(), s->size());
  return readError(*v, "string", name);
}

Result<std::optional<std::string>> readOptString(const json::object& o, std::string_view name) {
  const json::value* v = member(o, name);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (const json::string* s = v->if_string())
    return std::optional<std::string>(std::string(s->data(), s->size()));
  return readError(*v, "string", name);
}

Result<std::int64_t> readInt64(const json::object& o, std::string_view name) {
  return readInteger(o, name, "int64", std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max());
}

Result<std::uint32_t> readUint32(const json::object& o, std::string_view name) {
  KOVRA_TRY_ASSIGN(const std::int64_t n,
                   readInteger(o, name, "uint32", 0, std::numeric_limits<std::uint32_t>::max()));
  return static_cast<std::uint32_t>(n);
}

Result<const json::object*> readObject(const json::object& o, std::string_view name) {
  const json::value* v = member(o, name);
  if (v == nullptr || v->is_null()) return static_cast<const json::object*>(nullptr);
  if (const json::object* m = v->if_object()) return m;
  return readError(*v, "object", name);
}

Result<const json::array*> readArray(const json::object& o, std::string_view name) {
  const json::value* v = member(o, name);
  if (v == nullptr || v->is_null()) return static_cast<const json::array*>(nullptr);
  if (const json::array* a = v->if_array()) return a;
  return readError(*v, "array", name);
}

Result<const json::object*> asObject(const json::value& v) {
  if (const json::object* o = v.if_object()) return o;
  if (v.is_null()) return &kEmptyObject;
  return Error(std::string("json: cannot read ") + kindName(v) + " into a record");
}

}  // namespace kovra
