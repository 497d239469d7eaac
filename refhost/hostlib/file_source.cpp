// What FileSource does the same on every system: the read-ahead block, the spool of a stream,
// the failures recorded and their wording. Opening, reading and the file's stamp are in
// file_source_posix.cpp and file_source_win32.cpp.
#include "file_source.hpp"

#include "stream_spool.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace epsxmp::refhost {

std::string FileSource::SystemMessage(int code) { return std::system_category().message(code); }

// Settles the kind of source once. With a spool set, size_ and modified_ stay 0 and reads go
// through the spool; otherwise the source holds the handle itself. The order matters: Stamp asks
// the held handle, and AllocateBlock chooses by spool_ and size_.
std::unique_ptr<FileSource> FileSource::Adopt(std::intptr_t handle, std::uint64_t size, bool stream,
                                              std::string* error, std::optional<std::int64_t> modified) {
  std::unique_ptr<FileSource> source(new FileSource);
  if (stream) {
    source->spool_ = StreamSpool::Create(handle, error);
    if (!source->spool_) {
      return nullptr;
    }
  } else {
    source->HoldFile(handle);
    source->size_ = size;
    // A caller's stamp comes from the same look as its size, so both are kept. Without one, Stamp
    // replaces the size as well, so that CheckUnchanged compares against a pair taken together.
    if (modified) {
      source->modified_ = *modified;
    } else {
      source->Stamp(&source->size_, &source->modified_);
    }
  }
  source->AllocateBlock();
  return source;
}

std::uint64_t FileSource::size() const noexcept { return spool_ ? spool_->received() : size_; }

std::optional<std::uint64_t> FileSource::SizeUpTo(std::uint64_t limit) noexcept {
  if (!spool_) {
    return std::min(size_, limit);
  }
  const std::optional<std::uint64_t> received = spool_->ReceiveUpTo(limit);
  if (!received) {
    Record(FailureKind::kStream, spool_->received(), 0);
    return std::nullopt;
  }
  return std::min(*received, limit);
}

std::optional<std::size_t> FileSource::Fetch(std::uint64_t offset, std::span<std::uint8_t> out) noexcept {
  if (!spool_) {
    return ReadFromFile(offset, out);
  }
  const std::optional<std::size_t> got = spool_->ReadAt(offset, out);
  // ReadFromFile records its own errors with the system's code. A spool's failure is recorded here
  // with code 0, since its wording comes from the spool.
  if (!got) {
    Record(FailureKind::kStream, offset, 0);
  }
  return got;
}

std::optional<std::size_t> FileSource::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t at = offset + done;
    const std::span<std::uint8_t> rest = out.subspan(done);
    // Serves what the block holds and leaves the rest to the next turn. With bytes 0 to 65535 in
    // the block, a read of 4096 at 65000 copies 536 bytes here, then fetches at 65536 for the
    // other 3560.
    if (at >= blockOffset_ && at < blockOffset_ + blockFilled_) {
      const auto inBlock = static_cast<std::size_t>(at - blockOffset_);
      const std::size_t take = std::min(rest.size(), blockFilled_ - inBlock);
      std::memcpy(rest.data(), block_.get() + inBlock, take);
      done += take;
      continue;
    }
    // A read as large as a block goes straight into the caller's memory.
    const bool direct = rest.size() >= blockBytes_;
    const std::optional<std::size_t> got =
        direct ? Fetch(at, rest) : Fetch(at, std::span(block_.get(), blockBytes_));
    if (!got) {
      return std::nullopt;
    }
    // Counts bytes fetched, read-ahead included, so a small read can add a whole block and a later
    // one served from the block adds nothing.
    if (bytesCounter_ != nullptr) {
      bytesCounter_->fetch_add(*got, std::memory_order_relaxed);
    }
    if (*got == 0) {
      // Only an end below the size at open is a failure. size_ is 0 for a stream, so its end is
      // never taken for a shrunk file.
      if (at < size_) {
        Record(FailureKind::kShrank, at, 0);
      }
      break;
    }
    if (direct) {
      done += *got;
    } else {
      blockOffset_ = at;
      blockFilled_ = *got;
    }
  }
  readExtent_ = std::max(readExtent_, offset + done);
  return done;
}

// For example, a file of 100 bytes gets a block of 4096, one of 10000 gets 10000, and one of 1 MiB
// gets 65536.
void FileSource::AllocateBlock() {
  // A small file needs no more than its own size; the block is filled before it is read. A
  // stream's size is not known.
  blockBytes_ = spool_
                    ? kBlockBytes
                    : static_cast<std::size_t>(std::clamp<std::uint64_t>(size_, kMinBlockBytes, kBlockBytes));
  block_ = std::make_unique_for_overwrite<std::uint8_t[]>(blockBytes_);
}

void FileSource::Record(FailureKind kind, std::uint64_t offset, int code) noexcept {
  // The first failure stays, so that later ones, often its consequences, do not hide the cause.
  if (failure_.kind == FailureKind::kNone) {
    failure_ = Failure{kind, offset, code};
  }
}

void FileSource::RecordSeekFailure(std::int64_t offset) noexcept {
  Record(FailureKind::kSeek, static_cast<std::uint64_t>(offset), 0);
}

void FileSource::CheckUnchanged() noexcept {
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  // When Stamp fails, nothing is recorded; that is also the outcome for a stream, which holds no
  // file handle here. A change stores the new size in the offset field, where failure() reads it
  // as the size now.
  if (Stamp(&size, &modified) && (size != size_ || modified != modified_)) {
    Record(FailureKind::kChanged, size, 0);
  }
}

std::string FileSource::failure() const {
  const std::string at = std::to_string(failure_.offset);
  switch (failure_.kind) {
    case FailureKind::kNone:
      return {};
    case FailureKind::kRead:
      return "read error at offset " + at + ": " + SystemMessage(failure_.code);
    case FailureKind::kSeek:
      // Undoes the cast in RecordSeekFailure, so a refused seek to -1 is reported as -1 and not as
      // 18446744073709551615.
      return "seek to offset " + std::to_string(static_cast<std::int64_t>(failure_.offset)) + " refused";
    case FailureKind::kShrank:
      return "the file shrank while it was read: it ends at offset " + at + ", " + std::to_string(size_) +
             " bytes when opened";
    case FailureKind::kChanged:
      return "the file changed while it was read (" + std::to_string(size_) + " bytes when opened, " + at +
             " now)";
    case FailureKind::kStream:
      // kStream is recorded only by code that has found spool_ set, so it is not null here.
      return spool_->failure() + " (at offset " + at + ")";
  }
  return {};
}

}  // namespace epsxmp::refhost
