// EpsxmpScanMany against the scans of each file alone: a mixed set of files (samples, files
// built here, missing, unopenable, not EPS, a directory, damaged ones, overlapping packets)
// gives in the batch's columns exactly what EpsxmpScanPathBounded gives file by file, on one
// thread and on several, in both deliveries, with the packets' bytes bounded over the batch.
#include <epsxmp/scanner.h>

#include "tests/support/eps_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using epsxmp::testing::BinaryHeader;
using epsxmp::testing::Filler;
using epsxmp::testing::kBeginA;
using epsxmp::testing::kBeginQ;
using epsxmp::testing::kBody;
using epsxmp::testing::kEndA;
using epsxmp::testing::kProlog;
using epsxmp::testing::Packet;

namespace fs = std::filesystem;

// A packet of about size bytes (its body padded with comment-like text).
std::string PacketOf(std::size_t size) {
  // The padding replaces nothing, so the packet is exactly size bytes long whenever size exceeds
  // the fixed parts: PacketOf(7000) gives 7,000 bytes. A smaller size gives the fixed parts alone.
  // The budget figures in the mixed set rest on this.
  const std::string fixed = kBeginA + "\n" + kBody + "\n" + kEndA;
  return kBeginA + "\n" + kBody + std::string(size > fixed.size() ? size - fixed.size() : 0, ' ') + "\n" +
         kEndA;
}

// Each packet gets filler of its own in front, so filler sets both how far into the file the first
// packet lies and the gap between packets. eol ends only the lines added here; a packet keeps the
// line ends it was built with.
std::string PostScript(const std::vector<std::string>& packets, const std::string& eol = "\n",
                       std::size_t filler = 400) {
  std::string text = kProlog + eol + "%%BoundingBox: 0 0 10 10" + eol;
  for (const std::string& packet : packets) {
    text += Filler(filler, eol) + "%begin_xml_code" + eol + packet + eol + "%end_xml_code" + eol;
  }
  return text + "0 0 moveto showpage" + eol + "%%EOF" + eol;
}

// The header is 30 bytes long, so the PostScript starts at offset 30. Its length in the header
// leaves out the preview bytes, which follow it in the file.
std::string DosEps(const std::string& postscript, std::size_t preview) {
  return BinaryHeader(30, static_cast<std::uint32_t>(postscript.size())) + postscript +
         std::string(preview, '\x7f');
}

