#include "qorv_support/net/deadline.hpp"

#include <cstring>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace qorv_support::net {

namespace {

// A slot is one pointer to its signal's handler: equal slots are equal pointers. Asio gives
// slots no hash, so the key is that pointer's representation.
static_assert(std::is_trivially_copyable_v<boost::asio::cancellation_slot> &&
              sizeof(boost::asio::cancellation_slot) == sizeof(std::uintptr_t));

std::uintptr_t key_of(const boost::asio::cancellation_slot& slot) noexcept {
  if (!slot.is_connected()) return 0;
  std::uintptr_t key = 0;
  std::memcpy(&key, &slot, sizeof key);
  return key;
}

// Threads of one io_context may register and look up at once; the section is a few
// instructions, once per bounded run and once per request.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<const Deadline>> by_slot;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: scopes may end during exit
  return *r;
}

}  // namespace

DeadlineScope::DeadlineScope(const boost::asio::cancellation_slot& slot,
                             std::shared_ptr<const Deadline> deadline) {
  const std::uintptr_t key = key_of(slot);
  if (key == 0 || !deadline) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.by_slot.insert_or_assign(key, std::move(deadline));
  key_ = key;
}

DeadlineScope::~DeadlineScope() {
  if (key_ == 0) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.by_slot.erase(key_);
}

std::shared_ptr<const Deadline> deadline_of(const boost::asio::cancellation_slot& slot) {
  const std::uintptr_t key = key_of(slot);
  if (key == 0) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.by_slot.find(key);
  return it == r.by_slot.end() ? nullptr : it->second;
}

}  // namespace qorv_support::net
