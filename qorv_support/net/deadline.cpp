#include "qorv_support/net/deadline.hpp"

#include <cstring>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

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
  using Map = std::unordered_map<std::uintptr_t, std::shared_ptr<const Deadline>>;
  // Enough for the runs that end together; more are freed.
  static constexpr std::size_t MAX_SPARE = 64;
  Registry() { spare.reserve(MAX_SPARE); }  // so that a scope's end never allocates
  std::mutex mutex;
  Map by_slot;
  // The nodes of ended scopes, holding no deadline, for the next ones: a scope per bounded
  // run would otherwise allocate one and free it.
  std::vector<Map::node_type> spare;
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
  key_ = key;
  if (r.spare.empty()) {
    r.by_slot.insert_or_assign(key, std::move(deadline));
    return;
  }
  Registry::Map::node_type node = std::move(r.spare.back());
  r.spare.pop_back();
  node.key() = key;
  node.mapped() = std::move(deadline);
  auto placed = r.by_slot.insert(std::move(node));
  if (!placed.inserted) {
    // The slot is registered already: the newer deadline replaces it, as insert_or_assign.
    std::swap(placed.position->second, placed.node.mapped());
    r.spare.push_back(std::move(placed.node));
    r.spare.back().mapped().reset();
  }
}

DeadlineScope::~DeadlineScope() {
  if (key_ == 0) return;
  Registry& r = registry();
  // Both let go outside the lock.
  Registry::Map::node_type node;
  std::shared_ptr<const Deadline> ended;
  std::lock_guard<std::mutex> lock(r.mutex);
  node = r.by_slot.extract(key_);
  if (node && r.spare.size() < Registry::MAX_SPARE) {
    ended = std::move(node.mapped());
    r.spare.push_back(std::move(node));
  }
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
