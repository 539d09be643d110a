// HTTP header list: wire order and the original spelling of names, case-insensitive lookup.
//
//   qorv_support::http::Headers h{{"Content-Type", "application/json"}};
//   h.add("X-Trace", "1");
//   if (auto v = h.get("content-type")) use(*v);
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorv_support::http {

bool iequals(std::string_view a, std::string_view b) noexcept;

// True when `s` is an HTTP token (a header name, a method, a WebSocket subprotocol).
bool is_header_token(std::string_view s);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

  // Appends, keeping any earlier entry of the same name.
  void add(std::string name, std::string value);
  // Replaces every entry of `name` by one, at the place of the first (or at the end).
  void set(std::string_view name, std::string value);
  // Removes every entry of `name`; returns how many.
  std::size_t remove(std::string_view name);

  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  bool operator==(const Headers&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace qorv_support::http
