// Row records straight to row images. The reading below accepts only what the general decoders
// (record/payload_v1.cc, record/row_value.cc, record/scalar.cc) accept, and writes the image
// through the same packed_build pieces in the same order, so that the two cannot disagree on
// any payload this one takes; on anything else it declines and the general decoder decides.
// A value nested in lists and objects is read twice: once to check it and size its image, once
// to write the image, which then needs no check of its room.
#include "record/record_image.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <optional>
#include <span>

#include "record/packed_row.h"
#include "record/payload.h"
#include "record/value_codec.h"

namespace quarn {
namespace {

// Where one value field's value lies in the payload; nothing present for a null.
using ValueAt = DecodedRecordImage::ValueAt;

// Bounds-checked reads over a payload; every miss makes the decode decline.
struct Reader {
  ByteSpan bytes;
  std::size_t at = 0;

  bool has(std::size_t n) const { return bytes.size() - at >= n; }
  std::uint8_t u8() { return bytes[at++]; }
  std::uint32_t u32() {
    const auto v = static_cast<std::uint32_t>(load_le(bytes, at, 4));
    at += 4;
    return v;
  }
};

// The value of a primitive of kind `kind` after its tag: where its bytes are, if well formed.
bool read_primitive(Reader& in, Type::Kind kind, ValueAt& out) {
  if (!in.has(1) || in.u8() != static_cast<std::uint8_t>(kind)) return false;
  const TaggedScalarWidth width = tagged_scalar_width(kind);
  std::size_t size = width.fixed;
  if (width.length_prefixed) {
    if (!in.has(4)) return false;
    size = in.u32();
  }
  if (!in.has(size)) return false;
  out = ValueAt{true, in.at, size};
  in.at += size;
  return kind != Type::Kind::String || is_valid_utf8(in.bytes.subspan(out.at, out.size));
}

std::uint32_t u32_at(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(load_le(ByteSpan(at, 4), 0, 4));
}

// Room for a u64 length at `at`, filled by close_length once what it covers is written.
void close_length(std::uint8_t* length_at, const std::uint8_t* end) {
  const std::uint64_t length = static_cast<std::uint64_t>(end - length_at) - sizeof(std::uint64_t);
  std::memcpy(length_at, &length, sizeof length);
}

}  // namespace

RecordImagePlan::Node RecordImagePlan::primitive_node(Type::Kind kind) {
  return Node{
      .shape = Node::Shape::Primitive, .kind = kind, .min_size = min_tagged_scalar_size(kind)};
}

std::optional<RecordImagePlan::Node> RecordImagePlan::wrapping_node(const Type& type) {
  const std::optional<std::uint32_t> inner = add_node(type.inner());
  if (!inner) return std::nullopt;
  if (type.kind() == Type::Kind::Optional) {
    return Node{
        .shape = Node::Shape::Optional, .kind = type.kind(), .inner = *inner, .min_size = 1};
  }
  // The image's number, u64 length and LEB128 count in place of the payload's u32 count.
  return Node{.shape = Node::Shape::List,
              .kind = type.kind(),
              .inner = *inner,
              .min_size = 4,
              .extra = 1 + sizeof(std::uint64_t) + kMaxLeb128Size - 4};
}

std::optional<RecordImagePlan::Node> RecordImagePlan::object_node(const Type& type) {
  const std::vector<FieldDef>& members = type.members();
  if (members.empty()) return std::nullopt;
  std::vector<Member> made;
  std::uint64_t min_size = 0;
  std::uint64_t names_size = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const FieldDef& member = members[i];
    if (!member.path.is_top_level()) return std::nullopt;
    // In name order, each name once: the image then lists the members as the payload does.
    if (i > 0 && !(members[i - 1].path.first() < member.path.first())) return std::nullopt;
    const std::optional<std::uint32_t> inner = add_node(member.type);
    if (!inner) return std::nullopt;
    min_size += nodes_[*inner].min_size;
    const std::size_t at = names_.size();
    packed_build::name(names_, member.path.first());
    made.push_back(Member{*inner, static_cast<std::uint32_t>(at),
                          static_cast<std::uint32_t>(names_.size() - at)});
    names_size += names_.size() - at;
  }
  const std::size_t count_at = names_.size();
  packed_build::count(names_, made.size());
  const std::size_t count_size = names_.size() - count_at;
  const Node node{.shape = Node::Shape::Object,
                  .kind = type.kind(),
                  .inner = static_cast<std::uint32_t>(members_.size()),
                  .member_count = static_cast<std::uint32_t>(made.size()),
                  .count_at = static_cast<std::uint32_t>(count_at),
                  .count_size = static_cast<std::uint32_t>(count_size),
                  .min_size = min_size,
                  .extra = 1 + sizeof(std::uint64_t) + count_size + names_size};
  members_.insert(members_.end(), made.begin(), made.end());
  return node;
}

