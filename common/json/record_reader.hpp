// The typed-record reader of JSON documents: reads records described by a table of fields,
// keyed from an object or by position from an array, with nested records, sequences and maps
// of records, and enumerations tagged inside the object.
//
//   const talo::RecordType<Asset> kAsset{"Asset", {
//       talo::field("name", &Asset::name).alias("filename"),
//       talo::field("size", &Asset::size).optional(),
//   }};
//   talo::Result<Asset> asset = talo::read_json(body, kAsset);
//
// Reading rules, for every record (strict, the default mode):
// - From an object: keys are matched exactly against the field names and their aliases; a key
//   of no field is skipped whatever its value. A field given twice (also under its name and an
//   alias) is "duplicate field `name`"; a required field that is absent is "missing field
//   `name`", reported in table order when the object ends. An optional field that is absent
//   keeps the value the record was built with (`T{}`).
// - From an array: the field values in table order. Optional fields may be left out at its
//   end; an array that ends before a required field, or has more elements than fields, is
//   "invalid length N, expected struct Name with K elements".
// - A value of the wrong JSON type is "invalid type: {found}, expected {what}", `null`
//   included, for every field; an integer outside the field's range is "invalid value: ...".
//   Booleans take true and false, u64 and u32 fields non-negative integers that fit, text
//   fields strings; a number with a fraction or an exponent is a floating point even when
//   whole.
// - Errors are reported in document order: the first one met ends the read.
//
// A lenient record (RecordMode::lenient) is read as an untyped JSON value is looked at, where
// a key that is absent, holds a value of another type, or is looked up in a value that is not
// an object counts as missing:
// - Any value may stand where the record is expected; one that is not an object (an array
//   too: there is no array form) is skipped and leaves the record as it was built.
// - No field is required. A member whose value the field cannot take (another JSON type,
//   `null` included, or an integer outside the field's range) is skipped and leaves the field
//   as built. A key given twice counts with its later value alone: the field is set back to
//   the value the record was built with before that value is read.
// - What a field's value holds is read by its own type's rules: a nested strict record, and
//   the elements of a sequence of strict records, refuse as ever. The document must still be
//   one JSON value (see parse_json), with its syntax errors.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json/json_events.hpp"

namespace talo {

template <class T>
class RecordType;
template <class T>
class TaggedType;

namespace detail {

enum class ValueKind { boolean, u64, u32, text, any, record, records, record_map, tagged };

struct RecordShape;
struct TaggedShape;

// How one value is read; `record` and `tagged` name the records of the nested kinds.
struct ValueShape {
  ValueKind kind = ValueKind::any;
  const RecordShape* record = nullptr;
  const TaggedShape* tagged = nullptr;
  // Of `records`: appends an element to the vector and returns it.
  void* (*append)(void* sequence) = nullptr;
  // Of `record_map`: sets the entry of `key` to a new record (a later key replaces an earlier
  // one) and returns it.
  void* (*entry)(void* map, std::string key) = nullptr;
  // Of a value kept in a std::optional: makes the optional hold a value built as `{}` and
  // returns it; called only once the value is known to be taken.
  void* (*engage)(void* optional) = nullptr;
};

struct FieldShape {
  std::string name;
  std::vector<std::string> aliases;
  bool required = true;
  ValueShape value;
  // Returns the field's storage inside the record; empty for a field read and dropped.
  std::function<void*(void* record)> member;
  // Sets the field back to the value a record built as `{}` holds; empty with `member`.
  std::function<void(void* record)> reset;
};

struct RecordShape {
  std::string expected;  // "struct Name"
  std::vector<FieldShape> fields;
  ValueShape as_value;  // a value that is this record
  bool lenient = false;
};

struct VariantShape {
  std::string tag;
  const RecordShape* record = nullptr;
  // Makes the object hold this variant (built as `V{}`) and returns the variant's record.
  std::function<void*(void* object)> emplace;
};

struct TaggedShape {
  std::string expected;  // "internally tagged enum Name"
  std::string tag;
  std::vector<VariantShape> variants;
  std::vector<std::string> tags;  // the variants' tags, in table order
  ValueShape as_value;
};

template <class U>
void* append_to(void* sequence) {
  return &static_cast<std::vector<U>*>(sequence)->emplace_back();
}

template <class U>
void* entry_of(void* map, std::string key) {
  auto& m = *static_cast<std::map<std::string, U>*>(map);
  return &m.insert_or_assign(std::move(key), U{}).first->second;
}

template <class U>
void* engage(void* optional) {
  return &static_cast<std::optional<U>*>(optional)->emplace();
}

template <class T, class M>
std::function<void*(void*)> member_of(M T::*member) {
  return [member](void* record) -> void* { return &(static_cast<T*>(record)->*member); };
}

template <class T, class M>
std::function<void(void*)> reset_of(M T::*member) {
  return [member](void* record) { static_cast<T*>(record)->*member = T{}.*member; };
}

// Reads `text` as a value of `shape` into `target`, an object of the type `shape` describes.
std::expected<void, JsonFailure> read_json_value(std::string_view text, const ValueShape& shape,
                                                 void* target);

}  // namespace detail

// One entry of a record's table of fields; made by `field` and `ignored_field`.
template <class T>
class Field {
 public:
  explicit Field(detail::FieldShape shape) : shape_(std::move(shape)) {}

