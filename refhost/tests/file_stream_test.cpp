// The reference host's file stream: reads served from read-ahead blocks, 32- and 64-bit
// positioning, sub-streams over a range, input read once (pipes, FIFOs) kept in a spool, and
// files that cannot be opened.
#include "refhost/hostlib/file_stream.hpp"
#include "refhost/hostlib/stream_spool.hpp"

#include "refhost/tests/test_files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace epsxmp::refhost {
namespace {

using testing::Pattern;
using testing::TempPath;
using testing::WriteFile;

// A failure is recorded and null returned, because ASSERT macros cannot be used in a function that
// returns a value. Callers that must stop assert on the result themselves.
std::unique_ptr<FileStream> OpenOrFail(const std::filesystem::path& path) {
  std::string error;
  std::unique_ptr<FileStream> file = FileStream::Open(path, &error);
  EXPECT_TRUE(file) << error;
  return file;
}

// One read straight from the source: size bytes asked at offset, expected given (the bytes of the
// file there, fewer only at its end).
struct ReadAtCase {
  std::uint64_t offset;
  std::size_t size;
  std::size_t expected;
};

// Returns void so that ASSERT can be used; a failed one leaves this helper, not the calling test.
// Cases run in the order given on the same source, so a block left by one may serve the next.
void ExpectReadsAt(FileSource& source, const std::string& bytes, std::initializer_list<ReadAtCase> cases) {
  for (const ReadAtCase c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<std::uint8_t> out(c.size);
    const auto got = source.ReadAt(c.offset, out);
    // Reaching the end is a successful read of 0 bytes, which is distinct from a result without a
    // value.
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, c.expected);
    // A case that expects nothing avoids substr, which throws when the offset lies beyond the
    // string, as at bytes.size() + 1000.
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*got)),
              c.expected == 0 ? std::string() : bytes.substr(c.offset, c.expected));
  }
}

// Reads the whole stream in reads of step bytes.
std::string ReadAll(HostStream* stream, std::uint32_t step) {
  std::string all;
  std::vector<char> buffer(step);
  for (;;) {
    // Preset above every step used here, so a Read that returns 0 without setting the count fails
    // the check against step.
    std::uint32_t count = 12345;
    EXPECT_EQ(stream->Read(stream, buffer.data(), step, &count), 0);
    EXPECT_LE(count, step);
    // Only a count of 0 ends the loop; a short read is appended and the next one asked for.
    // Reading starts at the stream's current position, with no rewind.
    if (count == 0) {
      return all;
    }
    all.append(buffer.data(), count);
  }
}

TEST(FileSource, SmallReadsAreServedFromBlocksAndLargeOnesGoStraightThrough) {
  // Three full blocks and a partial one make the 4 system reads expected below; finding the end
  // costs no fifth.
  const std::string bytes = Pattern(3 * FileSource::kBlockBytes + 1000);
  auto file = OpenOrFail(WriteFile("pattern.bin", bytes));
  ASSERT_TRUE(file);
  // The module's default: 2 KiB at a time. One system read per block.
  EXPECT_EQ(ReadAll(file->stream(), 2048), bytes);
  EXPECT_EQ(file->source().systemReads(), 4U);

  // A read of a block or more is not copied through the block.
  std::vector<std::uint8_t> large(FileSource::kBlockBytes + 7);
  // Counted as a difference, since the sequential read above has already used the counter.
  const std::uint64_t before = file->source().systemReads();
  ASSERT_EQ(file->source().ReadAt(100, large), large.size());
  EXPECT_EQ(file->source().systemReads(), before + 1);
  EXPECT_EQ(std::string(large.begin(), large.end()), bytes.substr(100, large.size()));
}

