#include "common/json/record_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace talo::detail {
namespace {

using Kind = ValueKind;

std::unexpected<JsonRefusal> refuse(std::string reason, std::string_view field = {}) {
  return std::unexpected(JsonRefusal{std::move(reason), std::string(field)});
}

std::string_view expected_text(const ValueShape& shape) {
  switch (shape.kind) {
    case Kind::boolean:
      return "a boolean";
    case Kind::u64:
      return "u64";
    case Kind::u32:
      return "u32";
    case Kind::text:
      return "a string";
    case Kind::any:
      return "any value";
    case Kind::record:
      return shape.record->expected;
    case Kind::records:
      return "a sequence";
    case Kind::record_map:
      return "a map";
    case Kind::tagged:
      return shape.tagged->expected;
  }
  return "any value";
}

constexpr std::string_view kTagExpected = "variant identifier";

// Where the next value goes. No shape: the value is skipped. A tag: the value names the
// variant of the tagged array on top of the stack. In a lenient record: a value that the
// shape cannot take is skipped.
struct Slot {
  const ValueShape* shape = nullptr;
  void* target = nullptr;
  std::string_view field;
  bool tag = false;
  bool in_lenient = false;
};

// Returns whether a value that `slot` cannot take is skipped rather than refused: in a field
// of a lenient record, or where a lenient record stands.
bool skips_mismatch(const Slot& slot) {
  return slot.in_lenient || (slot.shape->kind == Kind::record && slot.shape->record->lenient);
}

// Returns where a value taken by `slot` is stored: inside its optional when it has one.
void* storage(const Slot& slot) {
  return slot.shape->engage ? slot.shape->engage(slot.target) : slot.target;
}

// One event of a tagged object, kept until its tag is known.
struct Kept {
  enum class Type { scalar, key, start_object, start_array, end };
  Type type;
  FoundValue value;  // a scalar, or a key in `text`
};

// A container being read.
struct Frame {
  enum class Kind { record_object, record_array, sequence, map, tagged_object, tagged_array };
  Kind kind;
  const ValueShape* shape;  // the container's own shape
  void* target;
  std::string_view field;  // the field whose value the container is
  // record_object: the fields met, and the field whose value comes next (null: skipped).
  std::vector<bool> seen{};
  const FieldShape* pending = nullptr;
  // record_array: the elements met; a variant's values when `variant` is set.
  std::size_t count = 0;
  const VariantShape* variant = nullptr;
  // map: the key whose value comes next.
  std::string pending_key{};
  // tagged_object: the events kept, and the depth of nesting inside the object.
  std::vector<Kept> kept{};
  std::size_t depth = 0;
};

// Reads the events of one document into the target of the root slot. Keeps no recursion of
// its own: nesting of skipped values is a counter, frames are kept for records only.
class RecordReader final : public JsonEvents {
 public:
  RecordReader(const ValueShape& shape, void* target) : root_{&shape, target, {}} {}

  // The value inside a skipped one, of a key that no field names, of a field read and dropped,
  // or an element past the fields of a record read by position. The members of a tagged
  // object are kept as they come: the tag that gives them their fields may come later.
  bool skips_next_value() const override {
    if (skip_depth_ > 0) return true;
    if (frames_.empty()) return false;
    const Frame& frame = frames_.back();
    auto dropped = [](const FieldShape* f) {
      return f == nullptr || !f->member || f->value.kind == Kind::any;
    };
    switch (frame.kind) {
      case Frame::Kind::record_object:
        return dropped(frame.pending);
      case Frame::Kind::record_array: {
        const auto& fields = frame.shape->record->fields;
        return dropped(frame.count < fields.size() ? &fields[frame.count] : nullptr);
      }
      default:
        return false;
    }
  }

