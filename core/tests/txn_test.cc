// The transaction-marker payload: golden bytes, ids, and each rejection in check order.
#include "txn.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace quarn {
namespace txn_test {
namespace {

using ::quarn::testing::ErrorRenders;
using ::quarn::testing::IsOkAndHolds;

// This is the encoding of id 0x0102030405060708. The reject cases edit copies of it, so each index
// they touch depends on this layout.
const Bytes kGolden = {0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0x5e, 0x26, 0x63, 0x00, 0x00};

TEST(TxnPayloadTest, EncodesGoldenBytes) {
  // Both overloads are checked: the one that returns a new buffer and the one that appends to a
  // given buffer.
  EXPECT_EQ(encode_txn_payload_v0(0x0102030405060708), kGolden);
  // The leading {1, 2} check that the appending form keeps what out already held and adds the 24
  // bytes after it.
  Bytes out = {1, 2};
  encode_txn_payload_v0(0x0102030405060708, out);
  EXPECT_EQ(Bytes(out.begin() + 2, out.end()), kGolden);
}

TEST(TxnPayloadTest, RoundTripsIds) {
  // Zero, one, the top bit alone and the maximum cover both ends of the range and the highest bit.
  for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 63,
                           std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_THAT(decode_txn_payload_v0(encode_txn_payload_v0(id)), IsOkAndHolds(id));
  }
}

TEST(TxnPayloadTest, LastTwoBytesAreNotLookedAt) {
  // Bytes 22 and 23 change and the decode still succeeds, so neither the length check nor the CRC
  // check covers them.
  Bytes b = kGolden;
  b[22] = 0xFF;
  b[23] = 0x7F;
  EXPECT_THAT(decode_txn_payload_v0(b), IsOkAndHolds(0x0102030405060708u));
}

struct RejectCase {
  const char* name;
  Bytes input;
  const char* text;
};

class TxnPayloadRejectTest : public ::testing::TestWithParam<RejectCase> {};

// The whole rendered text must match, including the "format error:" prefix.
TEST_P(TxnPayloadRejectTest, FailsWithExactError) {
  EXPECT_THAT(decode_txn_payload_v0(GetParam().input), ErrorRenders(GetParam().text));
}

// This applies edit to a copy of kGolden, so each case is the golden payload with a single change.
template <class F>
Bytes edited(F edit) {
  Bytes b = kGolden;
  edit(b);
  return b;
}

// The cases run in check order: length, then version, then CRC. The version edits leave a stale
// CRC yet report the version, and a nonzero byte at 13, inside a run of zeros, still trips the
// CRC.
INSTANTIATE_TEST_SUITE_P(
    InCheckOrder, TxnPayloadRejectTest,
    ::testing::Values(
        RejectCase{"Empty",
                   {},
                   "format error: invalid transaction marker payload: expected 24 bytes, got 0"},
        RejectCase{"TwentyThree", edited([](Bytes& b) { b.pop_back(); }),
                   "format error: invalid transaction marker payload: expected 24 bytes, got 23"},
        RejectCase{"TwentyFive", edited([](Bytes& b) { b.push_back(0); }),
                   "format error: invalid transaction marker payload: expected 24 bytes, got 25"},
        // The stored CRC is stale after the edit: the version is checked first.
        RejectCase{"VersionOne", edited([](Bytes& b) { b[0] = 1; }),
                   "format error: invalid transaction marker payload: unsupported txn payload "
                   "version 1"},
        RejectCase{"VersionHighByte", edited([](Bytes& b) { b[1] = 0xFF; }),
                   "format error: invalid transaction marker payload: unsupported txn payload "
                   "version 65280"},
        RejectCase{"IdBitFlip", edited([](Bytes& b) { b[2] ^= 1; }),
                   "format error: invalid transaction marker payload: txn payload crc mismatch"},
        RejectCase{"ZeroAreaCountsThroughCrc", edited([](Bytes& b) { b[13] = 9; }),
                   "format error: invalid transaction marker payload: txn payload crc mismatch"},
        RejectCase{"StoredCrcBitFlip", edited([](Bytes& b) { b[21] ^= 0x80; }),
                   "format error: invalid transaction marker payload: txn payload crc mismatch"}),
    [](const ::testing::TestParamInfo<RejectCase>& param) {
      // The case name becomes the generated test's suffix, so it must be unique and made only of
      // letters, digits and underscores.
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace txn_test
}  // namespace quarn
