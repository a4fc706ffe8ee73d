// The tagged encodings of scalars and row values.
//
// Tagged scalar: one kind byte, then the payload.
//   0 Bool       1 byte, 1 or 0 (any non-zero byte reads as true)
//   1 Int64      8 bytes, signed, little-endian (7 Timestamp the same)
//   2 Uint64     8 bytes, little-endian
//   3 Float64    8 bytes, IEEE-754 bit pattern, little-endian
//   4 String     u32 byte length, then UTF-8 bytes
//   5 Bytes      u32 byte length, then the bytes
//   6 Uuid       16 bytes
//
// Row-value format, by type:
//   primitive    the tagged scalar
//   Optional T   flag u8: 0 null (nothing follows), 1 a value in the format of T
//   List T       u32 element count, then each element in the format of T
//   Object       each member's value in the type's member order; no count, no names
//   Enum         the tagged scalar of kind 4 (String)
#include "record/value_codec.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <string>
#include <utility>

namespace quarn {

Status encode_tagged_scalar(Bytes& out, const ScalarValue& value, const Type& type) {
  // Encoded from its image, so that there is one writer of the format.
  Bytes image;
  packed_build::scalar(image, value);
  return encode_tagged_scalar(out, ValueView(image.data()), type);
}

Status encode_tagged_scalar(Bytes& out, ValueView value, const Type& type) {
  if (!value.is_primitive() || static_cast<std::uint8_t>(value.number()) != type.number()) {
    return FormatError::RecordTypeMismatch{};
  }
  // Lengths are checked before the kind byte so that a refused value writes nothing.
  if (value.number() == ValueNumber::String || value.number() == ValueNumber::Bytes) {
    QUARN_TRY(check_encoded_length(value.bytes().size()));
  }
  ByteWriter w(out);
  w.put_u8(type.number());
  value.visit(Overloaded{
      [&](ValueView::Bool v) { w.put_u8(v.value ? 1 : 0); },
      [&](ValueView::Int64 v) { w.put_i64(v.value); },
      [&](ValueView::Uint64 v) { w.put_u64(v.value); },
      [&](ValueView::Float64 v) { w.put_f64(v.value); },
      [&](ValueView::String v) { w.put_len_prefixed(v.value); },
      [&](ValueView::Bytes v) { w.put_len_prefixed(v.value); },
      [&](ValueView::Uuid v) { w.put_bytes(v.value); },
      [&](ValueView::Timestamp v) { w.put_i64(v.value); },
      // Refused above.
      [](ValueView::Null) {},
      [](const ValueView::List&) {},
      [](const ValueView::Object&) {},
  });
  return ok_status();
}

namespace {

// The one reading of a tagged scalar, its checks in order, handing what it read to a sink that
// builds the value (ScalarSink) or writes its image (ScalarImageSink).
template <class Sink>
Result<typename Sink::Out> decode_tagged(record::scalar::Cursor& reader, const Type& type,
                                         Sink sink) {
  QUARN_ASSIGN_OR_RETURN(const std::uint8_t kind, reader.take_u8());
  if (!type.is_primitive()) return FormatError::UnsupportedTypeInV1{};
  if (kind != type.number()) return FormatError::RecordTypeMismatch{};
  const TaggedScalarWidth width = tagged_scalar_width(type.kind());
  std::uint32_t size = width.fixed;
  if (width.length_prefixed) {
    QUARN_ASSIGN_OR_RETURN(size, reader.take_u32());
  }
  QUARN_ASSIGN_OR_RETURN(const ByteSpan bytes, reader.take_span(size));
  switch (type.kind()) {
    case Type::Kind::Bool:
      return sink.boolean(bytes[0] != 0);
    case Type::Kind::String:
      if (!is_valid_utf8(bytes)) return FormatError::InvalidRecordUtf8{};
      return sink.text(bytes);
    case Type::Kind::Bytes:
      return sink.bytes(bytes);
    case Type::Kind::Uuid:
      return sink.uuid(bytes);
    default:  // the primitives of 8 bytes
      return sink.fixed(type.kind(), load_le(bytes, 0, 8));
  }
}

struct ScalarSink {
  using Out = ScalarValue;
  ScalarValue boolean(bool b) const { return ScalarValue(ScalarValue::Bool{b}); }
  ScalarValue fixed(Type::Kind kind, std::uint64_t bits) const {
    switch (kind) {
      case Type::Kind::Int64:
        return ScalarValue(ScalarValue::Int64{std::bit_cast<std::int64_t>(bits)});
      case Type::Kind::Uint64:
        return ScalarValue(ScalarValue::Uint64{bits});
      case Type::Kind::Float64:
        return ScalarValue(ScalarValue::Float64{std::bit_cast<double>(bits)});
      default:
        return ScalarValue(ScalarValue::Timestamp{std::bit_cast<std::int64_t>(bits)});
    }
  }
  ScalarValue text(ByteSpan text) const {
    return ScalarValue(ScalarValue::String{std::string(text.begin(), text.end())});
  }
  ScalarValue bytes(ByteSpan bytes) const {
    return ScalarValue(ScalarValue::Bytes{quarn::Bytes(bytes.begin(), bytes.end())});
  }
  ScalarValue uuid(ByteSpan bytes) const {
    ScalarValue::Uuid uuid{};
    std::copy(bytes.begin(), bytes.end(), uuid.value.begin());
    return ScalarValue(uuid);
  }
};

// Writes only what decode_tagged has checked (a text after its UTF-8 test), so the image is
// valid whatever the stored bytes held.
struct ScalarImageSink {
  using Out = void;
  quarn::Bytes& out;
  Status boolean(bool b) const {
    packed_build::boolean(out, b);
    return ok_status();
  }
  Status fixed(Type::Kind kind, std::uint64_t bits) const {
    packed_build::fixed(out, value_number(kind), bits);
    return ok_status();
  }
  Status text(ByteSpan text) const {
    packed_build::run(out, ValueNumber::String, text);
    return ok_status();
  }
  Status bytes(ByteSpan bytes) const {
    packed_build::run(out, ValueNumber::Bytes, bytes);
    return ok_status();
  }
  Status uuid(ByteSpan bytes) const {
    packed_build::uuid(out, bytes);
    return ok_status();
  }
};

}  // namespace

Result<ScalarValue> decode_tagged_scalar(record::scalar::Cursor& reader, const Type& type) {
  return decode_tagged(reader, type, ScalarSink{});
}

Status decode_tagged_scalar_packed(record::scalar::Cursor& reader, const Type& type,
                                   quarn::Bytes& out) {
  return decode_tagged(reader, type, ScalarImageSink{out});
}

namespace {

using record::scalar::Cursor;

FormatError mismatch() { return FormatError::RecordTypeMismatch{}; }
FormatError truncated() { return FormatError::TruncatedRecordPayload{}; }

// The fewest bytes any value of the type encodes in: a true lower bound, so a list count that
// cannot fit in the remaining bytes is refused before its elements are read.
std::uint64_t min_encoded_size(const Type& type) {
  switch (type.kind()) {
    case Type::Kind::Bool:
    case Type::Kind::Int64:
    case Type::Kind::Uint64:
    case Type::Kind::Float64:
    case Type::Kind::String:
    case Type::Kind::Bytes:
    case Type::Kind::Uuid:
    case Type::Kind::Timestamp:
      return min_tagged_scalar_size(type.kind());
    case Type::Kind::Enum:
      return min_tagged_scalar_size(Type::Kind::String);
    case Type::Kind::Optional:
      return 1;
    case Type::Kind::List:
      return 4;
    case Type::Kind::Object: {
      std::uint64_t total = 0;
      for (const FieldDef& member : type.members()) total += min_encoded_size(member.type);
      return total;
    }
  }
  return 0;
}

// One encode or decode call: counts the zero-byte list elements across all nested lists, so
// that lists inside lists cannot multiply the cap.
struct ZeroByteBudget {
  std::size_t used = 0;
  // Decoded objects without members share one immutable empty row.
  std::shared_ptr<const Row> empty_row;

