// Test helpers: a scratch folder and the ffmpeg/ffprobe command-line tools as oracles.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace media_test {

// The static keeps the first answer, so the shell lookup runs once per process. Both tools must be
// found, since the helpers below call ffprobe as well as ffmpeg.
inline bool have_ffmpeg() {
  static const bool found =
      std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0;
  return found;
}

// A macro, because GTEST_SKIP returns from the function it is expanded in; inside a helper it
// would leave only the helper and the test would go on.
#define REQUIRE_FFMPEG()                                                    \
  do {                                                                      \
    if (!media_test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed"; \
  } while (0)

class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and afterwards it holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "qorv_media_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, or while the other object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Runs a shell command bounded to 60 s; returns its standard output, or throws on failure.
inline std::string run(const std::string& command) {
  // Error output is discarded, so a failure is reported by its status alone. A command cut off by
  // the time limit also ends with a nonzero status.
  const std::string bounded = "timeout 60 " + command + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(bounded.c_str(), "r"), &pclose);
  if (!pipe) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
  // release() gives up ownership first; otherwise the unique_ptr would close the same stream
  // again. The status is in wait format, so exit code 1 shows as 256.
  const int status = pclose(pipe.release());
  if (status != 0)
    throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command);
  return out;
}

inline std::string ffmpeg(const std::string& arguments) {
  return run("ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments);
}

inline std::string ffprobe(const std::string& entries, const std::string& path) {
  std::string out = run("ffprobe -v error -show_entries " + entries +
                        " -of default=noprint_wrappers=1:nokey=1 '" + path + "'");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace media_test