// Records the paths in the order of the Write and Add calls, which becomes the order of the batch
// and so decides which packets the byte budget reaches. It cannot be copied or moved because its
// destructor deletes the folder.
class Files {
 public:
  // A folder of the test's own: CTest runs the cases as processes at once.
  Files()
      : folder_(fs::path(::testing::TempDir()) /
                ("scanner-batch-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))) {
    // A run that ended before its destructor may have left files here, which would otherwise mix
    // with the new ones.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  ~Files() {
    std::error_code ignored;
    // Restores the access that the mixed set takes away. The error goes into a variable because a
    // destructor must not throw, and the file may not exist.
    fs::permissions(folder_ / "unreadable.eps", fs::perms::owner_all, ignored);
    fs::remove_all(folder_, ignored);
  }
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  Files(Files&&) = delete;
  Files& operator=(Files&&) = delete;

  // Binary mode keeps the line ends as given, which the CR and CRLF files depend on. The stream is
  // a temporary, so the file is closed before its path is recorded.
  std::string Write(const std::string& name, std::string_view bytes) {
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return Add(path.string());
  }
  // Only records the path and touches nothing on disk, so a missing file or a folder can be part
  // of the set.
  std::string Add(std::string path) {
    paths_.push_back(path);
    return path;
  }
  [[nodiscard]] const fs::path& folder() const { return folder_; }
  [[nodiscard]] const std::vector<std::string>& paths() const { return paths_; }

 private:
  fs::path folder_;
  std::vector<std::string> paths_;
};

// The mixed set, its first file slow to scan so that, on several threads, files after it are
// scanned before it is in the table.
void MakeMixedSet(Files& files) {
  // 8 << 20 asks for 8 MiB of filler ahead of the packet. Under a budget of 10,000 its 7,000 bytes
  // leave 3,000, so the next file's packet of 9,000 is withheld while its packet of 2,000 is kept,
  // leaving 1,000.
  files.Write("slow-first.eps", PostScript({PacketOf(7000)}, "\n", 8 << 20));
  // Two packets, the first too large for what the first file leaves of 10,000 bytes, the
  // second small enough: kept only when the budget is counted in the order of the paths.
  files.Write("large-then-small.eps", PostScript({PacketOf(9000), PacketOf(2000)}));
  for (const char* sample :
       {"two-packets.eps", "plain.eps", "no-xmp.eps", "preview-tiff.eps", "preview-first.eps"}) {
    files.Add((fs::path(EPSXMP_TEST_SAMPLES) / sample).string());
  }
  files.Write("two-packets-crlf.eps", PostScript({Packet("\r\n"), Packet("\r\n")}, "\r\n"));
  files.Write("cr.eps", PostScript({Packet("\r")}, "\r"));
  files.Write("dos.eps", DosEps(PostScript({Packet()}), 3000));
  // The header still states the full length of the PostScript, but the file ends after 500 bytes.
  files.Write("dos-cut-short.eps", DosEps(PostScript({Packet()}), 0).substr(0, 500));
  // The first body is closed by an end line with no begin line before it, while the second has
  // both.
  files.Write("no-begin-line.eps",
              "%!PS\n" + kBody + "\n" + kEndA + "\n" + kBeginQ + "\n" + kBody + "\n" + kEndA + "\n");
  // One begin line, three end lines: three packets over the same bytes.
  files.Write("overlapping.eps",
              "%!PS\n" + kBeginA + "\n" + kBody + "\n" + kEndA + "\n" + kEndA + "\n" + kEndA + "\n");
  files.Write("not-eps.txt", "just text, no PostScript\n");
  files.Write("empty.eps", "");
  // The length is given because the bytes contain zeros: built from the literal alone, the string
  // would stop after five. Seven bytes are the signature and only the start of the header's first
  // offset.
  files.Write("truncated-dos-header.eps", std::string("\xC5\xD0\xD3\xC6\x1e\0\0", 7));
  const std::string unreadable = files.Write("unreadable.eps", PostScript({Packet()}));
  fs::permissions(unreadable, fs::perms::none);  // still readable as root: then one file more
  files.Add((files.folder() / "missing.eps").string());
  files.Add(files.folder().string());                              // a directory
  files.Add((files.folder() / "not-eps.txt" / "below").string());  // a file as a folder
  files.Write("last.eps", PostScript({PacketOf(3000)}));
}

// Strings in the table are offsets into one text block, each ended by a zero. A bad offset gives a
// marker that fails the comparison instead of a read outside the block.
std::string Text(const EpsxmpBatchTable& table, std::uint64_t offset) {
  return offset < table.textSize ? std::string(table.text + offset) : "<beyond the text>";
}

struct Expected {
  std::int32_t code;
  std::uint16_t type;
  std::string reason;
  std::string warning;
  std::uint64_t scannedBytes;
};

// Checks file i's entry and rows in the table against its scan alone, result.
void ExpectSameFile(const EpsxmpBatchTable& table, std::size_t i, const EpsxmpScanResult* result,
                    bool withoutBytes, const std::string& what) {
  SCOPED_TRACE(what);
  // A fatal check leaves this function, so the reads below cannot run past the columns.
  ASSERT_LT(i, table.fileCount);
  EXPECT_EQ(table.code[i], EpsxmpScanCode(result));
  EXPECT_EQ(table.type[i], EpsxmpScanType(result));
  EXPECT_EQ(Text(table, table.reason[i]), EpsxmpScanReason(result));
  EXPECT_EQ(Text(table, table.warning[i]), EpsxmpScanWarning(result));
  EXPECT_EQ(table.scannedBytes[i], EpsxmpScanScannedBytes(result));
  const std::size_t packets = EpsxmpScanPacketCount(result);
  // fileRows has one entry more than there are files: file i owns the rows from fileRows[i] up to,
  // but not including, fileRows[i + 1].
  const std::uint64_t first = table.fileRows[i];
  const std::uint64_t end = table.fileRows[i + 1];
  // A file without packets still has one row, marked by packet index 0, so no file disappears from
  // the rows.
  ASSERT_EQ(end - first, std::max<std::size_t>(packets, 1));
  if (packets == 0) {
    EXPECT_EQ(table.file[first], i);
    EXPECT_EQ(table.packetIndex[first], 0U);
    EXPECT_EQ(table.packetBytes[first + 1] - table.packetBytes[first], 0U);
    return;
  }
  for (std::size_t k = 0; k < packets; ++k) {
    const EpsxmpPacket& packet = *EpsxmpScanPacket(result, k);
    const std::uint64_t row = first + k;
    SCOPED_TRACE("packet " + std::to_string(packet.index));
    EXPECT_EQ(table.file[row], i);
    EXPECT_EQ(table.packetIndex[row], packet.index);
    EXPECT_EQ(table.offset[row], packet.offset);
    EXPECT_EQ(table.length[row], packet.length);
    // Digests lie end to end, 64 digits a row with no terminator: row 2 starts at 128. The length
    // must therefore be given.
    EXPECT_EQ(std::string(table.sha256 + 64 * row, 64), std::string(packet.sha256));
    EXPECT_EQ(table.beginLine[row], packet.noBeginLine != 0 ? 0 : 1);
    // A row that keeps no bytes has equal start and end offsets and gives an empty string here.
    const std::string bytes(reinterpret_cast<const char*>(table.bytes) + table.packetBytes[row],
                            table.packetBytes[row + 1] - table.packetBytes[row]);
    if (withoutBytes) {
      // Bytes that were not asked for do not count as withheld, so the flag stays 0 for every
      // packet in this delivery.
      EXPECT_EQ(table.withheld[row], 0);
      EXPECT_TRUE(bytes.empty());
    } else {
      // In the scan alone a null pointer marks a withheld packet; the table has to say the same
      // with its flag and an empty range.
      EXPECT_EQ(table.withheld[row], packet.bytes == nullptr ? 1 : 0);
      const std::string alone = packet.bytes != nullptr
                                    ? std::string(reinterpret_cast<const char*>(packet.bytes), packet.length)
                                    : std::string();
      // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not thousands of
      // bytes.
      EXPECT_TRUE(bytes == alone) << "the batch's " << bytes.size() << " bytes, alone " << alone.size();
    }
    EXPECT_EQ(table.propertyStatus[row], packet.propertyStatus);
    EXPECT_EQ(Text(table, table.propertyError[row]), packet.propertyError);
    // Fatal, because the loop takes its count from the scan alone and would otherwise read another
    // row's properties, or past the last.
    ASSERT_EQ(table.rowProperties[row + 1] - table.rowProperties[row], packet.propertyCount);
    for (std::size_t p = 0; p < packet.propertyCount; ++p) {
      // Property columns run on over all rows, so the packet's p-th property lies p entries after
      // the row's start.
      const std::uint64_t at = table.rowProperties[row] + p;
      EXPECT_EQ(Text(table, table.schema[at]), packet.properties[p].schema);
      EXPECT_EQ(Text(table, table.path[at]), packet.properties[p].path);
      EXPECT_EQ(Text(table, table.value[at]), packet.properties[p].value);
    }
  }
}

// Opens the scanner and builds the mixed set anew for each test, and holds the comparison of a
// batch with single scans that the first two tests share.
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test's body, though TearDown still runs.
    ASSERT_EQ(EpsxmpScannerOpen(EPSXMP_TEST_MODULE, &scanner_), EPSXMP_SCAN_OK)
        << EpsxmpScannerMessage(scanner_);
    MakeMixedSet(files_);
    // The pointers refer to strings owned by files_. They are taken after the set is complete,
    // since adding another path could move the strings and leave the pointers dangling.
    for (const std::string& path : files_.paths()) {
      paths_.push_back(path.c_str());
    }
    paths_.push_back(nullptr);  // fails as "no path", as EpsxmpScanPath does
  }
  void TearDown() override { EpsxmpScannerClose(scanner_); }

  // The batch of the paths against each file scanned alone, holding what those before left.
  void ExpectBatchIsEachAlone(const EpsxmpBatchOptions& options) {
    const std::string what = "threads " + std::to_string(options.threads) + ", mode " +
                             std::to_string(options.mode) + ", maxBytes " + std::to_string(options.maxBytes) +
                             ", flags " + std::to_string(options.flags);
    SCOPED_TRACE(what);
    EpsxmpBatch* batch = nullptr;
    // Must succeed even though many of the files fail: a file's failure belongs in its own entry
    // and does not fail the batch.
    ASSERT_EQ(EpsxmpScanMany(scanner_, paths_.data(), paths_.size(), &options, &batch), EPSXMP_SCAN_OK)
        << EpsxmpBatchMessage(batch);
    const EpsxmpBatchTable& table = *EpsxmpBatchColumns(batch);
    ASSERT_EQ(table.fileCount, paths_.size());
    const bool withoutBytes = (options.flags & EPSXMP_BATCH_NO_BYTES) != 0;
    const EpsxmpScanOptions alone{options.mode, options.bufferKib, nullptr, nullptr};
    std::uint64_t held = 0;
    std::size_t withheld = 0;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      // With a budget of 10,000 the first file may hold 10,000, the second 3,000 and the third
      // 1,000. Without bytes there is no bound, so maxBytes must make no difference to the batch.
      const std::uint64_t left = withoutBytes ? UINT64_MAX : options.maxBytes - held;
      EpsxmpScanResult* result = nullptr;
      // The return code is not checked here, as some files are meant to fail; ExpectSameFile
      // compares the code kept in the result.
      EpsxmpScanPathBounded(scanner_, paths_[i], &alone, left, &result);
      ASSERT_NE(result, nullptr);
      ExpectSameFile(table, i, result, withoutBytes, paths_[i] != nullptr ? paths_[i] : "(null)");
      for (std::size_t k = 0; k < EpsxmpScanPacketCount(result); ++k) {
        const EpsxmpPacket* packet = EpsxmpScanPacket(result, k);
        // Withheld packets use up none of the budget, so a smaller packet after them can still be
        // kept.
        held += packet->bytes != nullptr ? packet->length : 0;
      }
      withheld += EpsxmpScanWithheld(result);
      EpsxmpScanFree(result);
    }
    // The extra last entry closes the last file's range, so it has to equal the number of rows.
    EXPECT_EQ(table.fileRows[table.fileCount], table.rowCount);
    EXPECT_EQ(table.bytesSize, withoutBytes ? 0 : held);
    // Guards the test itself: if the set changed so that everything fitted, the bounded comparison
    // would pass without trying a withheld packet.
    if (options.maxBytes == 10000 && !withoutBytes) {
      EXPECT_GT(withheld, 0U) << "the bound withholds packets of this set";
    }
    EpsxmpBatchFree(batch);
  }

  Files files_;
  EpsxmpScanner* scanner_ = nullptr;
  std::vector<const char*> paths_;
};

