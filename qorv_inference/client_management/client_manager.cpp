/*
 * Shares provider clients between invokers that hold the same config object, and closes them
 * together. A lookup goes from the config's address to a bucket, then to the entry whose config,
 * provider and identity match; a miss or a closed client leads to the factory. A release walks a
 * copy of the table, keeps what failed to close, and marks the manager closed only when nothing
 * failed. The closing and closed flags steer lookups made during or after a release to untracked
 * clients.
 */
#include "qorv_inference/client_management/client_manager.hpp"

#include <cxxabi.h>

#include "qorv_core/logging.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_inference/client_management/hooked_client.hpp"
#include "qorv_inference/schema/config.hpp"

namespace qorv_inference::client_management {

namespace {

qorv_core::Logger logger() {
  return qorv_core::LoggerManager().get_logger("qorv_inference.client_management.client_manager");
}

std::optional<std::string> provider_from_log(std::string_view model_id_log) {
  // The slash is tried over the whole id before the colon: "openai/gpt-4.1" gives "openai", and
  // "a:b/c" gives "a:b", not "a". An id with neither gives no provider, and such ids under one
  // config then match each other's entry.
  for (std::string_view separator : {_PROVIDER_SEPARATOR, std::string_view(":")}) {
    auto at = model_id_log.find(separator);
    if (at != std::string_view::npos) return std::string(model_id_log.substr(0, at));
  }
  return std::nullopt;
}

std::pair<std::string, std::string> describe(const std::exception_ptr& error) {
  try {
    // Rethrowing is the way to get at the type behind an exception_ptr. The qorv_core handler
    // stands first so that its own class name is used instead of one derived from typeid.
    std::rethrow_exception(error);
  } catch (const qorv_core::Exception& e) {
    return {e.class_name(), e.str()};
  } catch (const std::exception& e) {
    return {detail::short_type_name(typeid(e)), e.what()};
  } catch (...) {
    return {"Exception", ""};
  }
}

}  // namespace

std::pair<std::shared_ptr<ManagedClient>, bool> ClientManager::get_or_create(
    const std::shared_ptr<const schema::ClientConfig>& config, const Factory& factory,
    const ConnectionIdentity& identity, std::string_view model_id_log,
    std::optional<std::string> provider) {
  if (_closed || _closing) {
    logger().warning(
        "ClientManager is closed or closing; falling back to unmanaged client for " +
        std::string(model_id_log) +
        ". This client will not be tracked; call release_resources() on its invoker directly.");
    return {factory(), false};
  }
  if (!provider) provider = provider_from_log(model_id_log);

  // The address is only a quick key and does not keep the config alive, so each entry is also
  // checked against its weak reference below.
  const auto key = reinterpret_cast<std::uintptr_t>(config.get());
  auto bucket_it = std::find_if(_tracked.begin(), _tracked.end(),
                                [&](const auto& entry) { return entry.first == key; });
  if (bucket_it == _tracked.end()) bucket_it = _tracked.insert(_tracked.end(), {key, Bucket{}});
  Bucket& bucket = bucket_it->second;

  for (auto it = bucket.begin(); it != bucket.end(); ++it) {
    // A reused address of a config that is gone never matches: its reference has expired.
    if (it->config_ref.lock() != config) continue;
    if (it->provider != provider) continue;
    // Compared before the closed check, so even a closed client still binds its config and
    // provider to the identity it was built with.
    if (it->identity != identity) {
      throw qorv_core::ValueError(
          "ClientConfig reused across invokers with different connection identity. Build one "
          "ClientConfig per distinct api_key/base_url.");
    }
    if (it->client->is_closed()) {
      // The erase invalidates the loop iterator, so the loop must be left at once; the code below
      // then builds and tracks the replacement.
      bucket.erase(it);
      logger().debug("Rebuilding closed manager-tracked client for " + std::string(model_id_log) +
                     ".");
      break;
    }
    return {it->client, true};
  }

  auto client = factory();
  // Looked up again: the factory may not touch the table, but the reference must not dangle.
  bucket_it = std::find_if(_tracked.begin(), _tracked.end(),
                           [&](const auto& entry) { return entry.first == key; });
  bucket_it->second.push_back(TrackedClient{client, identity, config, provider});
  return {client, true};
}

qorv_core::Task<std::pair<ClientManager::Bucket, std::vector<std::exception_ptr>>>
ClientManager::_close_bucket(const Bucket& bucket) {
  Bucket remaining;
  std::vector<std::exception_ptr> errors;
  for (const auto& entry : bucket) {
    std::exception_ptr error;
    try {
      co_await entry.client->close();
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) continue;
    // Cancellation is not a failed close and must reach the awaiting task. It also skips the table
    // update in release_resources, so the whole table stays tracked for a later release.
    if (qorv_core::is_cancellation(error)) std::rethrow_exception(error);
    auto [type, text] = describe(error);
    logger().warning("Failed to close a client tracked by ClientManager (" + type + ": " + text +
                     ").");
    remaining.push_back(entry);
    errors.push_back(error);
  }
  co_return std::pair{std::move(remaining), std::move(errors)};
}

qorv_core::Task<void> ClientManager::release_resources() {
  // A second caller waits here. It returns at once if the first release succeeded, and otherwise
  // retries the clients that are still tracked.
  auto guard = co_await _release_lock.scoped_lock();
  if (_closed) co_return;
  _closing = true;
  // Resets the flag on every way out, exceptions included. Without it a failed release would leave
  // get_or_create handing out untracked clients for good.
  struct ClearClosing {
    bool& flag;
    ~ClearClosing() { flag = false; }
  } clear_closing{_closing};

  std::vector<std::exception_ptr> errors;
  std::vector<std::pair<std::uintptr_t, Bucket>> still_tracked;
  // A copy: clients tracked while a close is awaited are kept for the next release.
  auto buckets = _tracked;
  for (const auto& [key, bucket] : buckets) {
    auto [remaining, bucket_errors] = co_await _close_bucket(bucket);
    errors.insert(errors.end(), bucket_errors.begin(), bucket_errors.end());
    if (!remaining.empty()) still_tracked.emplace_back(key, std::move(remaining));
  }
  _tracked = std::move(still_tracked);
  // The table is already replaced here and _closed is still false, so tracking goes on after a
  // failure. With three clients and one failure, that one stays tracked and its error is rethrown
  // as it is; two failures arrive as a group.
  if (errors.size() == 1) std::rethrow_exception(errors.front());
  if (!errors.empty()) {
    throw qorv_core::ExceptionGroup("Failed to close one or more managed clients",
                                    std::move(errors));
  }
  _closed = true;
}

qorv_core::Task<ClientManager*> ClientManager::aenter() {
  co_return this;
}

qorv_core::Task<void> ClientManager::aexit(std::exception_ptr /*block_error*/) {
  co_await release_resources();
}

}  // namespace qorv_inference::client_management
