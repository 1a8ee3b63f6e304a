// SPDX-License-Identifier: MIT
// The sync answer's reader against one built on Boost.JSON's incremental basic_parser, on the
// same text fed in the same pieces: both check the whole text and hand each element of
// "ciphers" to their caller, who reads its "name". Prints the median time of each over the
// runs and their ratio; bench/json_readers.py runs it on the benchmark's vaults.
//
//   kovra_json_bench SYNC.json [RUNS] [PIECE]
#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmd/kovra/jsontext.h"

namespace {

using Clock = std::chrono::steady_clock;

// kovra's reader: the item stream, and each item's name as the decryption reads it.
std::size_t readWithStream(const std::string& text, std::size_t piece) {
  kovra::JsonItemStream stream("ciphers", "profile");
  std::size_t at = 0;
  std::size_t names = 0;
  std::string scratch;
  for (;;) {
    kovra::Result<kovra::JsonItemStream::Event> e = stream.next();
    if (!e.ok()) return 0;
    if (*e == kovra::JsonItemStream::Event::End) break;
    if (*e == kovra::JsonItemStream::Event::More) {
      if (at == text.size()) {
        stream.end();
        continue;
      }
      const std::size_t n = std::min(piece, text.size() - at);
      stream.append(std::string_view(text).substr(at, n));
      at += n;
      continue;
    }
    if (*e != kovra::JsonItemStream::Event::Item) continue;
    stream.item().forEachMember([&](std::string_view key, kovra::JsonSpan value) {
      if (key != "name") return true;
      names += value.str(scratch).size();
      return false;
    });
  }
  return names;
}

// What both handlers on basic_parser share: no limits but the parser's own, and nothing to do
// at the document's ends, for a number's parts or for comments.
struct HandlerBase {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

// The same on basic_parser: a handler that knows where it stands (the root, the "ciphers"
// list, an item) and keeps the item's "name" string, which may come in parts.
struct Handler : HandlerBase {
  int depth = 0;
  bool inCiphers = false;
  bool keyIsCiphers = false;
  bool wantName = false;
  std::string key;
  std::string name;
  std::size_t names = 0;

  bool on_object_begin(boost::system::error_code&) {
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    if (inCiphers && depth == 3) {
      names += name.size();
      name.clear();
    }
    --depth;
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    ++depth;
    if (depth == 2 && keyIsCiphers) inCiphers = true;
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (depth == 2) inCiphers = false;
    --depth;
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s);
    keyIsCiphers = depth == 1 && key == "ciphers";
    wantName = inCiphers && depth == 3 && key == "name";
    key.clear();
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (wantName) name.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    if (wantName) {
      name.append(s);
      wantName = false;
    }
    return true;
  }
  bool on_int64(std::int64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, std::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
};

// A reader that could stand in for kovra's: basic_parser, building each item of "ciphers" as a
// Boost.JSON tree of its own (memory reused from item to item), which the caller then reads.
struct TreeHandler : HandlerBase {
  unsigned char buffer[16384];
  boost::json::monotonic_resource mr{buffer, sizeof buffer};
  boost::json::value_stack st;
  int depth = 0;
  bool inCiphers = false;
  bool keyIsCiphers = false;
  std::string key;
  std::size_t names = 0;

  bool building() const { return inCiphers && depth >= 3; }

  void item(const boost::json::value& v) {
    if (const boost::json::object* o = v.if_object()) {
      if (const boost::json::value* n = o->if_contains("name"); n && n->is_string())
        names += n->as_string().size();
    }
  }

  bool on_object_begin(boost::system::error_code&) {
    ++depth;
    if (inCiphers && depth == 3) {
      mr.release();
      st.reset(&mr);
    }
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    if (building()) {
      st.push_object(n);
      if (depth == 3) item(st.release());
    }
    --depth;
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    ++depth;
    if (depth == 2 && keyIsCiphers) inCiphers = true;
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    if (building()) st.push_array(n);
    if (depth == 2) inCiphers = false;
    --depth;
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (building())
      st.push_chars(s);
    else
      key.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    if (building()) {
      st.push_key(s);
      return true;
    }
    key.append(s);
    keyIsCiphers = depth == 1 && key == "ciphers";
    key.clear();
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (building()) st.push_chars(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    if (building()) st.push_string(s);
    return true;
  }
  bool on_int64(std::int64_t v, std::string_view, boost::system::error_code&) {
    if (building()) st.push_int64(v);
    return true;
  }
  bool on_uint64(std::uint64_t v, std::string_view, boost::system::error_code&) {
    if (building()) st.push_uint64(v);
    return true;
  }
  bool on_double(double v, std::string_view, boost::system::error_code&) {
    if (building()) st.push_double(v);
    return true;
  }
  bool on_bool(bool v, boost::system::error_code&) {
    if (building()) st.push_bool(v);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    if (building()) st.push_null();
    return true;
  }
};

template <typename H>
std::size_t readWith(const std::string& text, std::size_t piece) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  boost::json::basic_parser<H> p(opt);
  boost::system::error_code ec;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = std::min(piece, text.size() - at);
    const bool more = at + n < text.size();
    const std::size_t used = p.write_some(more, text.data() + at, n, ec);
    if (ec) return 0;
    at += used;
  }
  return p.done() ? p.handler().names : 0;
}

template <typename F>
double medianSeconds(int runs, F&& f, std::size_t& result) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    result = f();
    t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kovra_json_bench SYNC.json [RUNS] [PIECE]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
  const std::size_t piece = argc > 3 ? static_cast<std::size_t>(std::max(16, std::atoi(argv[3]))) : 16384;

  // Interleaved, so that a drift in the machine's speed weighs on both alike.
  std::vector<double> ours, check, tree;
  std::size_t a = 0, b = 0, c = 0;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(medianSeconds(
        1, [&] { return readWithStream(text, piece); }, a));
    check.push_back(medianSeconds(
        1, [&] { return readWith<Handler>(text, piece); }, b));
    tree.push_back(medianSeconds(
        1, [&] { return readWith<TreeHandler>(text, piece); }, c));
  }
  if (a == 0 || a != b || a != c) {
    std::fprintf(stderr, "the readers disagree: %zu, %zu and %zu bytes of names\n", a, b, c);
    return 1;
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double o = median(ours), k = median(check), t = median(tree);
  std::printf(
      "bytes %zu  stream %.2f ms  basic_parser (names only) %.2f ms (%.2f x)  "
      "basic_parser (a tree per item) %.2f ms (%.2f x)\n",
      text.size(), o * 1e3, k * 1e3, k / o, t * 1e3, t / o);
  return 0;
}