// Every way a read can go wrong is recorded, for the host to fail the file with; a file read to
// its end untouched records nothing.
TEST(FileSource, RecordsAFailedSeekAndAFileThatShrinksOrChangesWhileItIsRead) {
  const std::string bytes = Pattern(2 * FileSource::kBlockBytes);
  std::vector<std::uint8_t> piece(100);
  {
    auto file = OpenOrFail(WriteFile("untouched.bin", bytes));
    EXPECT_EQ(ReadAll(file->stream(), 4096), bytes);
    file->source().CheckUnchanged();
    EXPECT_FALSE(file->source().failed());
    EXPECT_EQ(file->source().failure(), "");
  }
  {
    const std::filesystem::path path = WriteFile("shrinks.bin", bytes);
    auto file = OpenOrFail(path);
    // This brings the first block in while the file still has its full size.
    ASSERT_EQ(file->source().ReadAt(0, piece), piece.size());
    std::filesystem::resize_file(path, 1000);
    // The offset is just past the block in hand, so the source has to ask the system and finds
    // nothing there. The read itself succeeds with 0 bytes; the shrinking shows only in failure(),
    // which names the offset of the empty read and not the new size of 1000.
    EXPECT_EQ(file->source().ReadAt(FileSource::kBlockBytes, piece), 0U);
    EXPECT_EQ(file->source().failure(), "the file shrank while it was read: it ends at offset " +
                                            std::to_string(FileSource::kBlockBytes) + ", " +
                                            std::to_string(bytes.size()) + " bytes when opened");
  }
  {
    const std::filesystem::path path = WriteFile("rewritten.bin", bytes);
    auto file = OpenOrFail(path);
    EXPECT_EQ(ReadAll(file->stream(), 4096), bytes);
    // The size stays the same and only the write time moves, so the message gives one size twice.
    // A whole hour is far coarser than the time resolution of any usual file system.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::hours(1));
    file->source().CheckUnchanged();
    const std::string size = std::to_string(bytes.size());
    EXPECT_EQ(file->source().failure(),
              "the file changed while it was read (" + size + " bytes when opened, " + size + " now)");
  }
  {
    auto file = OpenOrFail(WriteFile("seek.bin", bytes));
    HostStream* stream = file->stream();
    // Both seeks are refused, the first for its negative offset and the second for its origin.
    // Only the first is found in failure() afterwards.
    EXPECT_NE(stream->Seek64(stream, EPSXMP_SEEK_FROM_START, -5), 0);
    EXPECT_NE(stream->Seek64(stream, EPSXMP_SEEK_FROM_START + 1, 5), 0);
    EXPECT_EQ(file->source().failure(), "seek to offset -5 refused") << "the first failure is kept";
  }
}

TEST(FileSource, ReadsAcrossBlockEdgesAndStopsAtTheEnd) {
  const std::string bytes = Pattern(FileSource::kBlockBytes + 300);
  auto file = OpenOrFail(WriteFile("edge.bin", bytes));
  ASSERT_TRUE(file);
  // The first case takes 10 bytes from each side of the block edge and must get all 20 in one
  // call. The others run into the end, start at it, start beyond it, and ask for nothing.
  ExpectReadsAt(file->source(), bytes,
                {{FileSource::kBlockBytes - 10, 20, 20},
                 {bytes.size() - 5, 20, 5},
                 {bytes.size(), 20, 0},
                 {bytes.size() + 1000, 20, 0},
                 {0, 0, 0}});
}

// A file that ends exactly at a block's edge: read in the module's 2 KiB refills it costs one
// system read per block (the stream knows the end from the size). The last block stays in hand:
// reads inside it, up to its edge, make no system read; one running past the end of the file
// gives only the bytes there are.
TEST(FileSource, AFileEndingAtABlockEdgeIsReadInWholeBlocks) {
  const std::string bytes = Pattern(2 * FileSource::kBlockBytes);
  auto file = OpenOrFail(WriteFile("two-blocks.bin", bytes));
  ASSERT_TRUE(file);
  EXPECT_EQ(ReadAll(file->stream(), 2048), bytes);
  EXPECT_EQ(file->source().systemReads(), 2U);
  // The second case starts 2047 bytes before the end and asks for 2048, so it is one byte too
  // long. It alone accounts for the third system read; the other three lie inside the last block.
  ExpectReadsAt(file->source(), bytes,
                {{bytes.size() - 2048, 2048, 2048},
                 {bytes.size() - 2047, 2048, 2047},
                 {bytes.size() - 1, 1, 1},
                 {bytes.size() - 3000, 1000, 1000}});
  EXPECT_EQ(file->source().systemReads(), 3U) << "only the read that ran past the end asked the system";
  // Asking beyond the end does not push the extent past the file's size.
  EXPECT_EQ(file->source().readExtent(), bytes.size());
  EXPECT_FALSE(file->source().failed()) << file->source().failure();
}

