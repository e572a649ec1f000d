// Reads arbitrary bytes as a record with every kind of field, as a tagged enumeration and as
// the agent pipe's reply. Any outcome but a crash is fine; a document that is read must be
// JSON by nlohmann's own check too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/record_reader.hpp"
#include "updater/src/ipc_client.hpp"

namespace {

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
struct Either {
  std::variant<One, Two> value;
};
struct Root {
  std::string id;
  Leaf leaf;
  std::vector<Leaf> leaves;
  std::map<std::string, Leaf> by_key;
  Either either;
};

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
const talo::TaggedType<Either> kEither{"Either",
                                       "t",
                                       {
                                           talo::variant("one", &Either::value, kOne),
                                           talo::variant("two", &Either::value, kTwo),
                                       }};
const talo::RecordType<Root> kRoot{"Root",
                                   {
                                       talo::field("id", &Root::id).optional(),
                                       talo::field("leaf", &Root::leaf, kLeaf).optional(),
                                       talo::field("leaves", &Root::leaves, kLeaf).optional(),
                                       talo::field("by_key", &Root::by_key, kLeaf).optional(),
                                       talo::field("either", &Root::either, kEither).optional(),
                                   }};

void check_read(std::string_view text, bool read) {
  if (read && !nlohmann::json::accept(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_read(text, talo::read_json(text, kRoot).has_value());
  check_read(text, talo::read_json(text, kEither).has_value());
  check_read(text, talo_updater::parse_ipc_response(std::span(data, size)).has_value());
  return 0;
}
