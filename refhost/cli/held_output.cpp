#include "held_output.hpp"

#include "refhost/hostlib/temp_file.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace epsxmp::cli {

namespace {

// What the parallel run may hold of output not yet written, over all files: a file whose
// output outgrows its share waits until its turn and then writes straight through.
constexpr std::size_t kOutputBudgetBytes = std::size_t{64} << 20;
constexpr std::size_t kMinShareBytes = std::size_t{64} << 10;
constexpr std::size_t kSpillPieceBytes = std::size_t{256} << 10;
// What the first file not yet written holds before it writes straight through.
constexpr std::size_t kStraightThroughBytes = std::size_t{1} << 20;

}  // namespace

// One file's place in the ring, reused round it. Until the file is done only its worker
// touches chunks and held; done and the ring's reuse are under lock_.
struct HeldOutputRing::Slot {
  struct Chunk {
    bool toStderr = false;
    std::string text;
    bool spilled = false;  // the bytes begin .. end-1 of spill, in place of text
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
  };
  // Its output not yet written, in order: the first `used` chunks. Chunks are kept with their
  // memory when the slot is reused, so that a run over many files does not allocate in one
  // thread what another frees.
  std::vector<Chunk> chunks;
  std::size_t used = 0;
  std::size_t held = 0;                      // bytes in the chunks used
  std::unique_ptr<refhost::TempFile> spill;  // standard output beyond the slot's share of the budget
  std::atomic<bool> head{false};             // every file before it is written: it writes straight through
  bool done = false;
  FileResult result;

  Chunk& Next(bool toStderr, bool spilled) {
    if (used == 0 || chunks[used - 1].toStderr != toStderr || chunks[used - 1].spilled != spilled) {
      if (used == chunks.size()) {
        chunks.emplace_back();
      }
      Chunk& chunk = chunks[used++];
      chunk.toStderr = toStderr;
      chunk.text.clear();
      chunk.spilled = spilled;
      chunk.begin = chunk.end = spill ? spill->size() : 0;
    }
    return chunks[used - 1];
  }

  void Append(bool toStderr, std::string_view text) {
    Next(toStderr, false).text.append(text);
    held += text.size();
  }

  // Standard output into the spill file; false when it cannot be made or written.
  bool Spill(std::string_view text) {
    std::string error;
    if (!spill && !(spill = refhost::TempFile::Create(&error))) {
      return false;
    }
    Chunk& chunk = Next(false, true);
    if (!spill->Append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), &error)) {
      return false;
    }
    chunk.end = spill->size();
    return true;
  }

  void Reset() {
    used = 0;
    held = 0;
    spill.reset();
    head = false;
    done = false;
    result = FileResult{};
  }
};

#if defined(__GLIBC__)
TakingMutex::TakingMutex() {
  pthread_mutexattr_t kind{};
  pthread_mutexattr_init(&kind);
  pthread_mutexattr_settype(&kind, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &kind);
  pthread_mutexattr_destroy(&kind);
}
TakingMutex::~TakingMutex() { pthread_mutex_destroy(&mutex_); }
void TakingMutex::lock() { pthread_mutex_lock(&mutex_); }
void TakingMutex::unlock() { pthread_mutex_unlock(&mutex_); }
#else
TakingMutex::TakingMutex() = default;
TakingMutex::~TakingMutex() = default;
void TakingMutex::lock() { mutex_.lock(); }
void TakingMutex::unlock() { mutex_.unlock(); }
#endif

HeldOutputRing::HeldOutputRing(Console& console, std::size_t slots, Written written)
    : console_(console),
      written_(std::move(written)),
      ring_(std::max<std::size_t>(slots, 1)),
      share_(std::max(kMinShareBytes, kOutputBudgetBytes / ring_.size())) {
  ring_[0].head = true;  // the first file writes straight through
}

HeldOutputRing::~HeldOutputRing() = default;

std::size_t HeldOutputRing::slots() const noexcept { return ring_.size(); }

void HeldOutputRing::FileOutput::Write(bool toStderr, std::string_view text) {
  // The first file not yet written keeps its output too, up to a piece of the budget, so that
  // it goes out in the batch of the files done after it: only a file with more output than
  // that writes straight through.
  const std::size_t keep = slot_.head ? std::min(ring_.share_, kStraightThroughBytes) : ring_.share_;
  if (slot_.held + text.size() <= keep) {
    slot_.Append(toStderr, text);
    return;
  }
  if (!slot_.head) {
    // Over its share of the budget: standard output goes on in a temporary file; where that
    // cannot be, the file waits for its turn.
    if (!toStderr && slot_.Spill(text)) {
      return;
    }
    std::unique_lock<std::mutex> hold(ring_.lock_);
    ring_.headChanged_.wait(hold, [&] { return slot_.head || ring_.stopping_; });
    if (!slot_.head) {
      return;  // the run ends before this file's turn: its output is not written
    }
  }
  // Its turn: no one else writes now.
  ring_.WriteHeld(slot_);
  slot_.used = 0;
  slot_.held = 0;
  ring_.WriteChunk(toStderr, text);
}

