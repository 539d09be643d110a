// A temporary ALSA configuration (file/null devices), stub programs first on PATH and the
// media the device streamers read, all under one temporary folder that goes with the object.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tests/testing/scripted_process.hpp"

namespace device_sandbox {

class DeviceSandbox {
 public:
  DeviceSandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qorv_rt_XXXXXX").string();
    dir = mkdtemp(pattern.data());
    stubs = dir / "bin";
    std::filesystem::create_directories(stubs);
    capture = dir / "capture.raw";
    playback = dir / "playback.raw";
    std::ofstream conf(dir / "asound.conf");
    conf << "pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \"" << playback.string()
         << "\"\n  infile \"" << capture.string() << "\"\n  format \"raw\"\n}\n";
    conf.close();
    save("ALSA_CONFIG_PATH", old_alsa_);
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
    save("PATH", old_path_);
    setenv("PATH", (stubs.string() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  ~DeviceSandbox() {
    restore("ALSA_CONFIG_PATH", old_alsa_);
    restore("PATH", old_path_);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A shell script named `name` found before the real program.
  void stub(const std::string& name, const std::string& body) const {
    const auto path = stubs / name;
    std::ofstream f(path);
    f << "#!/bin/sh\n" << body << "\n";
    f.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // Runs a program (sox, ffmpeg) to make media; true when it succeeded.
  static bool make(const std::vector<std::string>& argv) {
    return qorv_testing::ScriptedProcess::run(argv, std::chrono::seconds(60)).second == 0;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::filesystem::path dir, stubs, capture, playback;

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      setenv(name, slot->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::optional<std::string> old_alsa_, old_path_;
};

}  // namespace device_sandbox
