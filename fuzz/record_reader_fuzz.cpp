// Reads arbitrary bytes as a record with every kind of field, as a tagged enumeration, as a
// lenient record and as the agent pipe's reply. Any outcome but a crash is fine; a document that is
// read must be JSON by nlohmann's own check too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/record_reader.hpp"
#include "updater/src/watchdog/ipc_client.hpp"

namespace {

// One field of each scalar kind the reader fills: a string, 64- and 32-bit unsigned numbers, and a
// bool.
struct Leaf {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t count = 0;
  bool flag = false;
};
struct One {
  Leaf leaf;
};
struct Two {
  std::vector<Leaf> leaves;
};
// Holds one of two record types; the tag chooses which one is read.
struct Either {
  std::variant<One, Two> value;
};
struct LooseLeaf {
  std::optional<std::string> name;
  std::uint64_t size = 0;
};
// Mixes optional members, a nested lenient record and a strict one under a lenient parent.
struct Loose {
  std::optional<std::string> id;
  std::optional<std::vector<LooseLeaf>> leaves;
  Leaf leaf;
};
struct Root {
  std::string id;
  Leaf leaf;
  std::vector<Leaf> leaves;
  std::map<std::string, Leaf> by_key;
  Either either;
};

// name is the only field not marked optional, and it is also accepted under the key "n". A key "x"
// is declared with no member to fill.
const talo::RecordType<Leaf> kLeaf{"Leaf",
                                   {
                                       talo::field("name", &Leaf::name).alias("n"),
                                       talo::field("size", &Leaf::size).optional(),
                                       talo::field("count", &Leaf::count).optional(),
                                       talo::field("flag", &Leaf::flag).optional(),
                                       talo::ignored_field<Leaf>("x").optional(),
                                   }};
const talo::RecordType<One> kOne{"One", {talo::field("leaf", &One::leaf, kLeaf)}};
const talo::RecordType<Two> kTwo{"Two", {talo::field("leaves", &Two::leaves, kLeaf).optional()}};
// The key "t" picks the variant: "one" reads One and "two" reads Two, both into Either::value.
const talo::TaggedType<Either> kEither{"Either",
                                       "t",
                                       {
                                           talo::variant("one", &Either::value, kOne),
                                           talo::variant("two", &Either::value, kTwo),
                                       }};
// Every field of Root is marked optional, and together they cover a plain record, an array, a map
// keyed by string and a tagged value.
const talo::RecordType<Root> kRoot{"Root",
                                   {
                                       talo::field("id", &Root::id).optional(),
                                       talo::field("leaf", &Root::leaf, kLeaf).optional(),
                                       talo::field("leaves", &Root::leaves, kLeaf).optional(),
                                       talo::field("by_key", &Root::by_key, kLeaf).optional(),
                                       talo::field("either", &Root::either, kEither).optional(),
                                   }};

// Read in lenient mode, unlike kLeaf, which Loose's "leaf" field still reads strictly.
const talo::RecordType<LooseLeaf> kLooseLeaf{"LooseLeaf",
                                             {
                                                 talo::field("name", &LooseLeaf::name),
                                                 talo::field("size", &LooseLeaf::size),
                                             },
                                             talo::RecordMode::lenient};
const talo::RecordType<Loose> kLoose{"Loose",
                                     {
                                         talo::field("id", &Loose::id),
                                         talo::field("leaves", &Loose::leaves, kLooseLeaf),
                                         talo::field("leaf", &Loose::leaf, kLeaf),
                                     },
                                     talo::RecordMode::lenient};

// Accepts what nlohmann accepts and records where its parser stopped at a number beyond the
// floating-point range, which the record reader skips where it drops the value.
class Acceptor final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Every event is accepted, so only the syntax of the text decides the result.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // nlohmann reports a number it cannot store as error 406, with the number's text as token and
  // the position just past it.
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) override {
    // A token longer than the position would make the start offset in is_json negative, so such a
    // report is ignored.
    if (ex.id == 406 && !token.empty() && token.size() <= position) {
      overflow_end = position;
      overflow_size = token.size();
    }
    // Returning false stops the parse at the first error.
    return false;
  }
  // End offset and length of the overflowing number's text, set only for error 406.
  std::optional<std::size_t> overflow_end;
  std::size_t overflow_size = 0;
};

// Returns whether `text` is JSON by nlohmann's own check, a number beyond the floating-point
// range counting as any number.
bool is_json(std::string text) {
  // Each pass replaces one overflowing number and parses again, so a text with several of them
  // takes one pass each.
  while (true) {
    Acceptor acceptor;
    if (nlohmann::json::sax_parse(text, &acceptor)) return true;
    if (!acceptor.overflow_end) return false;
    // Put a small number of the same length in the overflowing one's place.
    const std::size_t end = *acceptor.overflow_end;
    const std::size_t start = end - acceptor.overflow_size;
    // The replacement keeps every offset the same. For example, "1e999" (5 characters) becomes "0"
    // followed by four spaces.
    text.replace(start, end - start, "0" + std::string(end - start - 1, ' '));
  }
}

// Only a successful read is checked, because a rejected text proves nothing. abort makes the
// fuzzer report the input.
void check_read(std::string_view text, bool read) {
  if (read && !is_json(std::string(text))) std::abort();
}

}  // namespace

// Each reader runs on the same bytes, and one reader's result never affects another's.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_read(text, talo::read_json(text, kRoot).has_value());
  check_read(text, talo::read_json(text, kEither).has_value());
  check_read(text, talo::read_json(text, kLoose).has_value());
  // The pipe reply parser takes the raw bytes, not the string view.
  check_read(text, talo_updater::parse_ipc_response(std::span(data, size)).has_value());
  return 0;
}
