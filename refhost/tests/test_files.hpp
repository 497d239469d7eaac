// Files for the reference host's tests, made in the test's temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace epsxmp::refhost::testing {

// Gives each test its own folder, named suite.test, so equal file names in different tests don't
// collide. The writers get their path from TempPath, which creates the folder but not the file,
// and replace what an earlier run left. It must be called while a test is running, since there is
// no current test otherwise.
inline std::filesystem::path TempPath(const std::string& name) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "refhost" /
                                 (std::string(test->test_suite_name()) + "." + test->name());
  std::filesystem::create_directories(folder);
  return folder / name;
}

inline std::filesystem::path WriteFile(const std::string& name, std::string_view bytes) {
  std::filesystem::path path = TempPath(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A sparse file of size bytes with bytes written at offset.
inline std::filesystem::path WriteSparse(const std::string& name, std::uint64_t size, std::uint64_t offset,
                                         std::string_view bytes) {
  std::filesystem::path path = TempPath(name);
  { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
  // resize_file needs an existing file, hence the stream opened and closed just before.
  std::filesystem::resize_file(path, size);
  // Opening with in as well as out keeps the size just set; out alone would truncate the file to
  // nothing.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Bytes 0, 1, 2 ... 250, 0, 1 ...: every offset's byte is known.
inline std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // 251 is prime, so the pattern doesn't line up with power-of-two buffers: offset 256 holds 5,
    // not 0.
    bytes[i] = static_cast<char>(i % 251);
  }
  return bytes;
}

}  // namespace epsxmp::refhost::testing
