// Sets (or clears) one environment variable for a scope and restores it afterwards, so a
// test of a credential variable leaves the process as it found it.
//
//   qorv_testing::ScopedEnv key("ANTHROPIC_API_KEY", nullptr);  // unset while in scope
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace qorv_testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace qorv_testing
