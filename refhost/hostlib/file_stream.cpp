/*
 * Answers the module's stream calls by turning a position within a view into an offset in a
 * FileSource. InitStreamView fills a record with the operations and the view's bounds, and must
 * run before any of them is called. Each operation casts the stream pointer back to that record
 * and reports kOk or kRefused. A file's stream and its sub-streams share one FileSource, with its
 * read-ahead block and its recorded failure, but each view keeps its own position.
 */
#include "file_stream.hpp"

#include <atomic>
#include <new>
#include <span>
#include <type_traits>

namespace epsxmp::refhost {

static_assert(std::is_standard_layout_v<StreamView> && offsetof(StreamView, ops) == 0,
              "the module calls a stream through the HostStream at the start of its record");

namespace {

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kRefused = 1;
constexpr std::int32_t kSeekFromStart = EPSXMP_SEEK_FROM_START;
constexpr std::int32_t kInfo64BitPositions = EPSXMP_STREAM_INFO_64BIT;
constexpr std::int32_t kByteRangeKind = EPSXMP_SUBSTREAM_KIND;
constexpr std::int32_t kReadOnlyFlag = EPSXMP_SUBSTREAM_FLAG;

// One count for all FileStreams in the process, atomic so that streams on different threads can
// change it.
std::atomic<int> openSubStreams{0};

// The cast holds because ops is the first member of a standard-layout record. Nothing checks that
// the stream is one of ours; ReferenceStreamView does that for a pointer of unknown origin.
StreamView& ViewOf(HostStream* stream) noexcept { return *reinterpret_cast<StreamView*>(stream); }

std::int32_t Close(HostStream* stream) noexcept {
  // Only sub-streams were allocated with new. A FileStream's view is a member of that object, and
  // deleting it would corrupt the heap.
  if (stream == nullptr || !ViewOf(stream).isSubStream) {
    return kRefused;
  }
  delete &ViewOf(stream);
  --openSubStreams;
  return kOk;
}

std::int32_t Read(HostStream* stream, void* buffer, std::uint32_t size, std::uint32_t* count) noexcept {
  if (stream == nullptr || count == nullptr || (buffer == nullptr && size != 0)) {
    return kRefused;
  }
  *count = 0;
  StreamView& view = ViewOf(stream);
  // Seeks do not check the length, so a position may lie past the end. Stopping here also keeps
  // the subtraction below from wrapping.
  if (view.position >= view.length) {
    return kOk;
  }
  // With a length of 100 and a position of 90, a request for 64 bytes becomes 10. The result never
  // exceeds size, so the count fits in 32 bits.
  const std::uint64_t want = std::min<std::uint64_t>(size, view.length - view.position);
  const auto got =
      view.source->ReadAt(view.start + view.position,
                          std::span(static_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(want)));
  // ReadAt has recorded the failure. The position stays and the count is still 0, though the
  // buffer may already hold some bytes.
  if (!got) {
    return kRefused;
  }
  view.position += *got;
  *count = static_cast<std::uint32_t>(*got);
  return kOk;
}

// The offset is made unsigned before it is widened: -2147483648 becomes position 2147483648, where
// a direct widening would extend the sign to a huge value. Hence no negative offset is refused
// here, unlike in Seek64.
std::int32_t Seek(HostStream* stream, std::int32_t mode, std::int32_t offset) noexcept {
  if (stream == nullptr) {
    return kRefused;
  }
  if (mode != kSeekFromStart) {
    ViewOf(stream).source->RecordSeekFailure(offset);
    return kRefused;
  }
  // The module passes the low 32 bits of an unsigned offset.
  ViewOf(stream).position = static_cast<std::uint32_t>(offset);
  return kOk;
}

std::int32_t Tell(HostStream* stream, std::uint32_t* position) noexcept {
  if (stream == nullptr || position == nullptr || ViewOf(stream).position > UINT32_MAX) {
    return kRefused;
  }
  *position = static_cast<std::uint32_t>(ViewOf(stream).position);
  return kOk;
}

std::int32_t GetInfo(HostStream* stream, std::int32_t code, void* /*arg*/) noexcept {
  return stream != nullptr && code == kInfo64BitPositions ? kOk : kRefused;
}

std::int32_t Seek64(HostStream* stream, std::int32_t mode, std::int64_t offset) noexcept {
  if (stream == nullptr) {
    return kRefused;
  }
  // Here the offset has its full width, so a negative one is an error and not a large position.
  if (mode != kSeekFromStart || offset < 0) {
    ViewOf(stream).source->RecordSeekFailure(offset);
    return kRefused;
  }
  ViewOf(stream).position = static_cast<std::uint64_t>(offset);
  return kOk;
}

std::int32_t Tell64(HostStream* stream, std::uint64_t* position) noexcept {
  if (stream == nullptr || position == nullptr) {
    return kRefused;
  }
  *position = ViewOf(stream).position;
  return kOk;
}

// Note the shape: out receives the new stream; the parent comes in the range.
std::int32_t OpenSubStream(HostStream** out, std::int32_t kind, SubStreamRange* range,
                           std::int32_t flag) noexcept {
  if (out == nullptr || range == nullptr || range->parent == nullptr || kind != kByteRangeKind ||
      flag != kReadOnlyFlag) {
    return kRefused;
  }
  StreamView& parent = ViewOf(range->parent);
  // Both checks together keep the range inside the parent and its length from wrapping. An empty
  // range, start equal to end, is accepted and reads no data.
  if (range->start > range->end || range->end > parent.length) {
    return kRefused;
  }
  // An exception leaving this noexcept function would end the program, so a failed allocation is
  // turned into a refusal.
  auto* view = new (std::nothrow) StreamView{};
  if (view == nullptr) {
    return kRefused;
  }
  // Adding the parent's start makes nested ranges work: bytes 20 to 50 of a parent that starts at
  // 1000 give a view at 1020 of length 30. The new view refers to the file's source, not to the
  // parent's record.
  InitStreamView(*view, *parent.source, parent.start + range->start, range->end - range->start, true);
  ++openSubStreams;
  *out = &view->ops;
  return kOk;
}

}  // namespace

const StreamView* ReferenceStreamView(const HostStream* stream) noexcept {
  // The address of this file's own Read marks the streams that InitStreamView filled. It is
  // compared before the cast, so a foreign stream is never read as a StreamView.
  return stream != nullptr && stream->Read == &Read ? reinterpret_cast<const StreamView*>(stream) : nullptr;
}

void InitStreamView(StreamView& view, FileSource& source, std::uint64_t start, std::uint64_t length,
                    bool isSubStream) noexcept {
  view.ops.Close = &Close;
  view.ops.Read = &Read;
  view.ops.slot2 = nullptr;
  view.ops.Seek = &Seek;
  view.ops.Tell = &Tell;
  view.ops.GetInfo = &GetInfo;
  view.ops.OpenSubStream = &OpenSubStream;
  view.ops.Seek64 = &Seek64;
  view.ops.Tell64 = &Tell64;
  view.source = &source;
  view.start = start;
  view.length = length;
  view.position = 0;
  view.isSubStream = isSubStream;
}

// The source must not be null. It is moved into source_ first, so the body uses the member; the
// parameter is empty by then.
FileStream::FileStream(std::unique_ptr<FileSource> source) noexcept : source_(std::move(source)) {
  // A stream's length is known only at its end; its reads stop there.
  InitStreamView(view_, *source_, 0, source_->isStream() ? UINT64_MAX : source_->size(), false);
}

std::unique_ptr<FileStream> FileStream::Open(const std::filesystem::path& path, std::string* error,
                                             bool listedRegular) {
  std::unique_ptr<FileSource> source = FileSource::Open(path, error, listedRegular);
  if (!source) {
    return nullptr;
  }
  return std::make_unique<FileStream>(std::move(source));
}

std::unique_ptr<FileStream> FileStream::OpenStandardInput(std::string* error) {
  std::unique_ptr<FileSource> source = FileSource::OpenStandardInput(error);
  if (!source) {
    return nullptr;
  }
  return std::make_unique<FileStream>(std::move(source));
}

int FileStream::OpenSubStreams() noexcept { return openSubStreams.load(); }

}  // namespace epsxmp::refhost