TEST(FileStream, PositionsAreSixtyFourBitAndSeekReadsItsOffsetUnsigned) {
  // 5 GiB, sparse: markers at 3.75 GiB (reachable by Seek's 32 bits) and at 4.5 GiB.
  const std::uint64_t high32 = 0xF0000000ULL;
  // Cut to 32 bits this would be 0x20000000, or 512 MiB, which lies in the hole of the sparse
  // file, so a truncated offset could not find the marker.
  const std::uint64_t beyond32 = 0x120000000ULL;
  const auto path = testing::WriteSparse("huge.bin", 0x140000000ULL, high32, "HIGH");
  {
    // Opening for both input and output keeps the existing contents; output alone would truncate
    // the file and lose the first marker.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(beyond32));
    out.write("FAR!", 4);
  }
  auto file = OpenOrFail(path);
  ASSERT_TRUE(file);
  HostStream* s = file->stream();
  // GetInfo answers 0 for yes: selector 24 is supported and its neighbour 23 is not.
  EXPECT_EQ(s->GetInfo(s, 24, nullptr), 0) << "the 64-bit pair is offered";
  EXPECT_NE(s->GetInfo(s, 23, nullptr), 0);
  ASSERT_NE(s->Seek64, nullptr);
  ASSERT_NE(s->Tell64, nullptr);

  char got[4] = {};
  std::uint32_t count = 0;
  // As a signed 32-bit number 0xF0000000 is -268435456. Seek must take it as 3.75 GiB and not
  // refuse it as negative, whereas Seek64 does refuse -1 further down.
  ASSERT_EQ(s->Seek(s, 0, static_cast<std::int32_t>(static_cast<std::uint32_t>(high32))), 0);
  std::uint64_t position64 = 0;
  ASSERT_EQ(s->Tell64(s, &position64), 0);
  EXPECT_EQ(position64, high32) << "Seek takes the low 32 bits of an unsigned offset";
  ASSERT_EQ(s->Read(s, got, 4, &count), 0);
  EXPECT_EQ(std::string(got, count), "HIGH");
  std::uint32_t position32 = 0;
  ASSERT_EQ(s->Tell(s, &position32), 0);
  EXPECT_EQ(position32, high32 + 4);

  ASSERT_EQ(s->Seek64(s, 0, static_cast<std::int64_t>(beyond32)), 0);
  ASSERT_EQ(s->Read(s, got, 4, &count), 0);
  EXPECT_EQ(std::string(got, count), "FAR!");
  ASSERT_EQ(s->Tell64(s, &position64), 0);
  EXPECT_EQ(position64, beyond32 + 4);
  // The position is now above 4 GiB and does not fit, so Tell must fail and leave the caller's
  // variable alone; 77 shows that it was not written.
  position32 = 77;
  EXPECT_NE(s->Tell(s, &position32), 0) << "no wrapped 32-bit position";
  EXPECT_EQ(position32, 77U);

  // Only seeks from the start; past the end reads nothing.
  EXPECT_NE(s->Seek(s, 1, 0), 0);
  EXPECT_NE(s->Seek64(s, 2, 0), 0);
  EXPECT_NE(s->Seek64(s, 0, -1), 0);
  // 5.25 GiB is beyond the 5 GiB file. The seek is accepted, and the read after it succeeds with a
  // count of 0, overwriting the preset 9.
  ASSERT_EQ(s->Seek64(s, 0, 0x150000000LL), 0);
  count = 9;
  EXPECT_EQ(s->Read(s, got, 4, &count), 0);
  EXPECT_EQ(count, 0U);
  // The host owns the stream of the file.
  EXPECT_NE(s->Close(s), 0);
}

