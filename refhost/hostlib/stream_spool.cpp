/*
 * Makes a one-way input readable at any offset by keeping a copy of what has arrived. ReadAt
 * serves offsets below received_ from the temporary file and otherwise goes through Receive, which
 * reads the input and appends to that file. ReceiveUpTo takes input in without handing it to the
 * caller. The first failure is stored and ends later reads at once. Only ReadInput and the closing
 * of the input differ by platform.
 */
#include "stream_spool.hpp"

#include "temp_file.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace epsxmp::refhost {

namespace {

// Input taken only to reach a later offset passes through this much memory at a time.
constexpr std::size_t kScratchBytes = std::size_t{64} * 1024;

std::string SystemMessage(int code) { return std::system_category().message(code); }

}  // namespace

#if defined(_WIN32)

namespace {

HANDLE HandleOf(std::intptr_t value) noexcept { return reinterpret_cast<HANDLE>(value); }

void CloseInput(std::intptr_t input) noexcept { CloseHandle(HandleOf(input)); }

}  // namespace

std::optional<std::size_t> StreamSpool::ReadInput(std::span<std::uint8_t> out) noexcept {
  DWORD got = 0;
  // ReadFile takes a 32-bit count, so larger requests are cut to 1 GiB; the caller sees an
  // ordinary short read.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1U << 30));
  if (!ReadFile(HandleOf(input_), out.data(), want, &got, nullptr)) {
    const DWORD code = GetLastError();
    // The writer's end of a pipe closed: the end of the input.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
      return 0;
    }
    Fail("read error: " + SystemMessage(static_cast<int>(code)));
    return std::nullopt;
  }
  return got;
}

#else

namespace {

void CloseInput(std::intptr_t input) noexcept { close(static_cast<int>(input)); }

}  // namespace

std::optional<std::size_t> StreamSpool::ReadInput(std::span<std::uint8_t> out) noexcept {
  for (;;) {
    const ssize_t got = read(static_cast<int>(input_), out.data(), out.size());
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    // A signal that interrupts the read before any data came is no failure, so the read is tried
    // again.
    if (errno != EINTR) {
      Fail("read error: " + SystemMessage(errno));
      return std::nullopt;
    }
  }
}

#endif

std::unique_ptr<StreamSpool> StreamSpool::Create(std::intptr_t input, std::string* error) {
  std::unique_ptr<TempFile> spool = TempFile::Create(error);
  if (!spool) {
    // The input belongs to this function from the call on, so it is closed on failure too; on
    // success the destructor closes it.
    CloseInput(input);
    return nullptr;
  }
  std::unique_ptr<StreamSpool> made(new StreamSpool);
  made->input_ = input;
  made->spool_ = std::move(spool);
  return made;
}

StreamSpool::~StreamSpool() { CloseInput(input_); }

bool StreamSpool::AppendToSpool(std::span<const std::uint8_t> bytes) noexcept {
  std::string reason;
  const bool appended = spool_->Append(bytes, &reason);
  // Taken from the file even when the append failed, so received_ matches what the file holds.
  received_ = spool_->size();
  return appended || Fail("cannot keep the input in a temporary file: " + reason);
}

std::optional<std::size_t> StreamSpool::ReadSpool(std::uint64_t offset,
                                                  std::span<std::uint8_t> out) noexcept {
  std::string reason;
  const std::optional<std::size_t> got = spool_->ReadAt(offset, out, &reason);
  // ReadAt only asks for bytes below received_, so zero cannot mean the end of the input here.
  if (got && *got > 0) {
    return got;
  }
  // Every byte asked for was written there: no data is a failure too.
  Fail("cannot read the input back from its temporary file: " +
       (got ? std::string("no data where it was written") : reason));
  return std::nullopt;
}

// Keeps the first reason, as later ones may only follow from it. Returns false so that a caller
// can fail and return in one expression.
bool StreamSpool::Fail(std::string what) noexcept {
  if (failure_.empty()) {
    failure_ = std::move(what);
  }
  return false;
}

std::optional<std::size_t> StreamSpool::Receive(std::span<std::uint8_t> out) noexcept {
  const std::optional<std::size_t> got = ReadInput(out);
  if (!got) {
    return std::nullopt;
  }
  if (*got == 0) {
    // Remembered so that the input is not read again after its end; a terminal, for one, could
    // then wait for more.
    inputEnded_ = true;
    return 0;
  }
  if (!AppendToSpool(out.first(*got))) {
    return std::nullopt;
  }
  return got;
}

// Never takes input beyond limit, though the result is larger when more had been received already.
std::optional<std::uint64_t> StreamSpool::ReceiveUpTo(std::uint64_t limit) noexcept {
  if (!failure_.empty()) {
    return std::nullopt;
  }
  while (received_ < limit && !inputEnded_) {
    if (!scratch_) {
      scratch_.reset(new (std::nothrow) std::uint8_t[kScratchBytes]);
      if (!scratch_) {
        Fail("out of memory");
        return std::nullopt;
      }
    }
    // For a limit of 100000 on a fresh input, the first read asks for 65536 bytes and, if it is
    // filled, the next for 34464.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kScratchBytes, limit - received_));
    // Tests for a failure, not for zero bytes: at the end of the input Receive gives 0 and the
    // loop stops on inputEnded_.
    if (!Receive(std::span(scratch_.get(), want))) {
      return std::nullopt;
    }
  }
  return received_;
}

std::optional<std::size_t> StreamSpool::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) noexcept {
  if (!failure_.empty()) {
    return std::nullopt;
  }
  if (out.empty()) {
    return 0;
  }
  if (offset < received_) {
    // Stops at the received bytes: with 100 received, a read of 64 at offset 90 gives 10, and the
    // caller asks again for the rest.
    const auto held = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), received_ - offset));
    return ReadSpool(offset, out.first(held));
  }
  if (offset > received_ && !ReceiveUpTo(offset)) {
    return std::nullopt;
  }
  // After the catch-up, received_ equals offset unless the input ended first, and then there is
  // nothing at offset.
  if (offset > received_ || inputEnded_) {
    return 0;
  }
  // Straight from the input into the caller's memory, and from there into the spool.
  return Receive(out);
}

}  // namespace epsxmp::refhost
