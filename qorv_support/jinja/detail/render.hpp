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

class Renderer final : public RenderContext {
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
  // The same for a value the caller is done with: its text may be moved, not copied.
  void emit_temporary(Value& value);
  std::string capture(const Body& body);
  Value lookup(std::string_view name) const;
  void assign(const Target& target, const Value& value);
  Value call_method(const Value& self, std::string_view name, CallArgs& args);
  bool has_method(const Value& self, std::string_view name) const override;
  bool has_filter(std::string_view name) const override { return env_->filters.contains(name); }
  bool has_test(std::string_view name) const override { return env_->tests.contains(name); }
  void count_iteration();
  void charge(std::size_t items) override;
  // A filter call, plus the bytes of a text it reads.
  void charge_filter(const Value& input) {
    charge(kCallWork + (input.is_string() ? input.as_string().size() : 0));
  }
  // What a filter or method built: the bytes of a text, the items of a list or mapping. A
  // result that is its input was not built.
  void charge_result(const Value& result, const Value& input) {
    if (result.identity() == input.identity()) return;
    if (result.is_string()) charge(result.as_string().size());
    else if (result.is_list()) charge(result.items().size());
    else if (result.is_dict()) charge(result.as_dict().size());
  }
  [[noreturn]] void undefined_error(const Value& undefined) const override;
  Value make_string_result(std::string text) const;
  void eval_args(const CallArgExprs& exprs, CallArgs& out);

  // Frames captured by macros and objects that may hold cycles: those still alive when the
  // render ends are released then. Only weak references are kept, so whatever nothing refers
  // to any more is freed at once.
  void keep_frame(const std::shared_ptr<Frame>& f);
  void keep_object(const std::shared_ptr<Object>& o) override;
  // Ends a scope: a frame held only through macros it defines itself is emptied, which frees
  // it and them; a frame something else still refers to is left alone.
  void leave_scope(std::shared_ptr<Frame> f);
  RenderStats stats() const;

  struct DepthGuard {
    explicit DepthGuard(Renderer& r);
    ~DepthGuard() { --renderer.depth_; }
    Renderer& renderer;
  };

  const EnvironmentData& env() const { return *env_; }
  const std::shared_ptr<const TemplateData>& template_data() const { return tmpl_; }
  std::shared_ptr<Frame> frame;

 private:
  MemoryMeter meter_{0};  // first, so that it outlives everything the render made
  std::shared_ptr<const EnvironmentData> env_;
  std::shared_ptr<const TemplateData> tmpl_;
  const Value& vars_;
  Limits limits_;
  std::string* out_ = nullptr;
  std::size_t written_ = 0;
  std::size_t iterations_ = 0;
  std::size_t work_ = 0;
  std::size_t depth_ = 0;
  std::vector<std::weak_ptr<Frame>> captured_frames_;
  const Frame* last_captured_ = nullptr;
  std::size_t frames_compacted_at_ = 64;
  std::vector<std::weak_ptr<Object>> owned_objects_;
  std::size_t objects_compacted_at_ = 64;
};

// py_binary, extending `left` in place when no other value holds it (a text by + or ~, a list
// by +), so a text or list grown piece by piece costs the pieces, not every copy.
Value py_binary_into(Renderer& r, BinOp op, Value left, const Value& right);

}  // namespace qorv_support::jinja::detail
