// Admits an object's calls from one execution context at a time. An object that keeps state
// across calls (a lazily made client, a cached token, a limit on requests in flight) is used
// from one event loop; calls of a second loop while one is in flight are refused with
// RuntimeError naming the object, instead of racing it. Calls of one loop in turn, or of loops
// one after the other, are always admitted.
//
//   qorv_core::LoopOwner owner_;
//   auto ex = co_await boost::asio::this_coro::executor;
//   std::optional<qorv_core::LoopOwner::Admission> admitted = owner_.try_admit(ex);
//   if (!admitted) refuse(qorv_core::LoopOwner::refusal("MyInvoker"));  // the caller's error
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qorv_core {

class LoopOwner {
 public:
  class Admission {
   public:
    Admission() = default;
    explicit Admission(LoopOwner* owner) : owner_(owner) {}
    Admission(Admission&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Admission& operator=(Admission&&) = delete;
    ~Admission() {
      if (owner_) owner_->leave();
    }

   private:
    LoopOwner* owner_ = nullptr;
  };

  LoopOwner() = default;
  // A copy of an object starts with no call in flight.
  LoopOwner(const LoopOwner&) {}
  LoopOwner& operator=(const LoopOwner&) { return *this; }

  // None while calls of another execution context are in flight.
  std::optional<Admission> try_admit(const boost::asio::any_io_executor& ex);
  // The refusal's text, naming the object.
  static std::string refusal(std::string_view what);

 private:
  void leave() noexcept;

  std::mutex mutex_;
  const void* context_ = nullptr;
  std::size_t in_flight_ = 0;
};

}  // namespace qorv_core