  JsonStep scalar(FoundValue value) override {
    if (skip_depth_ > 0) return {};
    if (keeping()) return keep(Kept::Type::scalar, std::move(value));
    Slot slot = next_slot();
    if (slot.tag) return choose_variant(value);
    if (slot.shape == nullptr) return {};
    return store(slot, std::move(value));
  }

  JsonStep start_object() override { return open(true); }
  JsonStep start_array() override { return open(false); }
  JsonStep end_object() override { return close(); }
  JsonStep end_array() override { return close(); }

  JsonStep key(std::string name) override {
    if (skip_depth_ > 0) return {};
    if (keeping()) return keep(Kept::Type::key, FoundValue{.text = std::move(name)});
    Frame& frame = frames_.back();
    if (frame.kind == Frame::Kind::map) {
      frame.pending_key = std::move(name);
      return {};
    }
    const auto& fields = frame.shape->record->fields;
    frame.pending = nullptr;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const FieldShape& f = fields[i];
      if (f.name != name &&
          std::find(f.aliases.begin(), f.aliases.end(), name) == f.aliases.end()) {
        continue;
      }
      if (frame.seen[i]) {
        if (!frame.shape->record->lenient) return refuse(duplicate_field_message(f.name));
        if (f.reset) f.reset(frame.target);
      }
      frame.seen[i] = true;
      frame.pending = &f;
      break;
    }
    return {};
  }

 private:
  bool keeping() const {
    return !frames_.empty() && frames_.back().kind == Frame::Kind::tagged_object;
  }

  JsonStep keep(Kept::Type type, FoundValue value = {}) {
    frames_.back().kept.push_back(Kept{type, std::move(value)});
    return {};
  }

  static Slot slot_of(const FieldShape& field, void* record, const RecordShape& shape) {
    if (!field.member) return Slot{};
    return Slot{&field.value, field.member(record), field.name, false, shape.lenient};
  }