  // Returns the field also accepting the key `name`; messages name the field by its own name.
  [[nodiscard]] Field alias(std::string name) && {
    shape_.aliases.push_back(std::move(name));
    return std::move(*this);
  }
  // Returns the field made optional: when absent it keeps the value the record was built with.
  [[nodiscard]] Field optional() && {
    shape_.required = false;
    return std::move(*this);
  }

  const detail::FieldShape& shape() const { return shape_; }

 private:
  detail::FieldShape shape_;
};

namespace detail {
template <class T, class M>
Field<T> make_field(std::string name, M T::*member, ValueShape value) {
  return Field<T>(FieldShape{.name = std::move(name),
                             .value = value,
                             .member = member_of(member),
                             .reset = reset_of(member)});
}
}  // namespace detail

// Returns a field read as a JSON boolean.
template <class T>
Field<T> field(std::string name, bool T::*member) {
  return detail::make_field(std::move(name), member, {.kind = detail::ValueKind::boolean});
}
// Returns a field read as a non-negative JSON integer of at most 2^64-1.
template <class T>
Field<T> field(std::string name, std::uint64_t T::*member) {
  return detail::make_field(std::move(name), member, {.kind = detail::ValueKind::u64});
}
// Returns a field read as a non-negative JSON integer of at most 2^32-1.
template <class T>
Field<T> field(std::string name, std::uint32_t T::*member) {
  return detail::make_field(std::move(name), member, {.kind = detail::ValueKind::u32});
}
// Returns a field read as a JSON string.
template <class T>
Field<T> field(std::string name, std::string T::*member) {
  return detail::make_field(std::move(name), member, {.kind = detail::ValueKind::text});
}
// Returns a field read as a nested record. `type` must outlive every read.
template <class T, class U>
Field<T> field(std::string name, U T::*member, const RecordType<U>& type) {
  return detail::make_field(std::move(name), member,
                            {.kind = detail::ValueKind::record, .record = &type.shape()});
}
// Returns a field read as a nested tagged enumeration. `type` must outlive every read.
template <class T, class U>
Field<T> field(std::string name, U T::*member, const TaggedType<U>& type) {
  return detail::make_field(std::move(name), member,
                            {.kind = detail::ValueKind::tagged, .tagged = &type.shape()});
}
// Returns a field read as a JSON array of records, kept in array order. `type` must outlive
// every read.
template <class T, class U>
Field<T> field(std::string name, std::vector<U> T::*member, const RecordType<U>& type) {
  return detail::make_field(std::move(name), member,
                            {.kind = detail::ValueKind::records,
                             .record = &type.shape(),
                             .append = &detail::append_to<U>});
}
// Returns a field read as a JSON object of records by key; of a key given twice the later
// entry wins. `type` must outlive every read.
template <class T, class U>
Field<T> field(std::string name, std::map<std::string, U> T::*member, const RecordType<U>& type) {
  return detail::make_field(std::move(name), member,
                            {.kind = detail::ValueKind::record_map,
                             .record = &type.shape(),
                             .entry = &detail::entry_of<U>});
}
// Returns a field read as a JSON string into an optional member, which stays empty when the
// field is absent (or skipped by a lenient record); never required.
template <class T>
Field<T> field(std::string name, std::optional<std::string> T::*member) {
  return detail::make_field(
             std::move(name), member,
             {.kind = detail::ValueKind::text, .engage = &detail::engage<std::string>})
      .optional();
}
// Returns a field read as a JSON array of records into an optional member, which stays empty
// when the field is absent (or skipped by a lenient record); never required. `type` must
// outlive every read.
template <class T, class U>
Field<T> field(std::string name, std::optional<std::vector<U>> T::*member,
               const RecordType<U>& type) {
  return detail::make_field(std::move(name), member,
                            {.kind = detail::ValueKind::records,
                             .record = &type.shape(),
                             .append = &detail::append_to<U>,
                             .engage = &detail::engage<std::vector<U>>})
      .optional();
}
// Returns a field whose value, of any type (`null` included), is read and dropped; it still
// counts as given (twice is a duplicate, absent is missing unless optional).
template <class T>
Field<T> ignored_field(std::string name) {
  return Field<T>(detail::FieldShape{.name = std::move(name)});
}

// How a record takes the value it is given: by the reading rules, or as an untyped value is
// looked at (see the top of this file).
enum class RecordMode { strict, lenient };

// A record type: its name ("Name" gives "struct Name" in messages), its fields in order and
// its mode. Not copyable: fields of other records refer to it, so it must outlive them and
// every read.
template <class T>
class RecordType {
 public:
  RecordType(std::string name, std::vector<Field<T>> fields, RecordMode mode = RecordMode::strict) {
    shape_.expected = "struct " + name;
    for (auto& f : fields) shape_.fields.push_back(f.shape());
    shape_.as_value = {.kind = detail::ValueKind::record, .record = &shape_};
    shape_.lenient = mode == RecordMode::lenient;
  }
  RecordType(const RecordType&) = delete;
  RecordType& operator=(const RecordType&) = delete;

