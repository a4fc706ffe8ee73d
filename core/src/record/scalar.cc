// Scalar values and their canonical key bytes.
#include "record/scalar.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace quarn {

namespace {

std::string decimal_list(const std::uint8_t* data, std::size_t size) {
  // Example: the bytes {1, 255} give "[1, 255]", and zero bytes give "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < size; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(data[i]);
  }
  out += "]";
  return out;
}

}  // namespace

quarn::Bytes ScalarValue::canonical_key_bytes() const {
  quarn::Bytes out;
  append_canonical_key_bytes(out);
  return out;
}

void ScalarValue::append_canonical_key_bytes(quarn::Bytes& out) const {
  ByteWriter w(out);
  std::visit(Overloaded{
                 [&](const Bool& v) {
                   // A bool's key is two bytes: a zero byte, then 0x01 for true or 0x00 for false.
                   w.put_u8(0x00);
                   w.put_u8(v.value ? 0x01 : 0x00);
                 },
                 [&](const Int64& v) { w.put_i64(v.value); },
                 [&](const Uint64& v) { w.put_u64(v.value); },
                 [&](const Float64& v) { w.put_f64(v.value); },
                 [&](const String& v) { w.put_bytes(v.value); },
                 [&](const Bytes& v) { w.put_bytes(ByteSpan(v.value)); },
                 [&](const Uuid& v) { w.put_bytes(ByteSpan(v.value)); },
                 [&](const Timestamp& v) { w.put_i64(v.value); },
             },
             value_);
}

bool ScalarValue::operator==(const ScalarValue& other) const { return value_ == other.value_; }

std::string ScalarValue::debug() const {
  return std::visit(
      Overloaded{
          [](const Bool& v) { return std::string("Bool(") + (v.value ? "true" : "false") + ")"; },
          [](const Int64& v) { return "Int64(" + std::to_string(v.value) + ")"; },
          [](const Uint64& v) { return "Uint64(" + std::to_string(v.value) + ")"; },
          [](const Float64& v) { return "Float64(" + debug_f64(v.value) + ")"; },
          [](const String& v) { return "String(" + debug_string(v.value) + ")"; },
          [](const Bytes& v) {
            return "Bytes(" + decimal_list(v.value.data(), v.value.size()) + ")";
          },
          [](const Uuid& v) {
            return "Uuid(" + decimal_list(v.value.data(), v.value.size()) + ")";
          },
          [](const Timestamp& v) { return "Timestamp(" + std::to_string(v.value) + ")"; },
      },
      value_);
}

std::string debug_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const double magnitude = std::fabs(value);
  // Scientific form for magnitudes of at least 1e16 or nonzero below 1e-4; zero and everything
  // between take the fixed form below.
  if (magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4)) {
    // Shortest round-trip digits; the library writes "1.5e-07" and "1e+16", we want
    // "1.5e-7" and "1e16".
    const auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    QUARN_CHECK(ec == std::errc(), "to_chars of a double");
    const std::string text(buf, end);
    const std::size_t e = text.find('e');
    // Keeps the mantissa and the 'e'; only the exponent's sign and digits are rewritten.
    std::string out = text.substr(0, e + 1);
    std::size_t i = e + 1;
    if (text[i] == '-') {
      out += '-';
      ++i;
    } else if (text[i] == '+') {
      ++i;
    }
    while (i + 1 < text.size() && text[i] == '0') ++i;
    out.append(text, i, std::string::npos);
    return out;
  }
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  QUARN_CHECK(ec == std::errc(), "to_chars of a double");
  std::string out(buf, end);
  // Shortest fixed form writes whole values without a point, e.g. 42.0 as "42", so ".0" is added
  // to give "42.0"; "0.5" is kept as it is.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

Status check_encoded_length(std::size_t length) {
  // The length is widened to 64 bits before it is compared; any length above kMaxEncodedLength is
  // reported as RecordTypeMismatch, not as a separate error.
  if (static_cast<std::uint64_t>(length) > kMaxEncodedLength) {
    return FormatError::RecordTypeMismatch{};
  }
  return ok_status();
}

}  // namespace quarn