TEST(FileStream, SubStreamsViewARangeAndLeaveTheParentAlone) {
  const std::string bytes = Pattern(10000);
  auto file = OpenOrFail(WriteFile("parent.bin", bytes));
  ASSERT_TRUE(file);
  HostStream* parent = file->stream();
  // An arbitrary position, checked again once the sub-streams are closed.
  ASSERT_EQ(parent->Seek(parent, 0, 123), 0);

  // The start is included and the end is not: 1000 to 5000 is 4000 bytes.
  SubStreamRange range{parent, 1000, 5000};
  HostStream* sub = nullptr;
  // 8 and 1 are the kind and flag that are accepted; the table of refused requests below varies
  // each of them in turn.
  ASSERT_EQ(parent->OpenSubStream(&sub, 8, &range, 1), 0);
  ASSERT_NE(sub, nullptr);
  // The count belongs to the class and not to this file, so a sub-stream left open by an earlier
  // test in the same process would upset it.
  EXPECT_EQ(FileStream::OpenSubStreams(), 1);
  // 999 does not divide 4000, so the last read asks beyond the range and must stop after 4 bytes
  // although the parent has more.
  EXPECT_EQ(ReadAll(sub, 999), bytes.substr(1000, 4000));
  // Positions are the sub-stream's own.
  ASSERT_EQ(sub->Seek(sub, 0, 10), 0);
  std::uint32_t position = 0;
  ASSERT_EQ(sub->Tell(sub, &position), 0);
  EXPECT_EQ(position, 10U);
  // Reading goes on from position 10 of the sub-stream, which is 1010 in the file, with 3990 bytes
  // left.
  EXPECT_EQ(ReadAll(sub, 4096), bytes.substr(1010, 3990));

  // A sub-stream of the sub-stream: its range is within its parent.
  SubStreamRange inner{sub, 100, 200};
  HostStream* nested = nullptr;
  ASSERT_EQ(sub->OpenSubStream(&nested, 8, &inner, 1), 0);
  // Offsets add up through the levels: 100 to 200 within a range that starts at 1000 is 1100 to
  // 1200 in the file.
  EXPECT_EQ(ReadAll(nested, 64), bytes.substr(1100, 100));
  // The nested stream is closed before the one it was opened on.
  EXPECT_EQ(nested->Close(nested), 0);
  EXPECT_EQ(sub->Close(sub), 0);
  EXPECT_EQ(FileStream::OpenSubStreams(), 0);

  ASSERT_EQ(parent->Tell(parent, &position), 0);
  EXPECT_EQ(position, 123U) << "sub-streams read the file without moving the parent";

  struct Refused {
    const char* what;
    SubStreamRange range;
    std::int32_t kind;
    std::int32_t flag;
  };
  for (const Refused& r :
       {Refused{"end past the parent", {parent, 0, 10001}, 8, 1},
        Refused{"start after end", {parent, 600, 500}, 8, 1}, Refused{"another kind", {parent, 0, 10}, 7, 1},
        Refused{"another flag", {parent, 0, 10}, 8, 0}, Refused{"no parent", {nullptr, 0, 10}, 8, 1}}) {
    SCOPED_TRACE(r.what);
    HostStream* none = nullptr;
    // The call takes a pointer to a range that is not const, while the cases are const, so each
    // gets its own copy.
    SubStreamRange asked = r.range;
    EXPECT_NE(parent->OpenSubStream(&none, r.kind, &asked, r.flag), 0);
    EXPECT_EQ(none, nullptr);
  }
  // Start and end may be equal, even at the very end of the parent: the result is a valid stream
  // with no bytes, unlike a start after the end.
  SubStreamRange empty{parent, 10000, 10000};
  ASSERT_EQ(parent->OpenSubStream(&sub, 8, &empty, 1), 0);
  EXPECT_EQ(ReadAll(sub, 16), "");
  EXPECT_EQ(sub->Close(sub), 0);
  EXPECT_EQ(parent->OpenSubStream(nullptr, 8, &empty, 1), 1);
}