std::optional<std::uint32_t> RecordImagePlan::add_node(const Type& type) {
  std::optional<Node> node;
  switch (type.kind()) {
    case Type::Kind::Optional:
    case Type::Kind::List:
      node = wrapping_node(type);
      break;
    case Type::Kind::Object:
      node = object_node(type);
      break;
    case Type::Kind::Enum:
      node = primitive_node(Type::Kind::String);
      break;
    default:
      if (type.is_primitive()) node = primitive_node(type.kind());
      break;
  }
  // After the nodes of what it holds, which it names by their places.
  if (!node) return std::nullopt;
  nodes_.push_back(*node);
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

bool RecordImagePlan::check(std::uint32_t index, ByteSpan payload, std::size_t& at,
                            std::size_t& extra) const {
  const Node& node = nodes_[index];
  switch (node.shape) {
    case Node::Shape::Primitive: {
      Reader in{payload, at};
      ValueAt value;
      if (!read_primitive(in, node.kind, value)) return false;
      at = in.at;
      return true;
    }
    case Node::Shape::Optional: {
      if (at == payload.size()) return false;
      const std::uint8_t flag = payload[at++];
      if (flag == 0) return true;
      return flag == 1 && check(node.inner, payload, at, extra);
    }
    case Node::Shape::List: {
      if (payload.size() - at < 4) return false;
      const std::uint32_t count = u32_at(payload.data() + at);
      at += 4;
      if (count > (payload.size() - at) / nodes_[node.inner].min_size) return false;
      extra += node.extra;
      for (std::uint32_t i = 0; i < count; ++i) {
        if (!check(node.inner, payload, at, extra)) return false;
      }
      return true;
    }
    case Node::Shape::Object:
      extra += node.extra;
      for (std::uint32_t i = 0; i < node.member_count; ++i) {
        if (!check(members_[node.inner + i].node, payload, at, extra)) return false;
      }
      return true;
  }
  return false;
}

const std::uint8_t* RecordImagePlan::put(std::uint32_t index, const std::uint8_t* from,
                                         std::uint8_t*& to) const {
  const Node& node = nodes_[index];
  switch (node.shape) {
    case Node::Shape::Primitive: {
      ++from;  // the tag, checked
      const TaggedScalarWidth width = tagged_scalar_width(node.kind);
      std::size_t size = width.fixed;
      if (width.length_prefixed) {
        size = u32_at(from);
        from += 4;
      }
      to = packed_build::put_primitive(to, node.kind, ByteSpan(from, size));
      return from + size;
    }
    case Node::Shape::Optional:
      if (*from++ == 0) {
        to = packed_build::put_null(to);
        return from;
      }
      return put(node.inner, from, to);
    case Node::Shape::List: {
      const std::uint32_t count = u32_at(from);
      from += 4;
      *to++ = static_cast<std::uint8_t>(ValueNumber::List);
      std::uint8_t* const length_at = to;
      to += sizeof(std::uint64_t);
      const Leb128 encoded = encode_leb128(count);
      std::memcpy(to, encoded.begin(), encoded.size);
      to += encoded.size;
      for (std::uint32_t i = 0; i < count; ++i) from = put(node.inner, from, to);
      close_length(length_at, to);
      return from;
    }
    case Node::Shape::Object: {
      *to++ = static_cast<std::uint8_t>(ValueNumber::Object);
      std::uint8_t* const length_at = to;
      to += sizeof(std::uint64_t);
      std::memcpy(to, names_.data() + node.count_at, node.count_size);
      to += node.count_size;
      for (std::uint32_t i = 0; i < node.member_count; ++i) {
        const Member& member = members_[node.inner + i];
        std::memcpy(to, names_.data() + member.name_at, member.name_size);
        to += member.name_size;
        from = put(member.node, from, to);
      }
      close_length(length_at, to);
      return from;
    }
  }
  return from;
}

std::optional<RecordImagePlan> RecordImagePlan::make(const std::string& primary,
                                                     const FieldDef& primary_def,
                                                     const std::vector<FieldDef>& fields) {
  if (!primary_def.type.is_primitive()) return std::nullopt;
  RecordImagePlan plan;
  plan.pk_type_ = primary_def.type;
  std::vector<const std::string*> names;
  auto add = [&](const std::string& name, Type::Kind kind, bool optional,
                 std::uint32_t node = kFlat) {
    const std::size_t at = plan.names_.size();
    packed_build::name(plan.names_, name);
    plan.fields_.push_back(Field{kind, optional, static_cast<std::uint32_t>(at),
                                 static_cast<std::uint32_t>(plan.names_.size() - at), node});
    names.push_back(&name);
  };
  for (const FieldDef& def : fields) {
    if (!def.path.is_top_level()) return std::nullopt;
    if (def.path.first() == primary) continue;
    const Type* type = &def.type;
    const bool optional = type->kind() == Type::Kind::Optional;
    if (optional) type = &type->inner();
    if (type->kind() == Type::Kind::Enum) {
      add(def.path.first(), Type::Kind::String, optional);
    } else if (type->is_primitive()) {
      add(def.path.first(), type->kind(), optional);
    } else {
      const std::optional<std::uint32_t> node = plan.add_node(def.type);
      if (!node) return std::nullopt;
      add(def.path.first(), def.type.kind(), false, *node);
    }
  }
  add(primary, primary_def.type.kind(), false);

  // By name, then listing: of a name listed twice the later listing comes last and wins.
  std::vector<std::uint32_t> order(plan.fields_.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return *names[a] < *names[b]; });
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && *names[order[i]] == *names[order[i + 1]]) continue;
    plan.image_order_.push_back(order[i]);
  }
  packed_build::count(plan.count_, plan.image_order_.size());
  return plan;
}