  // Returns where the value that starts now goes.
  Slot next_slot() {
    if (frames_.empty()) return root_;
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::Kind::record_object: {
        const FieldShape* field = std::exchange(frame.pending, nullptr);
        return field ? slot_of(*field, frame.target, *frame.shape->record) : Slot{};
      }
      case Frame::Kind::record_array: {
        const auto& fields = frame.shape->record->fields;
        const std::size_t index = frame.count++;
        return index < fields.size() ? slot_of(fields[index], frame.target, *frame.shape->record)
                                     : Slot{};
      }
      case Frame::Kind::sequence:
        return Slot{&frame.shape->record->as_value, frame.shape->append(frame.target), frame.field};
      case Frame::Kind::map:
        return Slot{&frame.shape->record->as_value,
                    frame.shape->entry(frame.target, std::move(frame.pending_key)), frame.field};
      case Frame::Kind::tagged_array:
        ++frame.count;
        return Slot{.tag = true};
      case Frame::Kind::tagged_object:
        break;
    }
    return Slot{};
  }

  static JsonStep store(const Slot& slot, FoundValue value) {
    using F = FoundValue::Kind;
    const ValueShape& shape = *slot.shape;
    auto mismatch = [&](std::string reason) -> JsonStep {
      if (skips_mismatch(slot)) return {};
      return refuse(std::move(reason), slot.field);
    };
    switch (shape.kind) {
      case Kind::boolean:
        if (value.kind != F::Boolean) break;
        *static_cast<bool*>(storage(slot)) = value.boolean;
        return {};
      case Kind::u64:
      case Kind::u32: {
        const std::uint64_t max = shape.kind == Kind::u64
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : std::numeric_limits<std::uint32_t>::max();
        if (value.kind == F::Negative ||
            (value.kind == F::Unsigned && value.unsigned_value > max)) {
          return mismatch(invalid_value_message(value, expected_text(shape)));
        }
        if (value.kind != F::Unsigned) break;
        if (shape.kind == Kind::u64) {
          *static_cast<std::uint64_t*>(storage(slot)) = value.unsigned_value;
        } else {
          *static_cast<std::uint32_t*>(storage(slot)) =
              static_cast<std::uint32_t>(value.unsigned_value);
        }
        return {};
      }
      case Kind::text:
        if (value.kind != F::String) break;
        *static_cast<std::string*>(storage(slot)) = std::move(value.text);
        return {};
      case Kind::any:
        return {};
      default:
        break;
    }
    return mismatch(invalid_type_message(value, expected_text(shape)));
  }

  JsonStep open(bool object) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return {};
    }
    if (keeping()) {
      ++frames_.back().depth;
      return keep(object ? Kept::Type::start_object : Kept::Type::start_array);
    }
    Slot slot = next_slot();
    const FoundValue found = object ? FoundValue::map() : FoundValue::sequence();
    if (slot.tag) return refuse(invalid_type_message(found, kTagExpected));
    return open_slot(slot, object);
  }

  JsonStep open_slot(const Slot& slot, bool object) {
    if (slot.shape == nullptr || slot.shape->kind == Kind::any) {
      skip_depth_ = 1;
      return {};
    }
    const ValueShape& shape = *slot.shape;
    auto mismatch = [&]() -> JsonStep {
      if (skips_mismatch(slot)) {
        skip_depth_ = 1;
        return {};
      }
      return refuse(invalid_type_message(object ? FoundValue::map() : FoundValue::sequence(),
                                         expected_text(shape)),
                    slot.field);
    };
    Frame::Kind kind;
    switch (shape.kind) {
      case Kind::record:
        if (!object && shape.record->lenient) return mismatch();
        kind = object ? Frame::Kind::record_object : Frame::Kind::record_array;
        break;
      case Kind::tagged:
        kind = object ? Frame::Kind::tagged_object : Frame::Kind::tagged_array;
        break;
      case Kind::records:
        if (object) return mismatch();
        kind = Frame::Kind::sequence;
        break;
      case Kind::record_map:
        if (!object) return mismatch();
        kind = Frame::Kind::map;
        break;
      default:
        return mismatch();
    }
    Frame frame{.kind = kind, .shape = &shape, .target = storage(slot), .field = slot.field};
    if (kind == Frame::Kind::record_object) frame.seen.assign(shape.record->fields.size(), false);
    frames_.push_back(std::move(frame));
    return {};
  }

  JsonStep close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return {};
    }
    Frame& frame = frames_.back();
    if (frame.kind == Frame::Kind::tagged_object) {
      if (frame.depth > 0) {
        --frame.depth;
        return keep(Kept::Type::end);
      }
      return read_kept();
    }
    JsonStep checked = check_complete(frame);
    frames_.pop_back();
    return checked;
  }

  static std::string length_expected(const Frame& frame) {
    const std::size_t fields = frame.shape->record->fields.size();
    if (frame.variant != nullptr) {
      if (fields == 0) return fmt::format("no values after the tag `{}`", frame.variant->tag);
      return fmt::format("{} value{} after the tag `{}`", fields, fields == 1 ? "" : "s",
                         frame.variant->tag);
    }
    return fmt::format("{} with {} element{}", frame.shape->record->expected, fields,
                       fields == 1 ? "" : "s");
  }

  static JsonStep check_complete(const Frame& frame) {
    switch (frame.kind) {
      case Frame::Kind::record_object: {
        const auto& fields = frame.shape->record->fields;
        if (frame.shape->record->lenient) return {};
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].required && !frame.seen[i]) {
            return refuse(missing_field_message(fields[i].name));
          }
        }
        return {};
      }
      case Frame::Kind::record_array: {
        const auto& fields = frame.shape->record->fields;
        bool complete = frame.count <= fields.size();
        for (std::size_t i = frame.count; complete && i < fields.size(); ++i) {
          complete = !fields[i].required;
        }
        if (complete) return {};
        return refuse(invalid_length_message(frame.count, length_expected(frame)));
      }
      case Frame::Kind::tagged_array:
        return refuse(invalid_length_message(0, "a tag and its values"));
      default:
        return {};
    }
  }

  // Names the variant of the tagged array on top of the stack; its other elements are then
  // read as the variant's record.
  JsonStep choose_variant(const FoundValue& value) {
    auto variant = find_variant(*frames_.back().shape->tagged, value);
    if (!variant) return std::unexpected(std::move(variant.error()));
    Frame& frame = frames_.back();
    frame.kind = Frame::Kind::record_array;
    frame.variant = *variant;
    frame.shape = &(*variant)->record->as_value;
    frame.target = (*variant)->emplace(frame.target);
    frame.count = 0;
    return {};
  }

  static std::expected<const VariantShape*, JsonRefusal> find_variant(const TaggedShape& tagged,
                                                                      const FoundValue& value) {
    if (value.kind != FoundValue::Kind::String) {
      return refuse(invalid_type_message(value, kTagExpected));
    }
    for (const auto& v : tagged.variants) {
      if (v.tag == value.text) return &v;
    }
    return refuse(unknown_variant_message(value.text, tagged.tags));
  }

  // Ends a tagged object: finds its tag among the members kept, then reads the other members
  // as the variant's record.
  JsonStep read_kept() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    const TaggedShape& tagged = *frame.shape->tagged;

    // The members at the object's own level: where each key is and where its value ends.
    std::size_t tags = 0, tag_key = 0, tag_end = 0;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < frame.kept.size(); ++i) {
      const Kept& k = frame.kept[i];
      if (k.type == Kept::Type::start_object || k.type == Kept::Type::start_array) ++depth;
      if (k.type == Kept::Type::end) --depth;
      if (depth != 0 || k.type != Kept::Type::key || k.value.text != tagged.tag) continue;
      if (++tags > 1) return refuse(duplicate_field_message(tagged.tag));
      tag_key = i;
      tag_end = i + 1;
      for (std::size_t inner = 0; tag_end < frame.kept.size(); ++tag_end) {
        const Kept::Type t = frame.kept[tag_end].type;
        if (t == Kept::Type::start_object || t == Kept::Type::start_array) ++inner;
        if (t == Kept::Type::end) --inner;
        if (inner == 0) break;
      }
      ++tag_end;
    }
    if (tags == 0) return refuse(missing_field_message(tagged.tag));

    const Kept& tag_value = frame.kept[tag_key + 1];
    FoundValue found = tag_value.value;
    if (tag_value.type == Kept::Type::start_object) found = FoundValue::map();
    if (tag_value.type == Kept::Type::start_array) found = FoundValue::sequence();
    auto variant = find_variant(tagged, found);
    if (!variant) return std::unexpected(std::move(variant.error()));

    const Slot slot{&(*variant)->record->as_value, (*variant)->emplace(frame.target), frame.field};
    if (auto opened = open_slot(slot, true); !opened) return opened;
    for (std::size_t i = 0; i < frame.kept.size(); ++i) {
      if (i == tag_key) {
        i = tag_end - 1;
        continue;
      }
      if (auto step = replay(std::move(frame.kept[i])); !step) return step;
    }
    return close();
  }

  JsonStep replay(Kept kept) {
    switch (kept.type) {
      case Kept::Type::scalar:
        return scalar(std::move(kept.value));
      case Kept::Type::start_object:
        return open(true);
      case Kept::Type::start_array:
        return open(false);
      case Kept::Type::key:
        return key(std::move(kept.value.text));
      case Kept::Type::end:
        return close();
    }
    return {};
  }

  Slot root_;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;
};

}  // namespace

std::expected<void, JsonFailure> read_json_value(std::string_view text, const ValueShape& shape,
                                                 void* target) {
  RecordReader reader(shape, target);
  return parse_json(text, reader);
}

}  // namespace talo::detail