// A pipe whose writing end a thread fills with bytes, in pieces of step bytes, then closes.
class FedPipe {
 public:
  // The thread owns the bytes and the writing end. The reading end is only handed out through
  // readEnd and never closed here, so whoever takes it has to close it.
  FedPipe(std::string bytes, std::size_t step) {
#if defined(_WIN32)
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 4096));
    readEnd_ = reinterpret_cast<std::intptr_t>(read);
    // The bytes are moved into the lambda because the thread outlives the constructor's
    // parameters.
    writer_ = std::thread([write, bytes = std::move(bytes), step] {
      for (std::size_t at = 0; at < bytes.size(); at += step) {
        // The call below is qualified to reach the Windows function; the unqualified name is taken
        // by the test helper.
        DWORD wrote = 0;
        ::WriteFile(write, bytes.data() + at, static_cast<DWORD>(std::min(step, bytes.size() - at)), &wrote,
                    nullptr);
      }
      // Closing the writing end is what lets the reader see the end of the input.
      CloseHandle(write);
    });
#else
    int ends[2] = {-1, -1};
    EXPECT_EQ(pipe(ends), 0);
    readEnd_ = ends[0];
    writer_ = std::thread([write = ends[1], bytes = std::move(bytes), step] {
      for (std::size_t at = 0; at < bytes.size(); at += step) {
        // The last piece may be shorter than step, hence the minimum.
        EXPECT_GT(::write(write, bytes.data() + at, std::min(step, bytes.size() - at)), 0);
      }
      close(write);
    });
#endif
  }
  // Waits until everything is written, so a test should drain the pipe first: a writer blocked on
  // a full pipe would hold this up. The join cannot be left out, as destroying a thread that is
  // still joinable ends the program.
  ~FedPipe() { writer_.join(); }
  FedPipe(const FedPipe&) = delete;
  FedPipe& operator=(const FedPipe&) = delete;
  FedPipe(FedPipe&&) = delete;
  FedPipe& operator=(FedPipe&&) = delete;
  [[nodiscard]] std::intptr_t readEnd() const noexcept { return readEnd_; }

 private:
  // Wide enough for a Windows HANDLE as well as a POSIX descriptor.
  std::intptr_t readEnd_ = -1;
  std::thread writer_;
};

TEST(StreamSpool, ReadsAtAnyOffsetWhatThePipeHasDelivered) {
  const std::string bytes = Pattern(700000);
  FedPipe pipe(bytes, 5000);
  std::string error;
  const std::unique_ptr<StreamSpool> spool = StreamSpool::Create(pipe.readEnd(), &error);
  ASSERT_TRUE(spool) << error;
  // The cases share one spool and their order matters: after the third at least 309000 bytes have
  // been received, so the next one reads back what the pipe can no longer supply, and the one at
  // 305000 starts behind that point and may run ahead of it.
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::size_t size;
  };
  // Each read may return fewer bytes; the loop below asks again until the case is served.
  for (const Case c : {Case{"the start", 0, 4}, Case{"back to the start", 0, 100},
                       Case{"past what was received", 300000, 9000}, Case{"behind again", 10, 250000},
                       Case{"across the received edge", 305000, 20000}, Case{"up to the end", 690000, 20000},
                       Case{"at the end", 700000, 10}, Case{"past the end", 800000, 10}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> out(c.size);
    std::size_t done = 0;
    while (done < out.size()) {
      const auto got = spool->ReadAt(c.offset + done, std::span(out).subspan(done));
      ASSERT_TRUE(got) << spool->failure();
      if (*got == 0) {
        break;
      }
      done += *got;
    }
    // The offset is compared first because the subtraction is unsigned and would wrap for 800000.
    // At 690000 the request for 20000 is cut to 10000.
    const std::size_t expected = c.offset >= bytes.size() ? 0 : std::min(c.size, bytes.size() - c.offset);
    ASSERT_EQ(done, expected);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(done)),
              expected == 0 ? std::string() : bytes.substr(c.offset, expected));
  }
  // The reads at and past the end can only be answered once the pipe is closed, so by now the
  // whole input has been received.
  EXPECT_TRUE(spool->inputEnded());
  EXPECT_EQ(spool->received(), bytes.size());
  EXPECT_EQ(spool->ReceiveUpTo(UINT64_MAX), bytes.size());
}

