// Row records decoded straight into the row images the state stores, for the common shapes of a
// collection: value fields of primitives, enums, optionals, lists and objects, nested. Replay
// decodes one record after another of the same few definitions, so the work that depends only on
// the definition (which value goes where in the image, the names' bytes, the order of an
// object's members) is done once per definition, not once per record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "record/scalar.h"
#include "schema.h"

namespace quarn {

// A row operation other than a delete, as replay stores it. Reused from one record to the next,
// so that a decode allocates nothing once the buffers have grown.
struct DecodedRecordImage {
  std::uint32_t collection_id = 0;
  std::uint32_t schema_version = 0;
  std::uint8_t op = 0;
  Bytes key;  // the primary key's canonical key bytes
  // The stored row image, primary key included.
  ByteSpan image() const { return ByteSpan(buffer.data(), image_size); }

  // The image is the first image_size bytes; the buffer only grows.
  Bytes buffer;
  std::size_t image_size = 0;
  // Where each value field's value lies in the payload, while a decode runs.
  struct ValueAt {
    bool present;
    std::size_t at;
    std::size_t size;
  };
  std::vector<ValueAt> values;
};

// How the records of one collection definition become row images.
class RecordImagePlan {
 public:
  // Nothing when the definition is of another shape: a field path of more than one segment; a
  // primary key that is no primitive; an object type whose members are not listed in strictly
  // ascending name order, or have paths of more than one segment, or that takes no payload
  // bytes (one without members, or whose members all are such). REQUIRES: primary_def is the
  // definition of the primary field among fields.
  static std::optional<RecordImagePlan> make(const std::string& primary,
                                             const FieldDef& primary_def,
                                             const std::vector<FieldDef>& fields);

  // Decodes a version-2 payload of this definition into out: the collection id, schema version
  // and operation, the canonical key bytes of the primary key, and exactly the image that
  // decode_record_payload_packed builds. False (out then unspecified) for every other payload:
  // another version, a delete, any byte that decoder would refuse. The caller then runs that
  // decoder, which gives the result or the exact error; so this need not say why.
  bool decode(ByteSpan payload, DecodedRecordImage& out) const;

 private:
  static constexpr std::uint32_t kFlat = UINT32_MAX;

  struct Field {
    Type::Kind kind;  // the primitive read: an enum reads as a String
    bool optional;
    // Its name as the image writes it (LEB128 length and bytes), in names_.
    std::uint32_t name_at;
    std::uint32_t name_size;
    // A value of any other type: its node in nodes_; kFlat for a primitive or an optional one,
    // read by kind and optional alone.
    std::uint32_t node = kFlat;
  };

  // How a value of one type is read and written.
  struct Node {
    enum class Shape : std::uint8_t { Primitive, Optional, List, Object };
    Shape shape;
    Type::Kind kind;  // Primitive: the primitive read (an enum reads as a String)
    // Optional and List: the node of the value or element. Object: its first member in
    // members_; the members follow it, in payload order, which is also their name order.
    std::uint32_t inner = 0;
    std::uint32_t member_count = 0;
    // Object: the image's member count (LEB128), in names_.
    std::uint32_t count_at = 0;
    std::uint32_t count_size = 0;
    // The fewest payload bytes a value takes (more than zero): a list count beyond what the
    // rest of the payload can hold is refused before its elements are read.
    std::uint64_t min_size = 0;
    // The most bytes a value's image takes beyond its payload bytes, per value.
    std::uint64_t extra = 0;
  };
  struct Member {
    std::uint32_t node;
    // Its name as the image writes it, in names_.
    std::uint32_t name_at;
    std::uint32_t name_size;
  };

  RecordImagePlan() = default;
  // The node reading values of type, added after the nodes of what it holds; nothing for a type
  // the plan does not take.
  std::optional<std::uint32_t> add_node(const Type& type);
  // The node of a primitive read by kind.
  static Node primitive_node(Type::Kind kind);
  // The node of an optional or list type, its value's or element's added first.
  std::optional<Node> wrapping_node(const Type& type);
  // The node of an object type, its members' added first.
  std::optional<Node> object_node(const Type& type);
  using ValueAt = DecodedRecordImage::ValueAt;
  // The steps of decode(), each false for a payload it declines, moving `at` past what it read:
  // the primary key, its canonical bytes into key; the value fields, in payload order, adding to
  // extra what their images may take beyond their payload bytes; then the image written.
  bool read_key(ByteSpan payload, std::size_t& at, ValueAt& pk_at, Bytes& key) const;
  bool locate_values(ByteSpan payload, std::size_t& at, std::vector<ValueAt>& values,
                     std::size_t& extra) const;
  void write_image(ByteSpan payload, const ValueAt& pk_at, std::size_t extra,
                   DecodedRecordImage& out) const;
  // Checks one value of the node at in, as the general decoder does, moving past it; adds to
  // extra what its image may take beyond its payload bytes. False for anything that decoder
  // would refuse (and possibly for more).
  bool check(std::uint32_t node, ByteSpan payload, std::size_t& at, std::size_t& extra) const;
  // Writes the image of one value that check() took, from its payload bytes at from; where the
  // payload bytes and the image end.
  const std::uint8_t* put(std::uint32_t node, const std::uint8_t* from, std::uint8_t*& to) const;

  Type pk_type_ = Type(Type::Kind::Int64);
  // The value fields in payload order, then the primary key.
  std::vector<Field> fields_;
  std::vector<Node> nodes_;
  std::vector<Member> members_;
  // The index in fields_ of each field of the image, in the image's name order; of a name
  // listed twice only the later listing.
  std::vector<std::uint32_t> image_order_;
  Bytes names_;
  // The image's field count, as the image writes it.
  Bytes count_;
};

}  // namespace quarn
