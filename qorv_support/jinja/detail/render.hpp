// The renderer: scopes, output, bounds, and the Python semantics of operators and lookups.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_support/jinja/detail/ast.hpp"

namespace qorv_support::jinja::detail {

struct Frame {
  std::shared_ptr<Frame> parent;
  std::vector<std::pair<std::string_view, Value>> vars;

  const Value* find(std::string_view name) const {
    for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  }
  void set(std::string_view name, Value value) {
    for (auto& v : vars) {
      if (v.first == name) {
        v.second = std::move(value);
        return;
      }
    }
    vars.emplace_back(name, std::move(value));
  }
};

class Renderer final : public Context {
 public:
  Renderer(std::shared_ptr<const EnvironmentData> env, std::shared_ptr<const TemplateData> tmpl, const Value& vars);
  ~Renderer() override;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  std::string run();

  // Context
  const Options& options() const override { return env_->options; }
  const Limits& limits() const override { return limits_; }
  Value getattr(const Value& object, std::string_view name) override;
  Value getitem(const Value& object, const Value& key) override;
  Value call(const Value& callee, CallArgs& args) override;
  Value call_filter(std::string_view name, const Value& input, CallArgs& args) override;
  bool call_test(std::string_view name, const Value& input, CallArgs& args) override;
  std::string to_str(const Value& value) override;
  bool truthy(const Value& value) override;
  std::vector<Value> iterate(const Value& value) override;
  void check_string_size(std::size_t bytes) override;
  void check_list_size(std::size_t items) override;

  // Rendering
  Flow render_body(const Body& body);
  void emit(std::string_view text);
  void emit_value(const Value& value);
  std::string capture(const Body& body);
  Value lookup(std::string_view name) const;
  void assign(const Target& target, const Value& value);
  Value call_method(const Value& self, std::string_view name, CallArgs& args);
  // True when `name` is a method of the value's type.
  bool has_method(const Value& self, std::string_view name) const;
  void count_iteration();
  // Charges `items` visited elements to the render's work budget.
  void charge(std::size_t items);
  [[noreturn]] void undefined_error(const Value& undefined) const;
  void check_defined(const Value& value) const {
    if (value.is_undefined()) undefined_error(value);
  }
  Value make_string_result(std::string text) const;
  void eval_args(const CallArgExprs& exprs, CallArgs& out);

  // Frames captured by macros and objects that may hold cycles; released when the render ends.
  void keep_frame(const std::shared_ptr<Frame>& f) { captured_frames_.push_back(f); }
  void keep_object(std::shared_ptr<Object> o) { owned_objects_.push_back(std::move(o)); }

  struct DepthGuard {
    explicit DepthGuard(Renderer& r);
    ~DepthGuard() { --renderer.depth_; }
    Renderer& renderer;
  };

  const EnvironmentData& env() const { return *env_; }
  const std::shared_ptr<const TemplateData>& template_data() const { return tmpl_; }
  std::shared_ptr<Frame> frame;

 private:
  std::shared_ptr<const EnvironmentData> env_;
  std::shared_ptr<const TemplateData> tmpl_;
  const Value& vars_;
  Limits limits_;
  std::string* out_ = nullptr;
  std::size_t written_ = 0;
  std::size_t iterations_ = 0;
  std::size_t work_ = 0;
  std::size_t depth_ = 0;
  std::vector<std::shared_ptr<Frame>> captured_frames_;
  std::vector<std::shared_ptr<Object>> owned_objects_;
};

// Python operators.
Value py_binary(Renderer& r, BinOp op, const Value& a, const Value& b);
bool py_less(const Value& a, const Value& b);
bool py_contains(Renderer& r, const Value& container, const Value& item);
std::string html_escape(std::string_view text);
// "%s" % args and str.format, as Python formats them.
std::string percent_format(Renderer& r, std::string_view format, const Value& args);
std::string brace_format(Renderer& r, std::string_view format, const CallArgs& args);

}  // namespace qorv_support::jinja::detail