std::optional<HeldOutputRing::Taken> HeldOutputRing::Take(const Lister& list, std::size_t most) {
  const std::lock_guard<TakingMutex> taking(takeLock_);
  std::unique_lock<std::mutex> hold(lock_);
  while (!stopping_ && next_ < files_ && next_ >= writtenFiles_ + ring_.size()) {
    ++waitingForRoom_;
    roomChanged_.wait(hold);
    --waitingForRoom_;
  }
  if (stopping_ || next_ >= files_) {
    return std::nullopt;
  }
  const std::size_t first = next_;
  // As many as asked for whose slots are free now; no more are waited for.
  const std::size_t room = writtenFiles_ + ring_.size() - first;
  const std::size_t want = std::clamp<std::size_t>(most, 1, room);
  // Their slots are free: they are listed there without the lock, which a list read from a
  // pipe may hold up for as long as the pipe's writer takes.
  hold.unlock();
  std::size_t listed = 0;
  while (listed < want && list(first + listed)) {
    ++listed;
  }
  hold.lock();
  if (listed < want) {
    files_ = std::min(files_, first + listed);
  }
  if (stopping_ || first >= files_) {
    if (listed < want) {
      WriteInOrder(hold);
    }
    return std::nullopt;  // the list ended, or the run ended while the files were listed
  }
  const std::size_t count = std::min(listed, files_ - first);
  next_ = first + count;
  if (listed < want) {
    // The list ended: what is done may now be the last of it.
    WriteInOrder(hold);
  }
  return Taken{first, count};
}

HeldOutputRing::FileOutput HeldOutputRing::OutputOf(std::size_t file) {
  return {*this, ring_[file % ring_.size()]};
}

void HeldOutputRing::Done(std::size_t file, const FileResult& result, bool lastToStart) {
  std::unique_lock<std::mutex> hold(lock_);
  Slot& slot = ring_[file % ring_.size()];
  slot.result = result;
  slot.done = true;
  if (lastToStart) {
    // The files taken before this one are still written; none is started after them.
    files_ = std::min(files_, next_);
  }
  WriteInOrder(hold);
}

void HeldOutputRing::Finish() {
  std::unique_lock<std::mutex> hold(lock_);
  WriteInOrder(hold);
}

void HeldOutputRing::WriteChunk(bool toStderr, std::string_view text) {
  if (toStderr) {
    console_.Err(text);
  } else {
    console_.Out(text);
  }
}

void HeldOutputRing::WriteHeld(const Slot& slot) {
  WriteHeld(slot, batch_);
  WriteBatch();
}

// Adds the slot's standard output to the batch, writing what the batch holds first where the
// slot has a message for standard error or output read back from its temporary file.
void HeldOutputRing::WriteHeld(const Slot& slot, std::vector<std::string_view>& batch) {
  for (std::size_t i = 0; i < slot.used; ++i) {
    const Slot::Chunk& chunk = slot.chunks[i];
    if (!chunk.spilled && !chunk.toStderr) {
      batch.emplace_back(chunk.text);
      continue;
    }
    WriteBatch();
    if (!chunk.spilled) {
      console_.Err(chunk.text);
      continue;
    }
    std::vector<std::uint8_t> piece(std::min<std::uint64_t>(kSpillPieceBytes, chunk.end - chunk.begin));
    for (std::uint64_t at = chunk.begin; at < chunk.end;) {
      const std::size_t want = std::min<std::uint64_t>(piece.size(), chunk.end - at);
      const std::optional<std::size_t> got = slot.spill->ReadAt(at, std::span(piece.data(), want));
      if (!got || *got == 0) {
        console_.Fatal("cannot read back held output from its temporary file");
        return;
      }
      console_.Out(std::string_view(reinterpret_cast<const char*>(piece.data()), *got));
      at += *got;
    }
  }
}

void HeldOutputRing::WriteBatch() {
  console_.OutPieces(batch_);
  batch_.clear();
  afterFile_.said.clear();
}

void HeldOutputRing::AfterFile::Out(std::string_view text) {
  ring.batch_.emplace_back(said.emplace_back(text));
}

void HeldOutputRing::AfterFile::Err(std::string_view text) {
  ring.WriteBatch();
  ring.console_.Err(text);
}

// Writes the files that are done, in order, from the first not yet written, in batches of the
// done files that follow it; then lets the next file write straight through. One thread at a
// time writes (writing_); a done slot is not reused before it is written. lock_ is held on
// entry and on return.
void HeldOutputRing::WriteInOrder(std::unique_lock<std::mutex>& hold) {
  if (writing_) {
    return;  // that thread will come to this file
  }
  writing_ = true;
  while (!stopping_) {
    std::size_t end = writtenFiles_;
    while (end < files_ && end < writtenFiles_ + ring_.size() && ring_[end % ring_.size()].done) {
      ++end;
    }
    if (end == writtenFiles_) {
      if (writtenFiles_ < files_) {
        ring_[writtenFiles_ % ring_.size()].head = true;
        headChanged_.notify_all();
      }
      break;
    }
    hold.unlock();
    bool goOn = true;
    std::size_t index = writtenFiles_;
    for (; index < end && goOn; ++index) {
      const Slot& slot = ring_[index % ring_.size()];
      WriteHeld(slot, batch_);
      // false: the files after it are not written. What it says of the file (a directory's
      // "no EPS files found") comes in the batch after the file's output.
      goOn = written_(index, slot.result, afterFile_);
    }
    // One write of the batch, once per batch: a write or flush per file would make the
    // writing thread the bottleneck of a run over many small files.
    WriteBatch();
    goOn = console_.Flush() && goOn;
    hold.lock();
    for (; writtenFiles_ < index; ++writtenFiles_) {
      ring_[writtenFiles_ % ring_.size()].Reset();
    }
    if (waitingForRoom_ > 0) {
      roomChanged_.notify_all();
    }
    if (!goOn) {
      stopping_ = true;
      stopped_.store(true, std::memory_order_relaxed);
      headChanged_.notify_all();
    }
  }
  writing_ = false;
}

}  // namespace epsxmp::cli
