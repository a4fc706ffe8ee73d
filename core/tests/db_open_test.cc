// The open sequence: new images, the 0.2 rewrite, rejected images, recovery cuts, files.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/database.h"
#include "db/open.h"
#include "db/replay_pipeline.h"
#include "durable_file.h"
#include "manifest.h"
#include "superblock.h"
#include "testing/database_peer.h"
#include "testing/db.h"
#include "testing/db_state.h"
#include "testing/fault_store.h"
#include "testing/log_images.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/threads.h"

QUARN_TEST_FILE_STARTS_THREADS();

namespace quarn {
namespace db_open_test {
namespace {

using testing::ErrorRenders;
using testing::FaultStore;
using testing::IsOk;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The 8274 bytes of a new image, put together from the fixed records.
Bytes expected_new_image(std::uint16_t minor) {
  Bytes image;
  FileHeader header;
  header.minor = minor;
  encode_file_header(header, image);
  Superblock a;
  a.generation = 1;
  encode_superblock(a, image);
  Superblock b;
  b.generation = 2;
  b.manifest_offset = kDataStart;
  b.manifest_len = 18;
  encode_superblock(b, image);
  testing::append(image, testing::segment(SegmentType::Manifest,
                                          ManifestV0::encode(kDataStart, kManifestSegmentLen)));
  return image;
}

TEST(OpenTest, NewImageIsTheFixedAreaAndOneManifest) {
  ASSERT_OK_AND_ASSIGN(Database<VecStore> db, Database<VecStore>::open_in_memory());
  EXPECT_EQ(db.snapshot_bytes(), expected_new_image(6));
  EXPECT_EQ(db.format_minor(), 6);
  EXPECT_EQ(db.path(), ":memory:");
  EXPECT_EQ(db.catalog().next_id(), 1u);
  EXPECT_EQ(testing::latest_of(db).size(), 0u);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.last_txn_id(), 0u);
  EXPECT_EQ(db.data_start(), kDataStart);
}

TEST(OpenTest, NewImageIsSyncedTwice) {
  ASSERT_OK_AND_ASSIGN(Database<FaultStore> db,
                       Database<FaultStore>::open_with_store("x", FaultStore()));
  EXPECT_EQ(db.store().syncs(), 2u);
  EXPECT_EQ(db.store().synced_bytes(), expected_new_image(6));
}

TEST(OpenTest, EmptySnapshotGivesNewImageAndSnapshotReopensUnchanged) {
  ASSERT_OK_AND_ASSIGN(Database<VecStore> db, Database<VecStore>::from_snapshot_bytes({}));
  const Bytes image = std::move(db).into_snapshot_bytes();
  ASSERT_EQ(image.size(), 8274u);
  FaultStore store(image);
  ASSERT_OK_AND_ASSIGN(Database<FaultStore> reopened,
                       Database<FaultStore>::open_with_store("x", std::move(store)));
  EXPECT_EQ(reopened.store().mutations(), 0u);
  EXPECT_EQ(reopened.store().bytes(), image);
}

TEST(OpenTest, Minor2HeaderAloneIsRewrittenAsMinor3) {
  Bytes header;
  encode_file_header(FileHeader{0, 32, 0, 2}, header);
  ASSERT_OK_AND_ASSIGN(Database<VecStore> db, Database<VecStore>::from_snapshot_bytes(header));
  EXPECT_EQ(db.format_minor(), 3);
  EXPECT_EQ(db.snapshot_bytes(), expected_new_image(3));
}

struct RejectedImage {
  const char* name;
  Bytes image;
  const char* error;
};

Bytes header_bytes(std::uint16_t major, std::uint16_t minor) {
  Bytes out;
  encode_file_header(FileHeader{0, 32, major, minor}, out);
  return out;
}

Bytes with_size(Bytes bytes, std::size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

Bytes slots_zeroed() {
  Bytes image = testing::image_with_log(6);
  std::fill(image.begin() + kSuperblockSlotAOffset, image.begin() + kDataStart, 0);
  return image;
}

// A new image whose header never arrived, one byte behind it not the layout's.
Bytes foreign_after_zero_header() {
  Bytes image = expected_new_image(6);
  std::fill(image.begin(), image.begin() + kFileHeaderSize, 0);
  image[5000] ^= 0xEE;
  return image;
}

class OpenRejectsTest : public ::testing::TestWithParam<RejectedImage> {};

TEST_P(OpenRejectsTest, FailsWithItsError) {
  EXPECT_THAT(Database<VecStore>::from_snapshot_bytes(GetParam().image),
              ErrorRenders(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Images, OpenRejectsTest,
    ::testing::Values(
        RejectedImage{"OneByte", Bytes(1, 'Q'),
                      "format error: truncated header: got 1 bytes, expected 32"},
        RejectedImage{"TenBytes", Bytes(10, 0),
                      "format error: truncated header: got 10 bytes, expected 32"},
        RejectedImage{"ThirtyOneBytes", with_size(header_bytes(0, 6), 31),
                      "format error: truncated header: got 31 bytes, expected 32"},
        RejectedImage{"BadMagic", with_size(Bytes{'Q', 'D', 'B', '1'}, 8274),
                      "format error: bad magic bytes: expected \"QDB0\", got [51, 44, 42, 31]"},
        RejectedImage{"Major1", header_bytes(1, 6), "format error: unsupported format version 1.6"},
        RejectedImage{"Minor7", header_bytes(0, 7), "format error: unsupported format version 0.7"},
        RejectedImage{"Minor1", header_bytes(0, 1), "format error: unsupported format version 0.1"},
        RejectedImage{"Minor2WithTrailingByte", with_size(header_bytes(0, 2), 33),
                      "format error: unsupported format version 0.2"},
        RejectedImage{"Minor4Of8000Bytes", with_size(header_bytes(0, 4), 8000),
                      "format error: truncated superblock: got 8000 bytes, expected 8224"},
        RejectedImage{"HeaderAloneMinor6", header_bytes(0, 6),
                      "format error: truncated superblock: got 32 bytes, expected 8224"},
        RejectedImage{"HeaderAndZeroByteAt8223", with_size(header_bytes(0, 6), 8224),
                      "format error: superblock checksum mismatch"},
        RejectedImage{"BothSlotsZeroed", slots_zeroed(),
                      "format error: superblock checksum mismatch"},
        // Zeros before what no layout writes, or at a length no layout cut short leaves.
        RejectedImage{"ZeroHeaderBeforeForeignBytes", foreign_after_zero_header(),
                      "format error: bad magic bytes: expected \"QDB0\", got [00, 00, 00, 00]"},
        RejectedImage{"ZeroHeaderInsideASector", Bytes(4000, 0),
                      "format error: bad magic bytes: expected \"QDB0\", got [00, 00, 00, 00]"}),
    [](const ::testing::TestParamInfo<RejectedImage>& p) { return std::string(p.param.name); });

TEST(OpenTest, EitherValidSlotServes) {
  for (const std::uint64_t slot : {kSuperblockSlotAOffset, kSuperblockSlotBOffset}) {
    Bytes image = testing::image_with_log(6);
    image[slot + 8] ^= 1;
    EXPECT_THAT(Database<VecStore>::from_snapshot_bytes(image), IsOk());
  }
}

TEST(OpenTest, SuperblockManifestPointerPastTheEndDoesNotMatter) {
  Bytes image = testing::image_with_log(6);
  Superblock b;
  b.generation = 9;
  b.manifest_offset = 1 << 30;
  b.manifest_len = 18;
  const Bytes slot = b.encode();
  std::copy(slot.begin(), slot.end(), image.begin() + kSuperblockSlotBOffset);
  EXPECT_THAT(Database<VecStore>::from_snapshot_bytes(image), IsOk());
}

TEST(OpenTest, TornTailIsCutAndSynced) {
  Bytes log = testing::segment(SegmentType::Catalog, testing::create_users());
  const Bytes good = testing::image_with_log(5, log);
  Bytes torn = good;
  testing::append(
      torn,
      ByteSpan(testing::segment(SegmentType::Record, testing::user_record(1, "a"))).first(40));
  ASSERT_OK_AND_ASSIGN(Database<FaultStore> db,
                       Database<FaultStore>::open_with_store("x", FaultStore(torn)));
  EXPECT_EQ(db.store().bytes(), good);
  EXPECT_EQ(db.store().synced_bytes(), good);
  EXPECT_EQ(db.store().truncates(), 1u);
  EXPECT_EQ(db.catalog().collections().size(), 1u);
  EXPECT_EQ(db.format_minor(), 5);
}

TEST(OpenTest, UnfinishedTransactionIsCutToItsBegin) {
  Bytes log;
  testing::append(log, testing::marker(SegmentType::TxnBegin, 1));
  testing::append(log, testing::segment(SegmentType::Catalog, testing::create_users()));
  const Bytes good = testing::image_with_log(6);
  ASSERT_OK_AND_ASSIGN(Database<VecStore> db,
                       Database<VecStore>::from_snapshot_bytes(testing::image_with_log(6, log)));
  EXPECT_EQ(db.snapshot_bytes(), good);
  EXPECT_TRUE(db.catalog().collections().empty());
}

TEST(OpenTest, FailedRecoveryTruncationFailsTheOpen) {
  Bytes torn = testing::image_with_log(6);
  torn.push_back(0x51);
  FaultStore store(torn);
  store.fail_truncate_at(1);
  EXPECT_THAT(Database<FaultStore>::open_with_store("x", std::move(store)),
              ErrorRenders("i/o error: Input/output error (os error 5)"));
}

// An image with a torn record behind its log.
Bytes torn_image() {
  Bytes torn = testing::image_with_log(6);
  testing::append(
      torn,
      ByteSpan(testing::segment(SegmentType::Record, testing::user_record(1, "a"))).first(40));
  return torn;
}

// One fault in the open of a fault store, which the open fails with.
struct OpenFault {
  const char* name;
  Bytes image;
  std::function<void(FaultStore&)> arm;
  const char* error;
};

class OpenFaultTest : public ::testing::TestWithParam<OpenFault> {};

TEST_P(OpenFaultTest, FailsTheOpenWithTheStoresError) {
  FaultStore store(GetParam().image);
  GetParam().arm(store);
  EXPECT_THAT(Database<FaultStore>::open_with_store("x", std::move(store)),
              ErrorRenders(GetParam().error));
}

constexpr const char* kEio = "i/o error: Input/output error (os error 5)";
constexpr const char* kEnospc = "i/o error: No space left on device (os error 28)";

INSTANTIATE_TEST_SUITE_P(
    Faults, OpenFaultTest,
    ::testing::Values(
        OpenFault{"HeaderRead", testing::image_with_log(6),
                  [](FaultStore& s) { s.fail_read_at(1); }, kEio},
        // The read of the whole image into memory, after the header's.
        OpenFault{"CopyRead", torn_image(), [](FaultStore& s) { s.fail_read_at(2); }, kEio},
        OpenFault{"SyncOfTheTailCut", torn_image(),
                  [](FaultStore& s) { s.fail_sync_at(1, IoError::from_errno(ENOSPC)); }, kEnospc},
        // A layout is read again as any image is.
        OpenFault{"ReadAfterTheNewImage", Bytes{}, [](FaultStore& s) { s.fail_read_at(1); }, kEio},
        OpenFault{"ReadAfterThe0_2Rewrite", header_bytes(0, 2),
                  [](FaultStore& s) { s.fail_read_at(2); }, kEio}),
    [](const ::testing::TestParamInfo<OpenFault>& p) { return std::string(p.param.name); });

// Each write and sync of a layout the open makes, failed in turn, fails the open with its error.
TEST(OpenTest, EachFailedLayoutStepFailsTheOpen) {
  for (const Bytes& image : {Bytes{}, header_bytes(0, 2)}) {
    std::uint64_t steps = 0;
    {
      ASSERT_OK_AND_ASSIGN(Database<FaultStore> db,
                           Database<FaultStore>::open_with_store("x", FaultStore(image)));
      steps = db.store().mutations();
    }
    // Everything behind the header, a sync, the header, a sync.
    ASSERT_EQ(steps, 4u);
    for (std::uint64_t n = 1; n <= steps; ++n) {
      SCOPED_TRACE(std::to_string(image.size()) + " bytes, step " + std::to_string(n));
      FaultStore store(image);
      store.fail_mutation_at(n, IoError::from_errno(ENOSPC));
      EXPECT_THAT(Database<FaultStore>::open_with_store("x", std::move(store)),
                  ErrorRenders(kEnospc));
    }
  }
}

// Every prefix of the writes of a creation, and what survives a crash after each failure: the
// header goes last, so whatever is left opens as a new image.
TEST(OpenTest, InterruptedCreationLeavesAnImageThatOpensOrFailsAsExpected) {
  std::uint64_t steps = 0;
  {
    FaultStore clean;
    ASSERT_OK(write_new_image(clean));
    steps = clean.mutations();
  }
  // Everything behind the header, a sync, the header, a sync.
  ASSERT_EQ(steps, 4u);
  for (std::uint64_t n = 1; n <= steps; ++n) {
    SCOPED_TRACE(n);
    FaultStore store;
    store.fail_mutation_at(n);
    EXPECT_FALSE(write_new_image(store).ok());
    for (const Bytes& left : {store.bytes(), store.crash()}) {
      ASSERT_OK_AND_ASSIGN(Database<VecStore> opened,
                           Database<VecStore>::from_snapshot_bytes(left));
      EXPECT_EQ(opened.snapshot_bytes(), expected_new_image(6));
    }
  }
}

// What a power cut leaves of a layout in place, which writes everything behind the header and
// syncs before it writes the header: the old header (zeros in a file that was empty, or the 0.2
// header), and behind it the layout's bytes in part, cut at a sector or still zero. The open lays
// it out again; a reader that may not lay out a 0.2 image leaves the file as it is.
struct InterruptedLayout {
  const char* name;
  std::uint16_t minor;  // of the image the open makes
  std::size_t length;
  std::size_t zeroed_from;  // layout bytes from here on never arrived
};

class InterruptedLayoutTest : public ::testing::TestWithParam<InterruptedLayout> {};

TEST_P(InterruptedLayoutTest, OpensAsTheImageTheLayoutMakes) {
  const InterruptedLayout& c = GetParam();
  Bytes left = expected_new_image(c.minor);
  left.resize(c.length);
  std::fill(left.begin() + static_cast<std::ptrdiff_t>(c.zeroed_from), left.end(), 0);
  if (c.minor == 6) {
    std::fill(left.begin(), left.begin() + kFileHeaderSize, 0);
  } else {
    left[kFileHeaderMinorAt] = static_cast<std::uint8_t>(kFormatMinorHeaderOnly);
  }
  ASSERT_OK_AND_ASSIGN(Database<VecStore> memory, Database<VecStore>::from_snapshot_bytes(left));
  EXPECT_EQ(memory.snapshot_bytes(), expected_new_image(c.minor));

  TempDir dir;
  const std::filesystem::path path = dir.file("db");
  write_file(path, left);
  {
    ASSERT_OK_AND_ASSIGN(Database<FileStore> reader,
                         Database<FileStore>::open_for_reading(path.string()));
    EXPECT_EQ(reader.format_minor(), c.minor);
    EXPECT_TRUE(reader.catalog().collections().empty());
  }
  // A reader gives an empty file its image, and leaves a 0.2 header as it is.
  EXPECT_EQ(read_file(path), c.minor == 6 ? expected_new_image(6) : left);
  ASSERT_OK_AND_ASSIGN(Database<FileStore> db, Database<FileStore>::open(path.string()));
  EXPECT_EQ(db.format_minor(), c.minor);
  EXPECT_EQ(read_file(path), expected_new_image(c.minor));
  ASSERT_OK(db.register_collection_with_indexes("users", testing::users_fields(), {}, "id"));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, InterruptedLayoutTest,
    ::testing::Values(InterruptedLayout{"WholeBehindAZeroHeader", 6, 8274, 8274},
                      InterruptedLayout{"ZerosBehindAZeroHeader", 6, 8274, 32},
                      InterruptedLayout{"TornAtASectorBehindAZeroHeader", 6, 4096, 1024},
                      InterruptedLayout{"WholeBehindA0_2Header", 3, 8274, 8274},
                      InterruptedLayout{"ZerosBehindA0_2Header", 3, 8274, 32},
                      InterruptedLayout{"TornAtASectorBehindA0_2Header", 3, 512, 512}),
    [](const ::testing::TestParamInfo<InterruptedLayout>& p) { return std::string(p.param.name); });

TEST(OpenFileTest, MissingPathBecomesANewImageFileAndReopenChangesNothing) {
  TempDir dir;
  const std::filesystem::path path = dir.file("db.quarn");
  {
    ASSERT_OK_AND_ASSIGN(Database<FileStore> db, Database<FileStore>::open(path.string()));
    EXPECT_EQ(db.path(), path.string());
    EXPECT_EQ(db.format_minor(), 6);
  }
  const Bytes image = read_file(path);
  EXPECT_EQ(image, expected_new_image(6));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  ASSERT_OK_AND_ASSIGN(Database<FileStore> again, Database<FileStore>::open(path.string()));
  EXPECT_TRUE(again.catalog().collections().empty());
  EXPECT_EQ(read_file(path), image);
}

// Replay hands back the pages of a file's image as it applies them: a log of many MiB, with
// rows replaced and deleted across transactions, reopens to the state it holds.
TEST(OpenFileTest, ALogOfManyMiBReopensToTheStateItHolds) {
  TempDir dir;
  const std::string path = dir.file("db.quarn").string();
  ASSERT_OK_AND_ASSIGN(Database<FileStore> db, Database<FileStore>::open(path));
  ASSERT_OK(db.register_collection_with_indexes("users", testing::user_fields(),
                                                testing::user_indexes(), "id"));
  for (int round = 0; round < 5; ++round) {
    ASSERT_OK(db.begin_transaction());
    for (int id = 0; id < 2000; ++id) {
      const std::string email =
          std::to_string(id) + "@" + std::string(1000, static_cast<char>('a' + round));
      ASSERT_OK(db.insert(1, testing::user(id, email)));
    }
    ASSERT_OK(db.commit_txn_staging());
    ASSERT_OK(db.delete_row(1, testing::s_i64(round)));
  }
  ASSERT_OK_AND_ASSIGN(const std::uint64_t len, db.store().len());
  ASSERT_GT(len, std::uint64_t{8} << 20);
  ASSERT_OK_AND_ASSIGN(Database<FileStore> again, Database<FileStore>::open(path));
  EXPECT_EQ(again.catalog().collections(), db.catalog().collections());
  EXPECT_EQ(testing::committed_latest_of(again), testing::committed_latest_of(db));
  // Each round puts back the row the one before deleted.
  ASSERT_EQ(again.state().row_count(1), 1999u);
  for (const auto entry : db.state().rows_of(1)) {
    const Bytes email = entry.row.find("email")->as_scalar()->canonical_key_bytes();
    const std::optional<ByteSpan> owner = again.state().unique_lookup(1, "by_email", email);
    ASSERT_TRUE(owner.has_value());
    EXPECT_TRUE(std::ranges::equal(*owner, entry.pk));
  }
}

// The one-pass open of a clean file, against the ordinary open of the same bytes.

// A log past the one-pass threshold: users (unique indexes) and tags (a non-unique index), rows
// replaced and deleted in transactions and alone, then a schema version and rows under it.
Bytes long_log_image() {
  testing::MemDb db = testing::users_db();
  const std::vector<FieldDef> tag_fields = {testing::def("id", Type(Type::Kind::Int64)),
                                            testing::def("tag", Type(Type::Kind::String))};
  db.register_collection_with_indexes(
        "tags", tag_fields, {testing::index_def("by_tag", {"tag"}, IndexKind::NonUnique)}, "id")
      .value();
  for (int round = 0; round < 4; ++round) {
    EXPECT_OK(db.begin_transaction());
    for (int id = 0; id < 1500; ++id) {
      EXPECT_OK(db.insert(1, testing::user(id, std::to_string(id) + "@" + std::to_string(round),
                                           "n" + std::to_string(id))));
      EXPECT_OK(db.insert(2, Row{{"id", testing::i64(id)},
                                 {"tag", testing::str("t" + std::to_string((id + round) % 40))}}));
    }
    EXPECT_OK(db.commit_txn_staging());
    EXPECT_OK(db.delete_row(1, testing::s_i64(round)));
    EXPECT_OK(db.delete_row(2, testing::s_i64(round * 7)));
  }
  std::vector<FieldDef> with_age = testing::user_fields();
  with_age.push_back(testing::def("age", Type::optional(Type(Type::Kind::Int64))));
  EXPECT_OK(db.register_schema_version_with_indexes(1, with_age, testing::user_indexes()));
  for (int id = 5000; id < 5010; ++id) {
    EXPECT_OK(db.insert(1, testing::user(id, std::to_string(id) + "@late")));
  }
  Bytes image = db.snapshot_bytes();
  EXPECT_GE(image.size(), kPipelinedOpenFrom);
  return image;
}

// What an open gave: its error, or the collections, the rows and what the indexes say of them.
struct OpenedState {
  std::string error;
  std::vector<CollectionInfo> collections;
  std::optional<LatestRows> latest;
  std::vector<std::optional<Bytes>> owners;             // by_email, for each users row
  std::vector<std::optional<std::vector<Bytes>>> tags;  // by_tag, for t0 to t39

  bool operator==(const OpenedState&) const = default;
};

OpenedState state_of(const Catalog& catalog, const LatestRows& latest, const IndexState& indexes) {
  OpenedState out{"", catalog.collections(), latest, {}, {}};
  for (const auto entry : latest.rows_of(1)) {
    out.owners.push_back(testing::unique_owner(
        indexes, 1, "by_email", entry.row.find("email")->as_scalar()->canonical_key_bytes()));
  }
  for (int tag = 0; tag < 40; ++tag) {
    const std::string key = "t" + std::to_string(tag);
    out.tags.push_back(indexes.non_unique_lookup(2, "by_tag", Bytes(key.begin(), key.end())));
  }
  return out;
}

template <Store S>
OpenedState opened_state(const Result<Database<S>>& opened) {
  if (!opened.ok()) return OpenedState{opened.error().render(), {}, {}, {}, {}};
  const Database<S>& db = opened.value();
  return state_of(db.catalog(), testing::latest_of(db), testing::indexes_of(db));
}

// The offset of the segment of that type in the middle of the image's log.
std::uint64_t middle_segment(const Bytes& image, SegmentType type) {
  VecStore store(image);
  const std::vector<SegmentMeta> metas = scan_segments(store, kDataStart).value();
  for (std::size_t i = metas.size() / 2; i < metas.size(); ++i) {
    if (metas[i].header.segment_type == type) return metas[i].offset;
  }
  ADD_FAILURE() << "no such segment";
  return 0;
}

struct LongImageCase {
  const char* name;
  bool clean;
  void (*damage)(Bytes&);
};

class OnePassOpenTest : public ::testing::TestWithParam<LongImageCase> {};

TEST_P(OnePassOpenTest, OpensAsTheOrdinaryOpenOfTheSameBytes) {
  Bytes image = long_log_image();
  GetParam().damage(image);
  TempDir dir;
  const std::filesystem::path path = dir.file("db");
  write_file(path, image);
  // Every mix of lanes: each lane that checks payloads sees the damage where it lies.
  for (const OpenLanes lanes :
       {OpenLanes{1, 0}, OpenLanes{2, 0}, OpenLanes{3, 0}, OpenLanes{1, 2}, OpenLanes{2, 2}}) {
    SCOPED_TRACE(::testing::Message()
                 << lanes.index << " index lanes, " << lanes.decoders << " decoders");
    FileStore store(RawFileStore::open(path.string(), OpenMode::ExistingOnly).value());
    EXPECT_EQ(replay_clean_file(store, image.size(), kOpenRingBytes, lanes).has_value(),
              GetParam().clean);
  }
  const Result<testing::MemDb> ordinary = testing::MemDb::from_snapshot_bytes(image);
  const Result<Database<FileStore>> one_pass = Database<FileStore>::open(path.string());
  const OpenedState expected = opened_state(ordinary);
  EXPECT_EQ(opened_state(one_pass), expected) << expected.error;
  // A cut is the ordinary one.
  if (ordinary.ok()) {
    EXPECT_EQ(read_file(path), ordinary.value().snapshot_bytes());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, OnePassOpenTest,
    ::testing::Values(
        LongImageCase{"Clean", true, [](Bytes&) {}},
        LongImageCase{"RecordPayloadChecksum", false,
                      [](Bytes& image) {
                        image[middle_segment(image, SegmentType::Record) + kSegmentHeaderSize] ^= 1;
                      }},
        LongImageCase{"IndexPayloadChecksum", false,
                      [](Bytes& image) {
                        // The last byte of a key: the payload still decodes.
                        const std::uint64_t at = middle_segment(image, SegmentType::Index);
                        const std::uint64_t payload_len =
                            load_le(ByteSpan(image).subspan(at), kSegmentPayloadLenAt, 8);
                        image[at + kSegmentHeaderSize + payload_len - 1] ^= 1;
                      }},
        LongImageCase{
            "CatalogPayloadChecksum", false,
            [](Bytes& image) {
              image[middle_segment(image, SegmentType::Catalog) + kSegmentHeaderSize + 4] ^= 1;
            }},
        LongImageCase{"HeaderChecksum", false,
                      [](Bytes& image) {
                        image[middle_segment(image, SegmentType::Index) + kSegmentZeroAt] = 1;
                      }},
        LongImageCase{"TornTail", false,
                      [](Bytes& image) {
                        const Bytes record =
                            testing::segment(SegmentType::Record, testing::user_record(9, "x"));
                        testing::append(image, ByteSpan(record).first(40));
                      }},
        LongImageCase{"UnfinishedTransaction", false,
                      [](Bytes& image) {
                        testing::append(image, testing::marker(SegmentType::TxnBegin, 77));
                        testing::append(image, testing::segment(SegmentType::Record,
                                                                testing::user_record(9, "x")));
                      }},
        LongImageCase{"AbortedTransaction", false,
                      [](Bytes& image) {
                        testing::append(image, testing::marker(SegmentType::TxnBegin, 77));
                        testing::append(image, testing::segment(SegmentType::Record,
                                                                testing::user_record(9, "x")));
                        testing::append(image, testing::marker(SegmentType::TxnAbort, 77));
                      }},
        LongImageCase{"RecordOfAnUnknownCollection", false,
                      [](Bytes& image) {
                        testing::append(image, testing::marker(SegmentType::TxnBegin, 77));
                        testing::append(image,
                                        testing::segment(SegmentType::Record,
                                                         testing::user_record(9, "x", 1, 1, 9)));
                        testing::append(image, testing::marker(SegmentType::TxnCommit, 77));
                      }}),
    [](const ::testing::TestParamInfo<LongImageCase>& param) { return param.param.name; });

// The walk reads the file through a ring and overwrites only what both lanes applied: through a
// ring the file wraps many times, each segment lying across its end somewhere, the state is the
// same; a segment longer than the ring leaves the open to the ordinary path.
TEST(OnePassOpenTest, ReadsThroughRingsOfAnySize) {
  Bytes image = long_log_image();
  TempDir dir;
  const std::filesystem::path path = dir.file("db");
  write_file(path, image);
  const OpenedState expected = opened_state(testing::MemDb::from_snapshot_bytes(image));
  for (const std::size_t ring : {std::size_t{16384}, std::size_t{20000}, std::size_t{65536},
                                 kOpenRingBytes, std::size_t{8} << 20}) {
    // One lane of each kind, and every kind of lane there is.
    for (const OpenLanes lanes : {OpenLanes{1, 0}, OpenLanes{2, 2}}) {
      SCOPED_TRACE(::testing::Message() << ring << " bytes, " << lanes.index << " index lanes, "
                                        << lanes.decoders << " decoders");
      FileStore store(RawFileStore::open(path.string(), OpenMode::ExistingOnly).value());
      const std::optional<ReplayedState> replayed =
          replay_clean_file(store, image.size(), ring, lanes);
      ASSERT_TRUE(replayed.has_value());
      EXPECT_EQ(state_of(replayed->catalog, replayed->latest, replayed->indexes), expected);
    }
  }
  ASSERT_OK_AND_ASSIGN(testing::MemDb db, testing::MemDb::from_snapshot_bytes(image));
  ASSERT_OK(db.insert(
      2, Row{{"id", testing::i64(9999)}, {"tag", testing::str(std::string(20000, 'x'))}}));
  image = db.snapshot_bytes();
  write_file(path, image);
  {
    FileStore store(RawFileStore::open(path.string(), OpenMode::ExistingOnly).value());
    EXPECT_FALSE(replay_clean_file(store, image.size(), 16384).has_value());
    // The long row outgrows a decoder's room for its block: the row lane applies it itself.
    const OpenedState grown = opened_state(testing::MemDb::from_snapshot_bytes(image));
    for (const OpenLanes lanes : {OpenLanes{1, 0}, OpenLanes{2, 2}}) {
      const std::optional<ReplayedState> replayed =
          replay_clean_file(store, image.size(), 65536, lanes);
      ASSERT_TRUE(replayed.has_value());
      EXPECT_EQ(state_of(replayed->catalog, replayed->latest, replayed->indexes), grown);
    }
  }
  EXPECT_EQ(opened_state(Database<FileStore>::open(path.string())),
            opened_state(testing::MemDb::from_snapshot_bytes(image)));
}

// Every mix of lanes a test opens an image in one pass with: one lane of each kind, index lanes
// whose shares do not come out even, and decoders beside them.
constexpr OpenLanes kEveryMix[] = {{1, 0}, {2, 0}, {3, 0}, {1, 1}, {2, 2}};

// Calls check(store, lanes) with each mix of lanes, each over a store of the image in a file.
template <class Check>
void for_every_mix(const Bytes& image, Check check, std::span<const OpenLanes> mixes) {
  TempDir dir;
  const std::filesystem::path path = dir.file("db");
  write_file(path, image);
  for (const OpenLanes lanes : mixes) {
    SCOPED_TRACE(::testing::Message()
                 << lanes.index << " index lanes, " << lanes.decoders << " decoders");
    FileStore store(RawFileStore::open(path.string(), OpenMode::ExistingOnly).value());
    check(store, lanes);
  }
}

// Each mix of lanes opens the image in one pass to the rows the ordinary open gives, and to what
// indexes_say reads of its indexes.
template <class IndexesSay>
void expect_one_pass_as_ordinary(const Bytes& image, IndexesSay indexes_say,
                                 std::span<const OpenLanes> mixes = kEveryMix) {
  ASSERT_OK_AND_ASSIGN(const testing::MemDb ordinary, testing::MemDb::from_snapshot_bytes(image));
  const auto expected = indexes_say(testing::indexes_of(ordinary));
  for_every_mix(
      image,
      [&](FileStore& store, OpenLanes lanes) {
        const std::optional<ReplayedState> replayed =
            replay_clean_file(store, image.size(), kOpenRingBytes, lanes);
        ASSERT_TRUE(replayed.has_value());
        EXPECT_EQ(indexes_say(replayed->indexes), expected);
        EXPECT_EQ(replayed->latest, testing::latest_of(ordinary));
      },
      mixes);
}

// Each mix of lanes leaves the image to the ordinary open, which fails with error.
void expect_left_to_ordinary(const Bytes& image, const std::string& error,
                             std::span<const OpenLanes> mixes = kEveryMix) {
  for_every_mix(
      image,
      [&](FileStore& store, OpenLanes lanes) {
        EXPECT_FALSE(replay_clean_file(store, image.size(), kOpenRingBytes, lanes).has_value());
      },
      mixes);
  EXPECT_THAT(testing::MemDb::from_snapshot_bytes(image), ErrorRenders(error));
}

// Opens whose index segments are shared out among several lanes, and whose records are decoded
// ahead of the row lane, give the state one lane gives:
// a non-unique index of few keys (shared by primary key once its first entries are learnt), one
// of many keys (given to one lane), a unique index (one lane's throughout), and an index of too
// few entries to be learnt (the first lane's). A unique violation in the log leaves every such
// open to the ordinary one, which reports it.
TEST(OnePassOpenTest, SharedIndexLanesGiveTheStateOfOne) {
  testing::MemDb db = testing::MemDb::open_in_memory().value();
  const std::vector<FieldDef> item_fields = {testing::def("id", Type(Type::Kind::Int64)),
                                             testing::def("grp", Type(Type::Kind::String)),
                                             testing::def("code", Type(Type::Kind::String)),
                                             testing::def("serial", Type(Type::Kind::String))};
  ASSERT_OK(db.register_collection_with_indexes(
      "items", item_fields,
      {testing::index_def("by_grp", {"grp"}, IndexKind::NonUnique),
       testing::index_def("by_code", {"code"}, IndexKind::NonUnique),
       testing::index_def("by_serial", {"serial"})},
      "id"));
  ASSERT_OK(db.register_collection_with_indexes(
      "few",
      {testing::def("id", Type(Type::Kind::Int64)), testing::def("grp", Type(Type::Kind::String))},
      {testing::index_def("by_grp", {"grp"}, IndexKind::NonUnique)}, "id"));
  const auto item = [](int id, int round) {
    return Row{{"id", testing::i64(id)},
               {"grp", testing::str("g" + std::to_string((id + round) % 5))},
               {"code", testing::str("c" + std::to_string((id * 7 + round) % 2500))},
               {"serial", testing::str("s" + std::to_string(id) + "." + std::to_string(round))}};
  };
  for (int round = 0; round < 3; ++round) {
    ASSERT_OK(db.begin_transaction());
    for (int id = 0; id < 3000; ++id) ASSERT_OK(db.insert(1, item(id, round)));
    ASSERT_OK(db.commit_txn_staging());
    for (int id = round; id < 3000; id += 97) ASSERT_OK(db.delete_row(1, testing::s_i64(id)));
  }
  for (int id = 0; id < 100; ++id) {
    ASSERT_OK(db.insert(
        2, Row{{"id", testing::i64(id)}, {"grp", testing::str(id % 2 ? "odd" : "even")}}));
  }
  ASSERT_OK(db.delete_row(2, testing::s_i64(4)));
  Bytes image = db.snapshot_bytes();

  // Every key an entry ever named, looked up.
  using Lookups =
      std::pair<std::vector<std::optional<std::vector<Bytes>>>, std::vector<std::optional<Bytes>>>;
  const auto lookups = [](const IndexState& indexes) {
    Lookups out;
    const auto bytes = [](const std::string& key) { return Bytes(key.begin(), key.end()); };
    const auto non_unique = [&](std::uint32_t collection, const std::string& key) {
      out.first.push_back(indexes.non_unique_lookup(collection, "by_grp", bytes(key)));
    };
    for (int g = 0; g < 5; ++g) non_unique(1, "g" + std::to_string(g));
    non_unique(2, "odd");
    non_unique(2, "even");
    for (int c = 0; c < 2500; ++c) {
      out.first.push_back(indexes.non_unique_lookup(1, "by_code", bytes("c" + std::to_string(c))));
    }
    for (int id = 0; id < 3000; ++id) {
      for (int round = 0; round < 3; ++round) {
        const std::optional<ByteSpan> owner = indexes.unique_lookup(
            1, "by_serial", bytes("s" + std::to_string(id) + "." + std::to_string(round)));
        out.second.push_back(owner ? std::optional<Bytes>(Bytes(owner->begin(), owner->end()))
                                   : std::nullopt);
      }
    }
    return out;
  };
  ASSERT_OK_AND_ASSIGN(const testing::MemDb ordinary, testing::MemDb::from_snapshot_bytes(image));
  ASSERT_TRUE(lookups(testing::indexes_of(ordinary)).first[0].has_value());
  expect_one_pass_as_ordinary(image, lookups);

  // Row 1's serial claimed by row 2 in a committed transaction of its own.
  const Bytes serial = testing::str("s1.2").as_scalar()->canonical_key_bytes();
  testing::append(image, testing::marker(SegmentType::TxnBegin, 999));
  testing::append(
      image, testing::segment(SegmentType::Index,
                              encode_index_payload({IndexEntry{
                                  "by_serial", serial, testing::s_i64(2).canonical_key_bytes(), 1,
                                  IndexKind::Unique, IndexOp::Insert}})));
  testing::append(image, testing::marker(SegmentType::TxnCommit, 999));
  expect_left_to_ordinary(image, "schema error: unique index violation");
}

// A non-unique index of many keys that no lane owns an index beside is shared out by key: each
// lane keeps the keys of its share from the first entries on, and the merge moves whole keys.
// Keys lose primary keys and come back, and some lose all of them.
TEST(OnePassOpenTest, IndexOfManyKeysSharedByKeyGivesTheStateOfOne) {
  testing::MemDb db = testing::MemDb::open_in_memory().value();
  ASSERT_OK(db.register_collection_with_indexes(
      "notes",
      {testing::def("id", Type(Type::Kind::Int64)), testing::def("tag", Type(Type::Kind::String))},
      {testing::index_def("by_tag", {"tag"}, IndexKind::NonUnique)}, "id"));
  const auto tag_of = [](int id, int round) {
    return "t" + std::to_string((id * 7 + round) % 1500);
  };
  for (int round = 0; round < 3; ++round) {
    ASSERT_OK(db.begin_transaction());
    for (int id = 0; id < 6000; ++id) {
      ASSERT_OK(
          db.insert(1, Row{{"id", testing::i64(id)}, {"tag", testing::str(tag_of(id, round))}}));
    }
    ASSERT_OK(db.commit_txn_staging());
    for (int id = round; id < 6000; id += 5) ASSERT_OK(db.delete_row(1, testing::s_i64(id)));
  }
  const Bytes image = db.snapshot_bytes();
  const auto lookups = [](const IndexState& indexes) {
    std::vector<std::optional<std::vector<Bytes>>> out;
    for (int tag = 0; tag < 1500; ++tag) {
      const std::string key = "t" + std::to_string(tag);
      out.push_back(indexes.non_unique_lookup(1, "by_tag", Bytes(key.begin(), key.end())));
    }
    return out;
  };
  ASSERT_OK_AND_ASSIGN(const testing::MemDb ordinary, testing::MemDb::from_snapshot_bytes(image));
  const auto expected = lookups(testing::indexes_of(ordinary));
  ASSERT_NE(std::count(expected.begin(), expected.end(), std::nullopt), 0);
  ASSERT_NE(std::count(expected.begin(), expected.end(), std::nullopt), 1500);
  expect_one_pass_as_ordinary(image, lookups);
}

// An image whose indexes are too large for the cache, the keys its rows were given, and the same
// image with a late unique violation behind it.
struct AheadImage {
  Bytes image;
  Bytes violated;
  std::vector<Bytes> codes;
  std::vector<Bytes> tags;
};

void make_ahead_image(AheadImage& made) {
  testing::MemDb db = testing::MemDb::open_in_memory().value();
  ASSERT_OK(db.register_collection_with_indexes(
      "codes",
      {testing::def("id", Type(Type::Kind::Int64)), testing::def("code", Type(Type::Kind::String)),
       testing::def("tag", Type(Type::Kind::String))},
      {testing::index_def("by_code", {"code"}),
       testing::index_def("by_tag", {"tag"}, IndexKind::NonUnique)},
      "id"));
  constexpr int kRows = 60000;
  const auto code = [](int id, int round) {
    return testing::str("c" + std::to_string(id) + "." + std::to_string(round));
  };
  const auto tag = [](int id, int round) {
    return testing::str("t" + std::to_string((id + round) % (kRows - 1000)));
  };
  const auto row = [&](int id, int round) {
    return Row{{"id", testing::i64(id)}, {"code", code(id, round)}, {"tag", tag(id, round)}};
  };
  ASSERT_OK(db.begin_transaction());
  for (int id = 0; id < kRows; ++id) ASSERT_OK(db.insert(1, row(id, 0)));
  ASSERT_OK(db.commit_txn_staging());
  ASSERT_OK(db.begin_transaction());
  for (int id = 0; id < kRows; id += 3) ASSERT_OK(db.delete_row(1, testing::s_i64(id)));
  for (int id = 0; id < kRows; id += 7) ASSERT_OK(db.insert(1, row(id, id % 2)));
  ASSERT_OK(db.commit_txn_staging());
  made.image = db.snapshot_bytes();
  for (int id = 0; id < kRows; ++id) {
    for (int round = 0; round < 2; ++round) {
      made.codes.push_back(code(id, round).as_scalar()->canonical_key_bytes());
    }
    made.tags.push_back(tag(id, 0).as_scalar()->canonical_key_bytes());
  }

  // Row 1's code claimed by row 2, after many entries, then a few more entries behind it.
  made.violated = made.image;
  testing::append(made.violated, testing::marker(SegmentType::TxnBegin, 999));
  std::vector<IndexEntry> late{IndexEntry{"by_code", made.codes[2],
                                          testing::s_i64(2).canonical_key_bytes(), 1,
                                          IndexKind::Unique, IndexOp::Insert}};
  for (int i = 0; i < 3; ++i) {
    late.push_back(IndexEntry{"by_tag", testing::str("late").as_scalar()->canonical_key_bytes(),
                              testing::s_i64(i).canonical_key_bytes(), 1, IndexKind::NonUnique,
                              IndexOp::Insert});
  }
  testing::append(made.violated, testing::segment(SegmentType::Index, encode_index_payload(late)));
  testing::append(made.violated, testing::marker(SegmentType::TxnCommit, 999));
}

// Made once in each test process; null when making it failed.
const AheadImage* ahead_image() {
  static const std::optional<AheadImage> made = [] {
    AheadImage image;
    make_ahead_image(image);
    return ::testing::Test::HasFatalFailure() ? std::nullopt : std::optional(std::move(image));
  }();
  return made ? &*made : nullptr;
}

// One test per mix of lanes, so that a parallel run spreads them.
class IndexEntriesAheadTest : public ::testing::TestWithParam<OpenLanes> {};

// Indexes too large for the cache: each lane applies an entry some entries after it met it, having
// asked for the memory its application reads. The state is the one of entries applied as they
// come, through replaced and deleted rows, keys that come back, and with every mix of lanes; and
// a unique violation met late still leaves the open to the ordinary one.
TEST_P(IndexEntriesAheadTest, GiveTheStateOfOne) {
  const AheadImage* ahead = ahead_image();
  ASSERT_NE(ahead, nullptr);
  using Lookups =
      std::pair<std::vector<std::optional<Bytes>>, std::vector<std::optional<std::vector<Bytes>>>>;
  const auto lookups = [&](const IndexState& indexes) {
    Lookups out;
    for (const Bytes& code : ahead->codes) {
      const std::optional<ByteSpan> owner = indexes.unique_lookup(1, "by_code", code);
      out.first.push_back(owner ? std::optional<Bytes>(Bytes(owner->begin(), owner->end()))
                                : std::nullopt);
    }
    for (const Bytes& tag : ahead->tags) {
      out.second.push_back(indexes.non_unique_lookup(1, "by_tag", tag));
    }
    return out;
  };
  const OpenLanes mix[] = {GetParam()};
  expect_one_pass_as_ordinary(ahead->image, lookups, mix);
  expect_left_to_ordinary(ahead->violated, "schema error: unique index violation", mix);
}

INSTANTIATE_TEST_SUITE_P(EveryMix, IndexEntriesAheadTest, ::testing::ValuesIn(kEveryMix),
                         [](const ::testing::TestParamInfo<OpenLanes>& param) {
                           return std::to_string(param.param.index) + "IndexLanes" +
                                  std::to_string(param.param.decoders) + "Decoders";
                         });

// The image goes into the empty file itself: its permissions stay, and so do other links to it.
TEST(OpenFileTest, EmptyFileBecomesANewImageKeepingItsInodeAndPermissions) {
  TempDir dir;
  const std::filesystem::path path = dir.file("db.quarn");
  write_file(path, {});
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  std::filesystem::create_hard_link(path, dir.file("other-name"));
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    ASSERT_OK_AND_ASSIGN(Database<FileStore> db, Database<FileStore>::open(path.string()));
    ASSERT_OK(db.register_collection_with_indexes("users", testing::users_fields(),
                                                  testing::users_indexes(), "id"));
  }
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(dir.file("other-name")), read_file(path));
  ASSERT_OK_AND_ASSIGN(Database<FileStore> via_link,
                       Database<FileStore>::open(dir.file("other-name").string()));
  EXPECT_EQ(via_link.catalog().collections().size(), 1u);
}

// Two writes and two syncs: a failure at the first write or sync, torn or not, leaves the store
// empty again, and a crash keeps nothing or the whole image.
TEST(OpenTest, NewImageInPlaceLeavesAnEmptyStoreOrTheWholeImage) {
  {
    FaultStore clean;
    ASSERT_OK(write_new_image_in_place(clean));
    EXPECT_EQ(clean.synced_bytes(), expected_new_image(6));
    EXPECT_EQ(clean.mutations(), 4u);
  }
  for (const std::size_t torn : {std::size_t{0}, std::size_t{31}, std::size_t{4096}}) {
    SCOPED_TRACE(torn);
    FaultStore store;
    store.fail_write_at(1, FaultStore::eio(), torn);
    EXPECT_THAT(write_new_image_in_place(store),
                ErrorRenders("i/o error: Input/output error (os error 5)"));
    EXPECT_TRUE(store.bytes().empty());
    EXPECT_TRUE(store.crash().empty());
  }
  FaultStore unsynced;
  unsynced.fail_sync_at(1);
  EXPECT_FALSE(write_new_image_in_place(unsynced).ok());
  EXPECT_TRUE(unsynced.bytes().empty());
  EXPECT_TRUE(unsynced.crash().empty());
}

// Each kind is refused before it is opened or written, whatever the spelling: a FIFO would
// otherwise block or be replaced by a regular file.
TEST(OpenFileTest, PathThatIsNotARegularFileIsRefusedAndLeftAlone) {
  TempDir dir;
  const std::filesystem::path fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path socket_path = dir.file("socket");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  std::filesystem::create_symlink("fifo", dir.file("link-to-fifo"));
  std::vector<std::string> refused = {fifo.string(), socket_path.string(),
                                      dir.file("link-to-fifo").string()};
  // A node of the zero device; only root may make one.
  const std::filesystem::path device = dir.file("zero");
  if (::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0) {
    refused.push_back(device.string());
  }
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_THAT(Database<FileStore>::open(path),
                ErrorRenders("i/o error: database path is not a regular file: " + path));
  }
  ::close(sock);
  struct stat st;
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  if (refused.size() == 4) {
    ASSERT_EQ(::stat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}),
            static_cast<std::ptrdiff_t>(refused.size()));
}

TEST(OpenFileTest, SymlinkToMissingFileCreatesItsTarget) {
  TempDir dir;
  std::filesystem::create_symlink("target.quarn", dir.file("link.quarn"));
  ASSERT_OK(Database<FileStore>::open(dir.file("link.quarn").string()));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.quarn")));
  EXPECT_EQ(read_file(dir.file("target.quarn")), expected_new_image(6));
}

TEST(OpenFileTest, ShortFileIsNotReplaced) {
  TempDir dir;
  const std::filesystem::path path = dir.file("db.quarn");
  write_file(path, Bytes(10, 0));
  EXPECT_THAT(Database<FileStore>::open(path.string()),
              ErrorRenders("format error: truncated header: got 10 bytes, expected 32"));
  EXPECT_EQ(read_file(path), Bytes(10, 0));
}

TEST(OpenFileTest, OperatingSystemErrorsAreIoErrors) {
  TempDir dir;
  EXPECT_THAT(Database<FileStore>::open(dir.path().string()),
              ErrorRenders("i/o error: Is a directory (os error 21)"));
  EXPECT_THAT(Database<FileStore>::open((dir.path() / "no" / "db").string()),
              ErrorRenders("i/o error: No such file or directory (os error 2)"));
  EXPECT_THAT(Database<FileStore>::open(std::string("a\0b", 3)),
              ErrorRenders("i/o error: file name contained an unexpected NUL byte"));
  EXPECT_THAT(Database<FileStore>::open(""),
              ErrorRenders("i/o error: No such file or directory (os error 2)"));
  EXPECT_THAT(Database<FileStore>::open(dir.path().string() + "/"),
              ErrorRenders("i/o error: Is a directory (os error 21)"));
}

TEST(OpenFileTest, CreationInAReadOnlyDirectoryLeavesNoFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  EXPECT_THAT(Database<FileStore>::open(dir.file("db").string()),
              ErrorRenders("i/o error: Permission denied (os error 13)"));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

TEST(OpenFileTest, CreationThatCannotWriteTheWholeImageLeavesNoFile) {
  TempDir dir;
  auto opened = [&] {
    testing::FileSizeLimit limit(4000);
    return Database<FileStore>::open(dir.file("db").string());
  }();
  EXPECT_THAT(opened, ErrorRenders("i/o error: File too large (os error 27)"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

// A log whose last commit was still being written: what another handle's commit in flight looks
// like from outside. good: the same log without it.
struct TornFile {
  Bytes good;
  Bytes torn;
};

TornFile torn_file() {
  Bytes log;
  testing::append(log, testing::marker(SegmentType::TxnBegin, 1));
  testing::append(log, testing::segment(SegmentType::Catalog, testing::create_users()));
  testing::append(log, testing::marker(SegmentType::TxnCommit, 1));
  TornFile file{testing::image_with_log(6, log), {}};
  file.torn = file.good;
  testing::append(file.torn, testing::marker(SegmentType::TxnBegin, 2));
  testing::append(
      file.torn,
      ByteSpan(testing::segment(SegmentType::Record, testing::user_record(1, "a"))).first(40));
  return file;
}

// The write lock, as another handle holds it.
struct HeldLock {
  explicit HeldLock(const std::filesystem::path& path)
      : file(RawFileStore::open(path.string(), OpenMode::ExistingOnly).value()),
        lock(FileWriteLock::acquire(file.fd(), std::chrono::milliseconds(0)).value()) {
    EXPECT_TRUE(lock.has_value());
  }
  RawFileStore file;
  std::optional<FileWriteLock> lock;
};

constexpr const char* kFileChanged =
    "i/o error: the database file was changed by another handle; open the database again to "
    "write to it";
constexpr const char* kFileBusy =
    "i/o error: the database file is being written by another handle; wait for it, then open the "
    "database again to write to it";

TEST(OpenFileTest, TornTailStaysWhileAnotherHandleHoldsTheLockAndGoesOnceNoneDoes) {
  TempDir dir;
  const std::filesystem::path path = dir.file("db");
  const TornFile file = torn_file();
  write_file(path, file.torn);
  auto held = std::make_optional<HeldLock>(path);

  ASSERT_OK_AND_ASSIGN(Database<FileStore> db, Database<FileStore>::open(path.string()));
  EXPECT_EQ(read_file(path), file.torn);
  EXPECT_EQ(db.catalog().collections().size(), 1u);
  EXPECT_EQ(testing::latest_of(db).size(), 0u);
  EXPECT_THAT(db.insert(1, testing::user_row(1, "b")), ErrorRenders(kFileBusy));
  held.reset();
  // The file goes on past the log this handle read.
  EXPECT_THAT(db.insert(1, testing::user_row(1, "b")), ErrorRenders(kFileChanged));
  EXPECT_EQ(read_file(path), file.torn);

  ASSERT_OK_AND_ASSIGN(Database<FileStore> again, Database<FileStore>::open(path.string()));
  EXPECT_EQ(read_file(path), file.good);
  ASSERT_OK(again.insert(1, testing::user_row(1, "b")));
}

TEST(OpenFileTest, AnOpenForReadingWritesNothingButANewImage) {
  TempDir dir;
  const char* read_only = "i/o error: the database was opened for reading only";
  const std::filesystem::path torn_path = dir.file("torn");
  const TornFile file = torn_file();
  write_file(torn_path, file.torn);
  {
    ASSERT_OK_AND_ASSIGN(Database<FileStore> db,
                         Database<FileStore>::open_for_reading(torn_path.string()));
    EXPECT_EQ(db.catalog().collections().size(), 1u);
    EXPECT_THAT(db.insert(1, testing::user_row(1, "b")), ErrorRenders(read_only));
    EXPECT_THAT(db.begin_transaction(), IsOk());
    EXPECT_THAT(db.insert(1, testing::user_row(1, "b")), ErrorRenders(read_only));
    db.rollback_transaction();
    EXPECT_THAT(db.compact_in_place(), ErrorRenders(read_only));
  }
  EXPECT_EQ(read_file(torn_path), file.torn);

  const std::filesystem::path old_path = dir.file("old");
  Bytes header_only;
  FileHeader header;
  header.minor = kFormatMinorHeaderOnly;
  encode_file_header(header, header_only);
  write_file(old_path, header_only);
  {
    ASSERT_OK_AND_ASSIGN(Database<FileStore> db,
                         Database<FileStore>::open_for_reading(old_path.string()));
    EXPECT_EQ(db.format_minor(), kFormatMinorFixedArea);
    EXPECT_TRUE(db.catalog().collections().empty());
  }
  EXPECT_EQ(read_file(old_path), header_only);

  const std::filesystem::path new_path = dir.file("new");
  ASSERT_OK(Database<FileStore>::open_for_reading(new_path.string()));
  EXPECT_EQ(read_file(new_path), expected_new_image(6));
}

// Runs check in a child process that may not write what mode 0444 and a mode 0555 directory
// protect: as root, the child becomes nobody first. The child's exit code: 0 when every check
// held, 77 when privileges could not be dropped.
int exit_code_as_unprivileged(const std::function<bool()>& check) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(77);
    }
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(OpenFileTest, AnOpenForReadingReadsAFileItMayNotWrite) {
  TempDir dir;
  const std::filesystem::path torn_path = dir.file("torn");
  const std::filesystem::path empty_path = dir.file("empty");
  const TornFile file = torn_file();
  write_file(torn_path, file.torn);
  write_file(empty_path, {});
  ASSERT_EQ(::chmod(torn_path.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(empty_path.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  const int code = exit_code_as_unprivileged([&] {
    const auto refused = Database<FileStore>::open(torn_path.string());
    auto torn = Database<FileStore>::open_for_reading(torn_path.string());
    auto empty = Database<FileStore>::open_for_reading(empty_path.string());
    return !refused.ok() &&
           refused.error().render() == "i/o error: Permission denied (os error 13)" && torn.ok() &&
           torn.value().catalog().collections().size() == 1 && empty.ok() &&
           empty.value().catalog().collections().empty() &&
           empty.value().format_minor() == kFormatMinor &&
           torn.value().insert(1, testing::user_row(1, "b")).error().render() ==
               "i/o error: the database was opened for reading only";
  });
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  if (code == 77) GTEST_SKIP() << "cannot become an unprivileged user";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(torn_path), file.torn);
  EXPECT_TRUE(read_file(empty_path).empty());
}

TEST(OpenFileTest, AnEmptyFileIsLaidOutOnlyUnderItsLock) {
  TempDir dir;
  const std::filesystem::path path = dir.file("db");
  write_file(path, {});
  {
    HeldLock held(path);
    EXPECT_THAT(Database<FileStore>::open(path.string()), ErrorRenders(kFileBusy));
    EXPECT_TRUE(read_file(path).empty());
  }
  ASSERT_OK(Database<FileStore>::open(path.string()));
  EXPECT_EQ(read_file(path), expected_new_image(6));
}

}  // namespace
}  // namespace db_open_test
}  // namespace quarn