#if !defined(_WIN32)
TEST(StreamSpool, ATemporaryFolderThatCannotHoldItIsNamed) {
  const char* saved = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer from getenv. After that the pointer
  // serves only to tell whether the variable was set.
  const std::string before = saved != nullptr ? saved : "";
  const std::string missing = TempPath("no-such-folder").string();
  setenv("TMPDIR", missing.c_str(), 1);
  int ends[2] = {-1, -1};
  ASSERT_EQ(pipe(ends), 0);
  std::string error;
  EXPECT_EQ(StreamSpool::Create(ends[0], &error), nullptr);
  EXPECT_EQ(error, "cannot create a temporary file in " + missing + ": No such file or directory");
  // Create takes over the descriptor even when it fails, so only the writing end is left for the
  // test to close.
  EXPECT_EQ(fcntl(ends[0], F_GETFD), -1) << "the input is closed";
  close(ends[1]);
  // A variable that was not set is removed again, since one set to an empty value is not the same
  // thing.
  if (saved != nullptr) {
    setenv("TMPDIR", before.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(FileStream, AFifoIsReadAsAStreamAndSeeksBack) {
  const std::filesystem::path fifo = TempPath("fifo");
  // mkfifo fails if the name already exists, as it would after an interrupted run.
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = Pattern(2 * FileSource::kBlockBytes + 333);
  // Opening a FIFO blocks until the other side opens it too, so writer and reader need separate
  // threads.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  });
  auto file = OpenOrFail(fifo);  // waits for the writer
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->source().isStream());
  HostStream* s = file->stream();
  char head[4] = {};
  std::uint32_t count = 0;
  ASSERT_EQ(s->Read(s, head, 4, &count), 0);
  ASSERT_EQ(s->Seek(s, 0, 0), 0) << "the module reads the first bytes, then starts again";
  // The result includes the 4 bytes read before the seek, which the FIFO itself cannot deliver
  // twice.
  EXPECT_EQ(ReadAll(s, 2048), bytes);
  // Joined only after everything is read; earlier, the writer could still be blocked on a full
  // FIFO and the test would hang.
  writer.join();
  EXPECT_EQ(file->source().size(), bytes.size());
  EXPECT_EQ(file->source().readExtent(), bytes.size());

  // This range needs at least 300000 bytes, so kBlockBytes cannot drop below 149834 without
  // changing it. The FIFO is already drained, so these bytes come from what was kept.
  SubStreamRange range{s, 1000, 300000};
  HostStream* sub = nullptr;
  ASSERT_EQ(s->OpenSubStream(&sub, 8, &range, 1), 0);
  EXPECT_EQ(ReadAll(sub, 4096), bytes.substr(1000, 299000));
  EXPECT_EQ(sub->Close(sub), 0);
}
#endif

TEST(FileStream, FilesThatCannotBeOpenedSayWhy) {
  struct Case {
    const char* what;
    std::filesystem::path path;
    const char* reason;  // empty: any reason
  };
  const std::filesystem::path folder = testing::TempPath("folder");
  // Does not fail if the folder is left over from an earlier run.
  std::filesystem::create_directories(folder);
  const std::vector<Case> cases = {{"missing", testing::TempPath("missing.eps"), ""},
                                   {"a directory", folder, "is a directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each case, so a message from the one before cannot satisfy the check that it is
    // not empty.
    std::string error;
    EXPECT_EQ(FileStream::Open(c.path, &error), nullptr);
    EXPECT_FALSE(error.empty());
    if (*c.reason != '\0') {
      EXPECT_EQ(error, c.reason);
    }
  }
}

}  // namespace
}  // namespace epsxmp::refhost