namespace {

// The fields before the key, as the general decoder reads them; false for another version and
// for a delete.
bool read_head(ByteSpan payload, std::size_t& at, DecodedRecordImage& out) {
  Reader in{payload};
  if (!in.has(kRecordKeyAt) || load_le(payload, kRecordVersionAt, 2) != kRecordPayloadV2) {
    return false;
  }
  in.at = kRecordCollectionIdAt;
  out.collection_id = in.u32();
  out.schema_version = in.u32();
  out.op = in.u8();
  at = in.at;
  return out.op != static_cast<std::uint8_t>(RecordOp::Delete);
}

}  // namespace

bool RecordImagePlan::read_key(ByteSpan payload, std::size_t& at, ValueAt& pk_at,
                               Bytes& key) const {
  key.clear();
  // A key's canonical bytes are its stored bytes, but for a bool's: that one is read as the
  // general decoder reads it, so that its canonical bytes come from ScalarValue alone.
  const bool is_bool = pk_type_.kind() == Type::Kind::Bool;
  if (is_bool) {
    record::scalar::Cursor key_reader(payload, at);
    Result<ScalarValue> pk = decode_tagged_scalar(key_reader, pk_type_);
    if (!pk.ok()) return false;
    pk.value().append_canonical_key_bytes(key);
  }
  Reader in{payload, at};
  if (!read_primitive(in, pk_type_.kind(), pk_at)) return false;
  at = in.at;
  if (!is_bool) {
    const ByteSpan stored = payload.subspan(pk_at.at, pk_at.size);
    key.assign(stored.begin(), stored.end());
  }
  return true;
}

bool RecordImagePlan::locate_values(ByteSpan payload, std::size_t& at, std::vector<ValueAt>& values,
                                    std::size_t& extra) const {
  Reader in{payload, at};
  // Bounded by the field count of the definition, which make() saw.
  const std::size_t value_count = fields_.size() - 1;
  values.resize(value_count);
  if (!in.has(4) || in.u32() != value_count) return false;
  for (std::size_t i = 0; i < value_count; ++i) {
    const Field& field = fields_[i];
    if (field.node != kFlat) {
      const std::size_t start = in.at;
      if (!check(field.node, payload, in.at, extra)) return false;
      values[i] = ValueAt{true, start, in.at - start};
      continue;
    }
    if (field.optional) {
      if (!in.has(1)) return false;
      const std::uint8_t flag = in.u8();
      if (flag == 0) {
        values[i] = ValueAt{false, 0, 0};
        continue;
      }
      if (flag != 1) return false;
    }
    if (!read_primitive(in, field.kind, values[i])) return false;
  }
  at = in.at;
  return true;
}

void RecordImagePlan::write_image(ByteSpan payload, const ValueAt& pk_at, std::size_t extra,
                                  DecodedRecordImage& out) const {
  // Room for the largest image the fields can make (a value takes at most its kind byte, a
  // length and what the payload holds of it, and the payload holds every
  // value), so the image is written in one go without being sized first.
  const std::size_t room = count_.size() + names_.size() + fields_.size() * (1 + kMaxLeb128Size) +
                           payload.size() + extra;
  if (out.buffer.size() < room) out.buffer.resize(room);
  std::uint8_t* const start = out.buffer.data();
  std::uint8_t* at = start;
  std::memcpy(at, count_.data(), count_.size());
  at += count_.size();
  const std::size_t value_count = fields_.size() - 1;
  for (const std::uint32_t i : image_order_) {
    const Field& field = fields_[i];
    const ValueAt& value = i == value_count ? pk_at : out.values[i];
    std::memcpy(at, names_.data() + field.name_at, field.name_size);
    at += field.name_size;
    if (field.node != kFlat) {
      put(field.node, payload.data() + value.at, at);
    } else if (value.present) {
      at = packed_build::put_primitive(at, field.kind, payload.subspan(value.at, value.size));
    } else {
      at = packed_build::put_null(at);
    }
  }
  out.image_size = static_cast<std::size_t>(at - start);
  QUARN_CHECK(out.image_size <= room, "record image within its room");
}

bool RecordImagePlan::decode(ByteSpan payload, DecodedRecordImage& out) const {
  std::size_t at = 0;
  ValueAt pk_at;
  // What the images of nested values take beyond their payload bytes, at most.
  std::size_t extra = 0;
  if (!read_head(payload, at, out) || !read_key(payload, at, pk_at, out.key) ||
      !locate_values(payload, at, out.values, extra) || at != payload.size()) {
    return false;
  }
  write_image(payload, pk_at, extra, out);
  return true;
}

}  // namespace quarn