  bool take(std::size_t count) {
    if (count > kMaxZeroByteListElements - used) return false;
    used += count;
    return true;
  }
};

Status encode_value(Bytes& out, ValueView value, const Type& type, ZeroByteBudget& budget) {
  if (value.is_null()) {
    if (type.kind() != Type::Kind::Optional) return mismatch();
    out.push_back(0);
    return ok_status();
  }
  const Type* t = &type;
  while (t->kind() == Type::Kind::Optional) {
    out.push_back(1);
    t = &t->inner();
  }
  if (t->is_primitive()) return encode_tagged_scalar(out, value, *t);
  switch (t->kind()) {
    case Type::Kind::List: {
      if (value.number() != ValueNumber::List) return mismatch();
      const ValueView::ListRange list = value.list();
      QUARN_TRY(check_encoded_length(list.size()));
      // What the decoder would refuse is not written.
      if (min_encoded_size(t->inner()) == 0 && !budget.take(list.size())) return mismatch();
      ByteWriter(out).put_u32(static_cast<std::uint32_t>(list.size()));
      for (const ValueView element : list)
        QUARN_TRY(encode_value(out, element, t->inner(), budget));
      return ok_status();
    }
    case Type::Kind::Object: {
      if (value.number() != ValueNumber::Object) return mismatch();
      const RowView row = value.object();
      for (const FieldDef& member : t->members()) {
        const std::optional<ValueView> found = row.find(member.path.first());
        if (!found) return truncated();
        QUARN_TRY(encode_value(out, *found, member.type, budget));
      }
      return ok_status();
    }
    case Type::Kind::Enum:
      if (value.number() != ValueNumber::String) return mismatch();
      return encode_tagged_scalar(out, value, Type(Type::Kind::String));
    default:
      return mismatch();
  }
}

// A list's element count, refused (TruncatedRecordPayload) when the remaining bytes cannot
// hold that many elements, or when it would take the budget past its cap of zero-byte ones.
Result<std::uint32_t> take_list_count(Cursor& reader, const Type& list, ZeroByteBudget& budget) {
  QUARN_ASSIGN_OR_RETURN(const std::uint32_t count, reader.take_u32());
  const std::uint64_t min_size = min_encoded_size(list.inner());
  if (min_size == 0) {
    if (!budget.take(count)) return truncated();
  } else if (count > reader.remaining() / min_size) {
    return truncated();
  }
  return count;
}

// The one reading of a row value, its checks in order, handing what it read to a sink that
// builds the value (ValueSink) or writes its image (ValueImageSink). An object's members are always
// built: the image orders them by name, not in the type's order.
template <class Sink>
Result<typename Sink::Out> decode_value(Cursor& reader, const Type& type, ZeroByteBudget& budget,
                                        Sink& sink);

// Builds the RowValue.
struct ValueSink {
  using Out = RowValue;
  Result<RowValue> scalar(Cursor& reader, const Type& type) {
    QUARN_ASSIGN_OR_RETURN(const ScalarValue scalar, decode_tagged_scalar(reader, type));
    return RowValue(scalar);
  }
  RowValue null() { return RowValue(RowValue::Null{}); }
  RowValue::List open_list(std::uint32_t count, std::size_t remaining) {
    RowValue::List list;
    list.reserve(std::min({static_cast<std::size_t>(count), kMaxListReserve, remaining}));
    return list;
  }
  Status add_element(RowValue::List& list, Result<RowValue> element) {
    if (!element.ok()) return std::move(element).error();
    list.push_back(std::move(element).value());
    return ok_status();
  }
  RowValue close_list(RowValue::List list) { return RowValue(std::move(list)); }
  RowValue object(Row row, ZeroByteBudget& budget) {
    // Only an object type without members decodes to an empty row.
    if (row.empty()) {
      if (!budget.empty_row) budget.empty_row = std::make_shared<const Row>();
      return RowValue(RowValue::Object{budget.empty_row});
    }
    return RowValue::object(std::move(row));
  }
};

// Appends the value's image to out. It writes only what decode_value has read and checked, so
// the image is valid whatever the stored bytes held; out keeps a partial image on an error.
struct ValueImageSink {
  using Out = void;
  Bytes& out;
  Status scalar(Cursor& reader, const Type& type) {
    return decode_tagged_scalar_packed(reader, type, out);
  }
  Status null() {
    packed_build::null(out);
    return ok_status();
  }
  std::size_t open_list(std::uint32_t count, std::size_t) {
    return packed_build::open_list(out, count);
  }
  // The element is already written.
  Status add_element(std::size_t, Status element) { return element; }
  Status close_list(std::size_t at) {
    packed_build::close_list(out, at);
    return ok_status();
  }
  Status object(const Row& row, ZeroByteBudget&) {
    packed_build::object(out, row);
    return ok_status();
  }
};

template <class Sink>
Result<typename Sink::Out> decode_value(Cursor& reader, const Type& type, ZeroByteBudget& budget,
                                        Sink& sink) {
  if (type.is_primitive()) return sink.scalar(reader, type);
  switch (type.kind()) {
    case Type::Kind::Optional: {
      QUARN_ASSIGN_OR_RETURN(const std::uint8_t flag, reader.take_u8());
      if (flag == 0) return sink.null();
      if (flag != 1) return mismatch();
      return decode_value(reader, type.inner(), budget, sink);
    }
    case Type::Kind::List: {
      QUARN_ASSIGN_OR_RETURN(const std::uint32_t count, take_list_count(reader, type, budget));
      auto list = sink.open_list(count, reader.remaining());
      for (std::uint32_t i = 0; i < count; ++i) {
        QUARN_TRY(sink.add_element(list, decode_value(reader, type.inner(), budget, sink)));
      }
      return sink.close_list(std::move(list));
    }
    case Type::Kind::Object: {
      Row row;
      ValueSink members;
      for (const FieldDef& member : type.members()) {
        QUARN_ASSIGN_OR_RETURN(RowValue v, decode_value(reader, member.type, budget, members));
        row.insert_or_assign(member.path.first(), std::move(v));
      }
      return sink.object(std::move(row), budget);
    }
    case Type::Kind::Enum:
      return sink.scalar(reader, Type(Type::Kind::String));
    default:
      return mismatch();
  }
}

}  // namespace

Status encode_row_value(Bytes& out, const RowValue& value, const Type& type) {
  // Encoded from its image, so that there is one writer of the format.
  Bytes image;
  append_packed_value(image, value);
  return encode_row_value(out, ValueView(image.data()), type);
}

Status encode_row_value(Bytes& out, ValueView value, const Type& type) {
  ZeroByteBudget budget;
  return encode_value(out, value, type, budget);
}

Result<RowValue> decode_row_value(record::scalar::Cursor& reader, const Type& type) {
  ZeroByteBudget budget;
  ValueSink sink;
  return decode_value(reader, type, budget, sink);
}

Status decode_row_value_packed(record::scalar::Cursor& reader, const Type& type, Bytes& out) {
  ZeroByteBudget budget;
  ValueImageSink sink{out};
  return decode_value(reader, type, budget, sink);
}

}  // namespace quarn
