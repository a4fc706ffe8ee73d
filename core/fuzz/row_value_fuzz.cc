// The row-value and tagged-scalar decoders against the field types of a decoded collection.
// Input: [u16 n][catalog payload of n bytes][field number][value bytes]. A decoded value
// encodes, and that encoding decodes whole and encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "bytes.h"
#include "fuzz_support.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "record/value_codec.h"
#include "spill_internal.h"

namespace quarn::fuzz {
namespace {

// Types that repeat a member name are skipped because the later member's value wins on decode, so
// re-encoding would not give stable bytes. Trailing input bytes after the value are allowed. The
// property compares the first and second encodings, not the input.
void check_row_value(ByteSpan bytes, const Type& type) {
  if (repeats_member_names(type)) return;
  record::scalar::Cursor reader(bytes);
  Result<RowValue> value = decode_row_value(reader, type);
  if (!value.ok()) return;
  Bytes once;
  require(encode_row_value(once, value.value(), type).ok());
  record::scalar::Cursor again(once);
  Result<RowValue> reread = decode_row_value(again, type);
  // The re-decode must consume the whole first encoding, leaving nothing unread.
  require(reread.ok() && again.remaining() == 0);
  Bytes twice;
  require(encode_row_value(twice, reread.value(), type).ok());
  require(once == twice);
}

// Round-trip identity here is judged by canonical key bytes and sort key rather than by the
// encoded bytes themselves.
void check_tagged_scalar(ByteSpan bytes, const Type& type) {
  record::scalar::Cursor reader(bytes);
  Result<ScalarValue> value = decode_tagged_scalar(reader, type);
  if (!value.ok()) return;
  Bytes once;
  require(encode_tagged_scalar(once, value.value(), type).ok());
  record::scalar::Cursor again(once);
  Result<ScalarValue> reread = decode_tagged_scalar(again, type);
  require(reread.ok() && again.remaining() == 0);
  require(reread.value().canonical_key_bytes() == value.value().canonical_key_bytes());
  require(sort_key(reread.value()) == sort_key(value.value()));
  (void)value.value().debug();
}

void run(ByteSpan input) {
  const auto split = split_prefixed(input);
  if (!split || split->second.empty()) return;
  const std::optional<CollectionInfo> info = collection_from_catalog_payload(split->first);
  if (!info || info->fields.empty()) return;
  // The first byte picks the field, for example 13 with 10 fields selects field 3. Both decoders
  // then receive the same remaining bytes.
  const FieldDef& field = info->fields[split->second[0] % info->fields.size()];
  const ByteSpan value = split->second.subspan(1);
  check_row_value(value, field.type);
  check_tagged_scalar(value, field.type);
}

}  // namespace
}  // namespace quarn::fuzz

// Every input returns 0. Failures surface only through require.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarn::fuzz::run(quarn::ByteSpan(data, size));
  return 0;
}