// Two modes, four thread settings and four deliveries make 32 batches. Thread count 0 leaves the
// number to the processors available. A budget of 0 withholds every packet that has bytes, and the
// 2 KiB buffer is smaller than several of the packets. With 22 paths, three or eight threads take
// one file at a time, while a single thread works in runs of two.
TEST_F(BatchTest, GivesWhatEachFileGivesAloneOnOneThreadAndOnSeveral) {
  for (const std::uint32_t mode : {EPSXMP_SCAN_RANGES, EPSXMP_SCAN_PROPERTIES}) {
    for (const std::uint32_t threads : {1U, 3U, 8U, 0U}) {
      for (const std::uint64_t maxBytes : {UINT64_MAX, std::uint64_t{10000}, std::uint64_t{0}}) {
        ExpectBatchIsEachAlone({mode, 2, threads, 0, maxBytes});
      }
      // The budget of 10,000 is given on purpose, to show that it withholds nothing when no bytes
      // are delivered.
      ExpectBatchIsEachAlone({mode, 0, threads, EPSXMP_BATCH_NO_BYTES, 10000});
    }
  }
}

// The same files many times over, so that several threads interleave on them.
TEST_F(BatchTest, KeepsThePathsOrderOverManyFilesOnManyThreads) {
  // Copied first, because a vector cannot insert a range of its own elements into itself.
  const std::vector<const char*> once = paths_;
  for (int copy = 0; copy < 30; ++copy) {
    paths_.insert(paths_.end(), once.begin(), once.end());
  }
  // The 22 paths occur 31 times, 682 in all, which eight threads take in 69 runs of up to ten
  // files. Each copy holds at least 21,000 bytes of packets, so the 200,000 run short by the tenth
  // copy. Runs scanned ahead with a larger bound then have to be cut down or scanned again to
  // match the single scans.
  ExpectBatchIsEachAlone({EPSXMP_SCAN_RANGES, 0, 8, 0, 200000});
}