  const detail::RecordShape& shape() const { return shape_; }

 private:
  detail::RecordShape shape_;
};

// One variant of a tagged enumeration; made by `variant`.
template <class T>
class Variant {
 public:
  explicit Variant(detail::VariantShape shape) : shape_(std::move(shape)) {}
  const detail::VariantShape& shape() const { return shape_; }

 private:
  detail::VariantShape shape_;
};

// Returns the variant read as `type` when the tag holds `tag`, stored as the alternative `V`
// of `member`. `type` must outlive every read.
template <class T, class V, class... Alternatives>
Variant<T> variant(std::string tag, std::variant<Alternatives...> T::*member,
                   const RecordType<V>& type) {
  return Variant<T>(detail::VariantShape{
      .tag = std::move(tag), .record = &type.shape(), .emplace = [member](void* object) -> void* {
        auto& value = static_cast<T*>(object)->*member;
        // Assigned rather than emplaced: GCC takes a nested record with member initializers
        // for one that cannot be built without arguments when it checks emplace<V>().
        value = V{};
        return &std::get<V>(value);
      }});
}

// An enumeration tagged inside the object ("Name" gives "internally tagged enum Name"):
// - from an object, the member `tag` (anywhere among the members, given exactly once) names
//   the variant, whose record is read from the other members;
// - from an array, the first element is the tag and the others are the variant's record by
//   position; lengths are "invalid length N, expected K values after the tag `t`" ("a tag and
//   its values" for an empty array, "no values" for a variant without fields).
// A tag that is not a string is "invalid type: ..., expected variant identifier", an unknown
// one "unknown variant ...". Not copyable, like RecordType.
template <class T>
class TaggedType {
 public:
  TaggedType(std::string name, std::string tag, std::vector<Variant<T>> variants) {
    shape_.expected = "internally tagged enum " + name;
    shape_.tag = std::move(tag);
    for (auto& v : variants) {
      shape_.variants.push_back(v.shape());
      shape_.tags.push_back(v.shape().tag);
    }
    shape_.as_value = {.kind = detail::ValueKind::tagged, .tagged = &shape_};
  }
  TaggedType(const TaggedType&) = delete;
  TaggedType& operator=(const TaggedType&) = delete;

  const detail::TaggedShape& shape() const { return shape_; }

 private:
  detail::TaggedShape shape_;
};

// Reads `text`, one JSON value (see parse_json), as a record of `type`; the failure tells
// whether the text was no JSON or the record was refused, and where.
// `type` is a RecordType or a TaggedType.
template <class T, template <class> class Type>
[[nodiscard]] std::expected<T, JsonFailure> read_json_record(std::string_view text,
                                                             const Type<T>& type) {
  T out{};
  auto read = detail::read_json_value(text, type.shape().as_value, &out);
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// Reads `text` as a record of `type` (a RecordType or a TaggedType); fails with the failure's
// message in the form asked for (by default with the line and column where the reader
// stopped).
template <class T, template <class> class Type>
[[nodiscard]] Result<T> read_json(std::string_view text, const Type<T>& type,
                                  JsonErrorForm form = JsonErrorForm::position) {
  auto read = read_json_record(text, type);
  if (!read) return fail(read.error().message(form));
  return std::move(*read);
}
template <class T, template <class> class Type>
[[nodiscard]] Result<T> read_json(std::span<const std::uint8_t> text, const Type<T>& type,
                                  JsonErrorForm form = JsonErrorForm::position) {
  return read_json(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), type,
                   form);
}

}  // namespace talo