// A refused call still hands back a batch with a code, a message and an empty table, which the
// caller reads and frees like any other.
TEST_F(BatchTest, RefusesWhatCannotRunWithAnEmptyTable) {
  const EpsxmpBatchOptions plain{EPSXMP_SCAN_RANGES, 0, 2, 0, UINT64_MAX};
  struct Case {
    const char* what;
    EpsxmpScanner* scanner;
    const char* const* paths;
    std::size_t count;
    EpsxmpBatchOptions options;
    std::int32_t code;
  };
  // A null list is refused when it claims three paths but accepted with a count of 0, which is a
  // valid empty batch. The buffer of 1,048,577 KiB is one above the largest allowed, so it tests
  // the limit itself.
  const Case cases[] = {
      {"no scanner", nullptr, paths_.data(), 1, plain, EPSXMP_SCAN_E_ARGUMENT},
      {"no paths", scanner_, nullptr, 3, plain, EPSXMP_SCAN_E_ARGUMENT},
      {"unknown flags",
       scanner_,
       paths_.data(),
       1,
       {EPSXMP_SCAN_RANGES, 0, 1, 6, UINT64_MAX},
       EPSXMP_SCAN_E_ARGUMENT},
      {"unknown mode", scanner_, paths_.data(), 1, {7, 0, 1, 0, UINT64_MAX}, EPSXMP_SCAN_E_ARGUMENT},
      {"buffer too large",
       scanner_,
       paths_.data(),
       1,
       {EPSXMP_SCAN_RANGES, 1048577, 1, 0, UINT64_MAX},
       EPSXMP_SCAN_E_ARGUMENT},
      {"no files", scanner_, nullptr, 0, plain, EPSXMP_SCAN_OK},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    EpsxmpBatch* batch = nullptr;
    EXPECT_EQ(EpsxmpScanMany(test.scanner, test.paths, test.count, &test.options, &batch), test.code);
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(EpsxmpBatchCode(batch), test.code);
    // The message is empty exactly when the code is OK, so every refusal has to say why.
    EXPECT_EQ(std::string(EpsxmpBatchMessage(batch)).empty(), test.code == EPSXMP_SCAN_OK);
    const EpsxmpBatchTable& table = *EpsxmpBatchColumns(batch);
    EXPECT_EQ(table.fileCount, 0U);
    EXPECT_EQ(table.rowCount, 0U);
    // Even an empty table has the closing entry of fileRows, so a loop over the ranges needs no
    // special case for zero files.
    EXPECT_EQ(table.fileRows[0], 0U);
    EpsxmpBatchFree(batch);
  }
}

}  // namespace
