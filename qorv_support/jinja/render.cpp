#include "qorv_support/jinja/detail/render.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qorv_support/jinja/unicode.hpp"

namespace qorv_support::jinja::detail {
namespace {

// Items (list elements, mapping entries) and bytes of text of a render's variables. Walked
// with a stack, as the data may nest deeply; data built in C++ could hold itself, so the walk
// stops at a bound far above any real input.
std::pair<std::size_t, std::size_t> measure_input(const Value& root) {
  constexpr std::size_t kMaxItems = std::size_t{1} << 28;
  std::size_t items = 0;
  std::size_t bytes = 0;
  std::vector<const Value*> stack{&root};
  while (!stack.empty() && items < kMaxItems) {
    const Value* v = stack.back();
    stack.pop_back();
    switch (v->type()) {
      case Value::Type::string: bytes += v->as_string().size(); break;
      case Value::Type::list:
        items += v->items().size();
        for (const auto& item : v->items()) {
          if (item.is_string()) bytes += item.as_string().size();
          else if (item.is_list() || item.is_dict()) stack.push_back(&item);
        }
        break;
      case Value::Type::dict:
        items += v->as_dict().size();
        for (const auto& [key, value] : v->as_dict().entries()) {
          if (key.is_string()) bytes += key.as_string().size();
          if (value.is_string()) bytes += value.as_string().size();
          else if (value.is_list() || value.is_dict()) stack.push_back(&value);
        }
        break;
      default: break;
    }
  }
  return {items, bytes};
}

bool is_dunder(std::string_view name) {
  return name.size() > 4 && name.substr(0, 2) == "__" && name.substr(name.size() - 2) == "__";
}

std::string object_type_repr(const Value& v) {
  if (v.is_none()) return "None";
  return "'" + v.type_name() + " object'";
}

[[noreturn]] void unsafe(const Value& obj, std::string_view name) {
  throw SecurityError("access to attribute " + py_repr_string(name) + " of " + py_repr_string(obj.type_name()) +
                      " object is unsafe.");
}

Value undefined_attr(const Value& obj, std::string_view name) {
  UndefinedInfo info;
  info.name = std::string(name);
  info.owner = object_type_repr(obj);
  return Value::make_undefined(std::move(info));
}

Value undefined_item(const Value& obj, const Value& key) {
  if (key.is_string()) return undefined_attr(obj, key.as_string());
  UndefinedInfo info;
  info.name = py_repr(key);
  info.owner = object_type_repr(obj);
  info.key_is_index = true;
  return Value::make_undefined(std::move(info));
}

bool is_mutating_method(const Value& self, std::string_view name) {
  static const std::vector<std::string_view> list_methods = {"append", "extend", "insert", "pop", "remove",
                                                             "clear", "reverse", "sort"};
  static const std::vector<std::string_view> dict_methods = {"pop", "popitem", "setdefault", "update", "clear"};
  const auto& table = self.is_dict() ? dict_methods : list_methods;
  return std::find(table.begin(), table.end(), name) != table.end();
}

// A method looked up but not called yet, such as `'a'.upper`.
class BoundMethod final : public Object {
 public:
  BoundMethod(Value self, std::string name) : self_(std::move(self)), name_(std::move(name)) {}
  std::string type_name() const override { return "builtin_function_or_method"; }
  bool callable() const override { return true; }
  Value call(Context& context, CallArgs& args) override {
    return static_cast<Renderer&>(context).call_method(self_, name_, args);
  }
  std::string repr() const override {
    return "<built-in method " + name_ + " of " + self_.type_name() + " object>";
  }
  void release() override { self_ = Value(); }

 private:
  Value self_;
  std::string name_;
};

class MacroObject final : public Object {
 public:
  MacroObject(const Macro* node, std::shared_ptr<Frame> closure, std::shared_ptr<const TemplateData> keep)
      : node_(node), closure_(std::move(closure)), keep_(std::move(keep)) {}
  std::string type_name() const override { return "Macro"; }
  bool callable() const override { return true; }
  std::string repr() const override { return "<Macro '" + node_->name + "'>"; }
  const void* closure() const noexcept override { return closure_.get(); }
  bool get_attr(std::string_view name, Value& out) const override {
    if (name == "name") {
      out = Value(node_->name);
      return true;
    }
    return false;
  }

  Value call(Context& context, CallArgs& args) override {
    auto& r = static_cast<Renderer&>(context);
    Renderer::DepthGuard guard(r);
    r.charge(kCallWork);
    auto frame = std::make_shared<Frame>();
    frame->parent = closure_;
    const auto& params = node_->params;
    std::vector<Value> varargs;
    for (std::size_t i = 0; i < args.positional.size(); ++i) {
      if (i < params.size()) frame->vars.emplace_back(params[i].name, args.positional[i]);
      else varargs.push_back(args.positional[i]);
    }
    auto kwargs = std::make_shared<Dict>();
    Value caller;
    bool has_caller = false;
    for (auto& [name, value] : args.named) {
      auto it = std::find_if(params.begin(), params.end(), [&](const MacroParam& p) { return p.name == name; });
      if (it != params.end()) {
        auto index = static_cast<std::size_t>(it - params.begin());
        if (index < args.positional.size()) {
          throw TypeError("macro '" + node_->name + "' got multiple values for argument '" + name + "'");
        }
        frame->set(it->name, value);
      } else if (name == "caller") {
        caller = value;
        has_caller = true;
      } else {
        kwargs->set(Value(name), value);
      }
    }
    auto saved = r.frame;
    r.frame = frame;
    try {
      for (const auto& p : params) {
        if (frame->find(p.name) != nullptr) continue;
        if (p.default_value) frame->vars.emplace_back(p.name, p.default_value->eval(r));
        else frame->vars.emplace_back(p.name, Value::make_undefined_name(p.name));
      }
      frame->vars.emplace_back("varargs", Value::make_tuple(std::move(varargs)));
      frame->vars.emplace_back("kwargs", Value::make_dict(std::move(kwargs)));
      if (has_caller) frame->vars.emplace_back("caller", caller);
      std::string text = r.capture(node_->body);
      r.frame = saved;
      r.leave_scope(std::move(frame));
      return r.make_string_result(std::move(text));
    } catch (...) {
      r.frame = saved;
      r.leave_scope(std::move(frame));
      throw;
    }
  }

 private:
  const Macro* node_;
  std::shared_ptr<Frame> closure_;
  std::shared_ptr<const TemplateData> keep_;
};

class LoopObject final : public Object, public std::enable_shared_from_this<LoopObject> {
 public:
  // `seq` is a list value: the iterated list itself, walked in place, or one built for the loop.
  LoopObject(Value seq, const For* node, std::size_t depth, std::shared_ptr<const TemplateData> keep)
      : seq_(std::move(seq)), node_(node), depth_(depth), keep_(std::move(keep)) {}
  std::string type_name() const override { return "LoopContext"; }
  void release() override {
    seq_ = Value::make_list();
    last_changed_ = Value();
  }
  bool callable() const override { return node_->recursive; }
  std::string repr() const override {
    return "<LoopContext " + std::to_string(index0 + 1) + "/" + std::to_string(seq_.items().size()) + ">";
  }

  bool get_attr(std::string_view name, Value& out) const override {
    const auto& items = seq_.items();
    const std::size_t n = items.size();
    if (name == "index") out = Value(index0 + 1);
    else if (name == "index0") out = Value(index0);
    else if (name == "revindex") out = Value(n - index0);
    else if (name == "revindex0") out = Value(n - index0 - 1);
    else if (name == "first") out = Value(index0 == 0);
    else if (name == "last") out = Value(index0 + 1 == n);
    else if (name == "length") out = Value(n);
    else if (name == "depth") out = Value(depth_ + 1);
    else if (name == "depth0") out = Value(depth_);
    else if (name == "previtem") {
      out = index0 > 0 && index0 - 1 < n ? items[index0 - 1] : Value::make_undefined(UndefinedInfo{"", "", "there is no previous item", false});
    } else if (name == "nextitem") {
      out = index0 + 1 < n ? items[index0 + 1] : Value::make_undefined(UndefinedInfo{"", "", "there is no next item", false});
    } else if (name == "cycle") {
      std::size_t i = index0;
      out = make_function("cycle", [i](Context&, CallArgs& args) -> Value {
        if (args.positional.empty()) throw TypeError("no items for cycling given");
        return args.positional[i % args.positional.size()];
      });
    } else if (name == "changed") {
      auto self = std::const_pointer_cast<LoopObject>(shared_from_this());
      out = make_function("changed", [self](Context&, CallArgs& args) -> Value {
        Value current = Value::make_list(args.positional);
        if (self->has_last_ && py_equal(self->last_changed_, current)) return Value(false);
        self->last_changed_ = current;
        self->has_last_ = true;
        return Value(true);
      });
    } else {
      return false;
    }
    return true;
  }

  Value call(Context& context, CallArgs& args) override {
    if (!node_->recursive) return Object::call(context, args);
    if (args.positional.size() != 1 || !args.named.empty()) throw TypeError("loop() takes exactly one argument");
    auto& r = static_cast<Renderer&>(context);
    Renderer::DepthGuard guard(r);
    auto saved_frame = r.frame;
    std::string captured = render_recursive(r, args.positional[0]);
    r.frame = saved_frame;
    return r.make_string_result(std::move(captured));
  }

  std::size_t index0 = 0;

 private:
  std::string render_recursive(Renderer& r, const Value& iterable);

  Value seq_;
  const For* node_;
  std::size_t depth_;
  std::shared_ptr<const TemplateData> keep_;
  Value last_changed_;
  bool has_last_ = false;
};

class OutputRedirect {
 public:
  OutputRedirect(std::string*& slot, std::string* target) : slot_(slot), saved_(slot) { slot_ = target; }
  ~OutputRedirect() { slot_ = saved_; }

 private:
  std::string*& slot_;
  std::string* saved_;
};

}  // namespace

// ------------------------------------------------------------------ renderer

Renderer::Renderer(std::shared_ptr<const EnvironmentData> env, std::shared_ptr<const TemplateData> tmpl, const Value& vars)
    : env_(std::move(env)), tmpl_(std::move(tmpl)), vars_(vars) {
  frame = std::make_shared<Frame>();
  auto [items, bytes] = measure_input(vars_);
  limits_ = env_->options.limits.scaled(items, bytes);
  meter_.set_budget(limits_.max_memory);
}

Renderer::~Renderer() {
  if (frame) frame->vars.clear();
  frame.reset();
  // Macro closures can tie frames into cycles through their parents as well as their names.
  for (auto& weak : captured_frames_) {
    if (auto f = weak.lock()) {
      f->vars.clear();
      f->parent.reset();
    }
  }
  for (auto& weak : owned_objects_) {
    if (auto o = weak.lock()) o->release();
  }
}

namespace {
// Drops the expired entries once the list has doubled since the last sweep: amortised O(1),
// and the list stays within twice the number of live entries.
template <typename T>
void sweep_expired(std::vector<std::weak_ptr<T>>& list, std::size_t& next_sweep) {
  if (list.size() < next_sweep) return;
  std::erase_if(list, [](const std::weak_ptr<T>& w) { return w.expired(); });
  next_sweep = std::max<std::size_t>(64, list.size() * 2);
}

bool same_owner(const std::weak_ptr<Frame>& a, const std::shared_ptr<Frame>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}
}  // namespace

void Renderer::keep_frame(const std::shared_ptr<Frame>& f) {
  // Macros defined in a loop body capture the same frame on every pass.
  if (!captured_frames_.empty() && same_owner(captured_frames_.back(), f)) return;
  sweep_expired(captured_frames_, frames_compacted_at_);
  captured_frames_.push_back(f);
}

void Renderer::keep_object(const std::shared_ptr<Object>& o) {
  sweep_expired(owned_objects_, objects_compacted_at_);
  owned_objects_.push_back(o);
}

void Renderer::leave_scope(std::shared_ptr<Frame> f) {
  if (!f) return;
  const long holders = f.use_count() - 1;
  if (holders <= 0) return;
  long own = 0;
  for (const auto& [name, v] : f->vars) {
    if (v.is_object() && v.is_unique() && v.as_object().closure() == f.get()) ++own;
  }
  if (own == holders) f->vars.clear();
}

RenderStats Renderer::stats() const {
  RenderStats s;
  s.peak_memory = meter_.peak();
  s.work = work_;
  s.loop_iterations = iterations_;
  return s;
}

Renderer::DepthGuard::DepthGuard(Renderer& r) : renderer(r) {
  if (++renderer.depth_ > renderer.limits_.max_recursion_depth) {
    --renderer.depth_;
    throw SecurityError("maximum recursion depth exceeded");
  }
}

std::string Renderer::run() {
  std::string out;
  out_ = &out;
  render_body(tmpl_->body);
  out_ = nullptr;
  return out;
}

Flow Renderer::render_body(const Body& body) {
  for (const auto& node : body) {
    try {
      Flow f = node->render(*this);
      if (f != Flow::normal) return f;
    } catch (Error& e) {
      if (e.line() == 0) e.set_line(node->line);
      throw;
    }
  }
  return Flow::normal;
}

void Renderer::emit(std::string_view text) {
  written_ += text.size();
  if (written_ > limits_.max_output) throw SecurityError("output exceeds the size limit");
  out_->append(text);
}

void Renderer::emit_temporary(Value& value) {
  // A text nothing else holds becomes the output itself when nothing was written yet.
  if (out_->empty() && value.is_unique_string() && !(env_->options.autoescape && !value.is_safe())) {
    std::string& text = value.unique_string();
    written_ += text.size();
    if (written_ > limits_.max_output) throw SecurityError("output exceeds the size limit");
    *out_ = std::move(text);
    return;
  }
  emit_value(value);
}

void Renderer::emit_value(const Value& value) {
  switch (value.type()) {
    case Value::Type::string:
      if (env_->options.autoescape && !value.is_safe()) emit(html_escape(value.as_string()));
      else emit(value.as_string());
      return;
    case Value::Type::undefined:
      if (env_->options.undefined == UndefinedBehavior::strict) undefined_error(value);
      return;
    default: {
      std::string text;
      py_str_append(text, value);
      if (env_->options.autoescape) text = html_escape(text);
      emit(text);
    }
  }
}

// A block's text counts toward the output once: while it is being captured, and again only
// when it is written out. Capturing itself is work, so repeated captures stay bounded.
std::string Renderer::capture(const Body& body) {
  std::string buffer;
  OutputRedirect redirect(out_, &buffer);
  std::size_t before = written_;
  render_body(body);
  written_ = before;
  charge(buffer.size());
  return buffer;
}

Value Renderer::make_string_result(std::string text) const {
  if (env_->options.autoescape) return Value::make_markup(std::move(text));
  return Value(std::move(text));
}

Value Renderer::lookup(std::string_view name) const {
  for (const Frame* f = frame.get(); f != nullptr; f = f->parent.get()) {
    if (const Value* v = f->find(name)) return *v;
  }
  if (vars_.is_dict()) {
    if (const Value* v = vars_.as_dict().find(name)) return *v;
  }
  if (const Value* g = env_->globals.find(name)) return *g;
  return Value::make_undefined_name(name);
}

void Renderer::assign(const Target& target, const Value& value) {
  if (!target.ns_attr.empty()) {
    Value ns = lookup(target.names[0]);
    if (!ns.is_object() || !ns.as_object().set_attr(target.ns_attr, value)) {
      throw TemplateRuntimeError("cannot assign attribute on non-namespace object");
    }
    return;
  }
  if (!target.unpack) {
    frame->set(target.names[0], value);
    return;
  }
  std::vector<Value> items = iterate(value);
  if (items.size() != target.names.size()) {
    if (items.size() > target.names.size()) {
      throw TemplateRuntimeError("too many values to unpack (expected " + std::to_string(target.names.size()) + ")");
    }
    throw TemplateRuntimeError("not enough values to unpack (expected " + std::to_string(target.names.size()) +
                               ", got " + std::to_string(items.size()) + ")");
  }
  for (std::size_t i = 0; i < items.size(); ++i) frame->set(target.names[i], items[i]);
}

void Renderer::undefined_error(const Value& undefined) const {
  throw UndefinedError(undefined.undefined_info() ? undefined.undefined_info()->message() : "value is undefined");
}

void Renderer::count_iteration() {
  if (++iterations_ > limits_.max_loop_iterations) {
    throw SecurityError("loop iterations exceed the limit");
  }
}

void Renderer::charge(std::size_t items) {
  if (__builtin_add_overflow(work_, items, &work_) || work_ > limits_.max_work) {
    work_ = limits_.max_work;
    throw SecurityError("the render exceeds its work limit");
  }
}

void Renderer::check_string_size(std::size_t bytes) {
  if (bytes > limits_.max_string_length) throw SecurityError("text exceeds the size limit");
}

void Renderer::check_list_size(std::size_t items) {
  if (items > limits_.max_list_length) throw SecurityError("list exceeds the size limit");
}

std::string Renderer::to_str(const Value& value) {
  if (value.is_undefined()) {
    if (env_->options.undefined == UndefinedBehavior::strict) undefined_error(value);
    return std::string();
  }
  return py_str(value);
}

bool Renderer::truthy(const Value& value) {
  switch (value.type()) {
    case Value::Type::undefined:
      if (env_->options.undefined == UndefinedBehavior::strict) undefined_error(value);
      return false;
    case Value::Type::none: return false;
    case Value::Type::boolean: return value.as_bool();
    case Value::Type::integer: return value.as_int() != 0;
    case Value::Type::floating: return value.as_double() != 0.0;
    case Value::Type::string: return !value.as_string().empty();
    case Value::Type::list: return !value.items().empty();
    case Value::Type::dict: return value.as_dict().size() != 0;
    case Value::Type::object: return true;
  }
  return true;
}

std::vector<Value> Renderer::iterate(const Value& value) {
  switch (value.type()) {
    case Value::Type::list:
      charge(value.items().size());
      return value.items();
    case Value::Type::dict: {
      charge(value.as_dict().size());
      std::vector<Value> keys;
      keys.reserve(value.as_dict().size());
      for (const auto& [k, v] : value.as_dict().entries()) keys.push_back(k);
      return keys;
    }
    case Value::Type::string: {
      std::vector<Value> chars;
      const std::string& s = value.as_string();
      charge(s.size());
      std::size_t pos = 0;
      while (pos < s.size()) {
        std::size_t b = pos;
        utf8_decode(s, pos);
        chars.emplace_back(s.substr(b, pos - b));
      }
      return chars;
    }
    case Value::Type::undefined:
      if (env_->options.undefined == UndefinedBehavior::strict) undefined_error(value);
      return {};
    default: throw TypeError("'" + value.type_name() + "' object is not iterable");
  }
}

Value Renderer::call_method(const Value& self, std::string_view name, CallArgs& args) {
  return call_builtin_method(*this, self, name, args);
}

bool Renderer::has_method(const Value& self, std::string_view name) const {
  static const std::vector<std::string_view> str_methods = {
      "strip", "lstrip", "rstrip", "split", "rsplit", "splitlines", "startswith", "endswith", "upper", "lower",
      "title", "capitalize", "replace", "format", "join", "find", "rfind", "index", "count", "isdigit",
      "isalpha", "isalnum", "isspace", "isupper", "islower", "isnumeric", "isdecimal", "zfill", "center",
      "ljust", "rjust", "partition", "rpartition", "casefold", "swapcase", "removeprefix", "removesuffix"};
  static const std::vector<std::string_view> list_methods = {"append", "extend", "insert", "pop", "remove", "clear",
                                                             "index", "count", "copy", "reverse", "sort"};
  static const std::vector<std::string_view> dict_methods = {"items", "keys", "values", "get", "copy", "pop",
                                                             "popitem", "setdefault", "update", "clear"};
  if (name.empty()) return false;
  const std::vector<std::string_view>* table = nullptr;
  if (self.is_dict()) {
    // Most attribute reads on mappings are keys; rule those out cheaply.
    if (std::string_view("ikvgcpsu").find(name[0]) == std::string_view::npos) return false;
    return std::find(dict_methods.begin(), dict_methods.end(), name) != dict_methods.end();
  }
  if (self.is_string()) table = &str_methods;
  else if (self.is_tuple()) return name == "index" || name == "count";
  else if (self.is_list()) table = &list_methods;
  else if (self.is_dict()) table = &dict_methods;
  else return false;
  return std::find(table->begin(), table->end(), name) != table->end();
}

Value Renderer::getattr(const Value& obj, std::string_view name) {
  if (is_dunder(name)) unsafe(obj, name);
  if (obj.is_undefined()) undefined_error(obj);
  switch (obj.type()) {
    case Value::Type::object: {
      Value out;
      if (obj.as_object().get_attr(name, out)) return out;
      return undefined_attr(obj, name);
    }
    case Value::Type::dict:
      if (has_method(obj, name)) {
        if (env_->options.immutable && is_mutating_method(obj, name)) unsafe(obj, name);
        auto method = std::make_shared<BoundMethod>(obj, std::string(name));
        keep_object(method);
        return Value(method);
      }
      if (const Value* v = obj.as_dict().find(name)) return *v;
      return undefined_attr(obj, name);
    case Value::Type::list:
    case Value::Type::string:
      if (has_method(obj, name)) {
        if (env_->options.immutable && obj.is_list() && is_mutating_method(obj, name)) unsafe(obj, name);
        auto method = std::make_shared<BoundMethod>(obj, std::string(name));
        keep_object(method);
        return Value(method);
      }
      return undefined_attr(obj, name);
    default: return undefined_attr(obj, name);
  }
}

Value Renderer::getitem(const Value& obj, const Value& key) {
  if (obj.is_undefined()) undefined_error(obj);
  if (key.is_string() && is_dunder(key.as_string())) {
    if (obj.is_dict()) {
      if (const Value* v = obj.as_dict().find(key)) return *v;
    }
    unsafe(obj, key.as_string());
  }
  switch (obj.type()) {
    case Value::Type::dict: {
      if (const Value* v = obj.as_dict().find(key)) return *v;
      if (key.is_string() && has_method(obj, key.as_string())) return getattr(obj, key.as_string());
      return undefined_item(obj, key);
    }
    case Value::Type::list:
    case Value::Type::string: {
      if (key.is_int() || key.is_bool()) {
        std::int64_t i = key.as_int();
        if (obj.is_list()) {
          auto n = static_cast<std::int64_t>(obj.items().size());
          if (i < 0) i += n;
          if (i < 0 || i >= n) return undefined_item(obj, key);
          return obj.items()[static_cast<std::size_t>(i)];
        }
        const std::string& s = obj.as_string();
        if (is_ascii(s)) {
          auto n = static_cast<std::int64_t>(s.size());
          if (i < 0) i += n;
          if (i < 0 || i >= n) return undefined_item(obj, key);
          return Value(std::string(1, s[static_cast<std::size_t>(i)]));
        }
        auto offsets = utf8_offsets(s);
        auto n = static_cast<std::int64_t>(offsets.size()) - 1;
        if (i < 0) i += n;
        if (i < 0 || i >= n) return undefined_item(obj, key);
        auto b = offsets[static_cast<std::size_t>(i)];
        return Value(s.substr(b, offsets[static_cast<std::size_t>(i) + 1] - b));
      }
      if (key.is_string()) return getattr(obj, key.as_string());
      if (key.is_float() || key.is_list() || key.is_dict() || key.is_none()) return undefined_item(obj, key);
      return undefined_item(obj, key);
    }
    case Value::Type::object:
      if (key.is_string()) return getattr(obj, key.as_string());
      return undefined_item(obj, key);
    default: return undefined_item(obj, key);
  }
}

Value Renderer::call(const Value& callee, CallArgs& args) {
  if (callee.is_undefined()) undefined_error(callee);
  if (!callee.is_object() || !callee.as_object().callable()) {
    throw TypeError("'" + callee.type_name() + "' object is not callable");
  }
  charge(kCallWork);
  Value result = callee.as_object().call(*this, args);
  // A built list (range, zip, items) is work; a macro's text was charged as it was captured.
  if (result.is_list()) charge(result.items().size());
  else if (result.is_dict()) charge(result.as_dict().size());
  return result;
}

Value Renderer::call_filter(std::string_view name, const Value& input, CallArgs& args) {
  const Filter* f = env_->filters.find(name);
  if (f == nullptr) throw TemplateRuntimeError("No filter named '" + std::string(name) + "' found.");
  charge_filter(input);
  Value result = (*f)(*this, input, args);
  charge_result(result, input);
  return result;
}

bool Renderer::call_test(std::string_view name, const Value& input, CallArgs& args) {
  const Test* t = env_->tests.find(name);
  if (t == nullptr) throw TemplateRuntimeError("No test named '" + std::string(name) + "' found.");
  charge(kCallWork);
  return (*t)(*this, input, args);
}

void Renderer::eval_args(const CallArgExprs& exprs, CallArgs& out) {
  out.positional.reserve(exprs.positional.size());
  for (const auto& e : exprs.positional) out.positional.push_back(e->eval(*this));
  if (exprs.dyn_args) {
    for (auto& v : iterate(exprs.dyn_args->eval(*this))) out.positional.push_back(std::move(v));
  }
  for (const auto& [name, e] : exprs.named) out.named.emplace_back(name, e->eval(*this));
  if (exprs.dyn_kwargs) {
    Value d = exprs.dyn_kwargs->eval(*this);
    if (!d.is_dict()) throw TypeError("argument after ** must be a mapping, not " + d.type_name());
    for (const auto& [k, v] : d.as_dict().entries()) out.named.emplace_back(py_str(k), v);
  }
}

// ------------------------------------------------------------------ expressions

Value Literal::eval(Renderer&) const { return value; }

Value Name::eval(Renderer& r) const { return r.lookup(name); }

Value ListExpr::eval(Renderer& r) const {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const auto& e : items) out.push_back(e->eval(r));
  return tuple ? Value::make_tuple(std::move(out)) : Value::make_list(std::move(out));
}

Value DictExpr::eval(Renderer& r) const {
  auto d = std::make_shared<Dict>();
  for (const auto& [k, v] : items) {
    Value key = k->eval(r);
    if (key.is_list() && !key.is_tuple()) throw TypeError("unhashable type: 'list'");
    if (key.is_dict()) throw TypeError("unhashable type: 'dict'");
    d->set(std::move(key), v->eval(r));
  }
  return Value::make_dict(std::move(d));
}

Value py_binary_into(Renderer& r, BinOp op, Value left, const Value& right) {
  // 'a' + b + c builds one text: a temporary left operand is extended in place.
  if (left.is_unique_string() && !left.is_safe() && !right.is_safe()) {
    if (op == BinOp::add && right.is_string()) {
      r.check_string_size(left.as_string().size() + right.as_string().size());
      r.charge(right.as_string().size());
      left.unique_string() += right.as_string();
      left.meter_grown_string();
      return left;
    }
    if (op == BinOp::concat) {
      std::string& text = left.unique_string();
      const std::size_t before = text.size();
      if (right.is_undefined()) text += r.to_str(right);
      else py_str_append(text, right);
      r.check_string_size(text.size());
      r.charge(text.size() - before);
      left.meter_grown_string();
      return left;
    }
  }
  // A list nobody else can see may grow in place: no one could tell it from a new one.
  if (op == BinOp::add && left.is_list() && right.is_list() && left.is_unique() &&
      left.is_tuple() == right.is_tuple() && left.identity() != right.identity()) {
    r.check_list_size(left.items().size() + right.items().size());
    r.charge(right.items().size());
    List& list = left.as_list();
    list.items.insert(list.items.end(), right.items().begin(), right.items().end());
    list.meter();
    return left;
  }
  return py_binary(r, op, left, right);
}

Value Binary::eval(Renderer& r) const {
  Value left = lhs->eval(r);
  Value right = rhs->eval(r);
  return py_binary_into(r, op, std::move(left), right);
}

Value Logical::eval(Renderer& r) const {
  Value left = lhs->eval(r);
  bool t = r.truthy(left);
  if (is_and ? !t : t) return left;
  return rhs->eval(r);
}

Value Unary::eval(Renderer& r) const {
  Value v = operand->eval(r);
  if (op == UnOp::not_) return Value(!r.truthy(v));
  r.check_defined(v);
  if (v.is_int() || v.is_bool()) {
    if (op == UnOp::pos) return Value(v.as_int());
    if (v.as_int() == std::numeric_limits<std::int64_t>::min()) throw SecurityError("integer result exceeds the supported range");
    return Value(-v.as_int());
  }
  if (v.is_float()) return Value(op == UnOp::neg ? -v.as_double() : v.as_double());
  throw TypeError(std::string("bad operand type for unary ") + (op == UnOp::neg ? "-" : "+") + ": '" + v.type_name() + "'");
}

Value Compare::eval(Renderer& r) const {
  Value left = first->eval(r);
  for (const auto& [op, expr] : rest) {
    Value right = expr->eval(r);
    bool ok = false;
    switch (op) {
      case CmpOp::eq:
        if (r.options().undefined == UndefinedBehavior::strict) {
          r.check_defined(left);
          r.check_defined(right);
        }
        ok = py_equal(left, right);
        break;
      case CmpOp::ne:
        if (r.options().undefined == UndefinedBehavior::strict) {
          r.check_defined(left);
          r.check_defined(right);
        }
        ok = !py_equal(left, right);
        break;
      case CmpOp::lt: ok = py_less(left, right); break;
      case CmpOp::gt: ok = py_less(right, left); break;
      case CmpOp::le: ok = py_less(left, right) || py_equal(left, right); break;
      case CmpOp::ge: ok = py_less(right, left) || py_equal(left, right); break;
      case CmpOp::in: ok = py_contains(r, right, left); break;
      case CmpOp::not_in: ok = !py_contains(r, right, left); break;
    }
    if (!ok) return Value(false);
    left = std::move(right);
  }
  return Value(true);
}

Value CondExpr::eval(Renderer& r) const {
  if (r.truthy(test->eval(r))) return then->eval(r);
  if (otherwise) return otherwise->eval(r);
  return Value::make_undefined(UndefinedInfo{"", "", "the inline if-expression on line " + std::to_string(line) +
                                                         " evaluated to false and no else section was defined.", false});
}

Value Getattr::eval(Renderer& r) const { return r.getattr(object->eval(r), name); }

Value Getitem::eval(Renderer& r) const {
  Value obj = object->eval(r);
  return r.getitem(obj, key->eval(r));
}

namespace {

std::int64_t slice_index(Renderer& r, const ExprPtr& e, bool& present) {
  present = false;
  if (!e) return 0;
  Value v = e->eval(r);
  if (v.is_none()) return 0;
  if (!(v.is_int() || v.is_bool())) {
    r.check_defined(v);
    throw TypeError("slice indices must be integers or None or have an __index__ method");
  }
  present = true;
  return v.as_int();
}

}  // namespace

Value SliceExpr::eval(Renderer& r) const {
  Value obj = object->eval(r);
  r.check_defined(obj);
  bool has_start = false, has_stop = false, has_step = false;
  std::int64_t start_i = slice_index(r, start, has_start);
  std::int64_t stop_i = slice_index(r, stop, has_stop);
  std::int64_t step_i = slice_index(r, step, has_step);
  if (!has_step) step_i = 1;
  if (step_i == 0) throw TemplateRuntimeError("slice step cannot be zero");
  std::vector<std::size_t> offsets;
  std::int64_t n = 0;
  if (obj.is_list()) {
    n = static_cast<std::int64_t>(obj.items().size());
  } else if (obj.is_string()) {
    offsets = utf8_offsets(obj.as_string());
    n = static_cast<std::int64_t>(offsets.size()) - 1;
  } else {
    throw TypeError("'" + obj.type_name() + "' object is not subscriptable");
  }
  auto clamp = [&](std::int64_t i, bool present, std::int64_t def) -> std::int64_t {
    if (!present) return def;
    if (i < 0) {
      i += n;
      if (i < 0) i = step_i < 0 ? -1 : 0;
    } else if (i >= n) {
      i = step_i < 0 ? n - 1 : n;
    }
    return i;
  };
  std::int64_t b = clamp(start_i, has_start, step_i < 0 ? n - 1 : 0);
  std::int64_t e = clamp(stop_i, has_stop, step_i < 0 ? -1 : n);
  std::vector<std::int64_t> picks;
  if (step_i > 0) {
    for (std::int64_t i = b; i < e; i += step_i) picks.push_back(i);
  } else {
    for (std::int64_t i = b; i > e; i += step_i) picks.push_back(i);
  }
  if (obj.is_list()) {
    std::vector<Value> out;
    out.reserve(picks.size());
    for (auto i : picks) out.push_back(obj.items()[static_cast<std::size_t>(i)]);
    return obj.is_tuple() ? Value::make_tuple(std::move(out)) : Value::make_list(std::move(out));
  }
  const std::string& s = obj.as_string();
  std::string out;
  if (step_i == 1) {
    if (b < e) out = s.substr(offsets[static_cast<std::size_t>(b)], offsets[static_cast<std::size_t>(e)] - offsets[static_cast<std::size_t>(b)]);
  } else {
    for (auto i : picks) {
      auto o = offsets[static_cast<std::size_t>(i)];
      out.append(s, o, offsets[static_cast<std::size_t>(i) + 1] - o);
    }
  }
  return Value(std::move(out));
}

Value Call::eval(Renderer& r) const {
  try {
    // Method calls on data skip building a bound method.
    if (auto* attr = dynamic_cast<const Getattr*>(callee.get())) {
      Value self = attr->object->eval(r);
      if ((self.is_string() || self.is_list() || self.is_dict()) && r.has_method(self, attr->name)) {
        CallArgs args;
        r.eval_args(this->args, args);
        Value result = r.call_method(self, attr->name, args);
        r.charge_result(result, self);
        return result;
      }
      Value fn = r.getattr(self, attr->name);
      CallArgs args;
      r.eval_args(this->args, args);
      return r.call(fn, args);
    }
    Value fn = callee->eval(r);
    CallArgs args;
    r.eval_args(this->args, args);
    return r.call(fn, args);
  } catch (Error& e) {
    if (e.line() == 0) e.set_line(line);
    throw;
  }
}

Value FilterExpr::apply(Renderer& r, const Value& in) const {
  if (!filter) throw TemplateRuntimeError("No filter named '" + name + "' found.", line);
  CallArgs a;
  r.eval_args(args, a);
  r.charge_filter(in);
  try {
    Value result = filter(r, in, a);
    r.charge_result(result, in);
    return result;
  } catch (Error& e) {
    if (e.line() == 0) e.set_line(line);
    throw;
  }
}

Value FilterExpr::eval(Renderer& r) const { return apply(r, input->eval(r)); }

Value TestExpr::eval(Renderer& r) const {
  if (!test) throw TemplateRuntimeError("No test named '" + name + "' found.", line);
  Value in = input->eval(r);
  CallArgs a;
  r.eval_args(args, a);
  r.charge(kCallWork);
  bool result = test(r, in, a);
  return Value(negated ? !result : result);
}

// ------------------------------------------------------------------ statements

Flow Data::render(Renderer& r) const {
  r.emit(text);
  return Flow::normal;
}

Flow Print::render(Renderer& r) const {
  Value v = expr->eval(r);
  r.emit_temporary(v);
  return Flow::normal;
}

Flow If::render(Renderer& r) const {
  for (const auto& [test, body] : branches) {
    if (r.truthy(test->eval(r))) return r.render_body(body);
  }
  return r.render_body(otherwise);
}

Flow For::render(Renderer& r) const { return run(r, iter->eval(r), 0); }

Flow For::run(Renderer& r, const Value& iterable, std::size_t depth) const {
  struct Scope {
    Renderer& r;
    std::shared_ptr<Frame> saved;
    std::shared_ptr<Frame> own;
    ~Scope() {
      r.frame = std::move(saved);
      r.leave_scope(std::move(own));
    }
  } scope{r, r.frame, std::make_shared<Frame>()};
  Frame& frame = *scope.own;
  frame.parent = scope.saved;
  r.frame = scope.own;
  // A list is walked in place, as Python walks it; anything else, and a filtered loop, gets a
  // list of its own.
  Value seq;
  if (iterable.is_list() && !condition) {
    r.charge(iterable.items().size());
    seq = iterable;
  } else {
    std::vector<Value> all = r.iterate(iterable);
    if (condition) {
      std::vector<Value> kept;
      for (auto& v : all) {
        r.count_iteration();
        frame.vars.clear();
        r.assign(target, v);
        if (r.truthy(condition->eval(r))) kept.push_back(std::move(v));
      }
      all = std::move(kept);
    }
    seq = Value::make_list(std::move(all));
  }
  if (seq.items().empty()) {
    frame.vars.clear();
    return r.render_body(otherwise);
  }
  const auto& items = seq.items();
  const bool simple = !target.unpack && target.ns_attr.empty();
  if (!uses_loop && simple) {
    // The common case: one name per item and no loop object. The frame keeps its slot while
    // the body sets nothing else.
    for (std::size_t i = 0; i < items.size(); ++i) {
      r.count_iteration();
      if (frame.vars.size() == 1) {
        frame.vars[0].second = items[i];
      } else {
        frame.vars.clear();
        frame.vars.emplace_back(target.names[0], items[i]);
      }
      Flow f = r.render_body(body);
      if (f == Flow::break_loop) break;
    }
    return Flow::normal;
  }
  std::shared_ptr<LoopObject> loop;
  Value loop_value;
  if (uses_loop) {
    loop = std::make_shared<LoopObject>(seq, this, depth, r.template_data());
    r.keep_object(loop);
    loop_value = Value(loop);
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    r.count_iteration();
    frame.vars.clear();
    if (loop) {
      loop->index0 = i;
      frame.vars.emplace_back("loop", loop_value);
    }
    // A copy: the body may change the list it walks.
    Value item = items[i];
    r.assign(target, item);
    Flow f = r.render_body(body);
    if (f == Flow::break_loop) break;
  }
  return Flow::normal;
}

std::string LoopObject::render_recursive(Renderer& r, const Value& iterable) {
  // Render the loop again, one level deeper, into a separate buffer.
  struct Sub final : Node {
    Sub(const For* f, const Value& it, std::size_t d) : Node(f->line), node(f), iterable(it), depth(d) {}
    Flow render(Renderer& rr) const override { return node->run(rr, iterable, depth); }
    void analyze(Analyzer&) const override {}
    const For* node;
    const Value& iterable;
    std::size_t depth;
  };
  Body one;
  one.push_back(std::make_unique<Sub>(node_, iterable, depth_ + 1));
  return r.capture(one);
}

namespace {

// `set ns.s = ns.s ~ x` (or +, or a chain such as ns.s + '\n' + x): the namespace lets go
// of its text (or list) once every operand is evaluated, so that nothing else holds it and it
// grows in place. A prompt built message by message then costs the bytes it adds, not a copy
// of everything before on every pass.
bool extend_namespace_attribute(Renderer& r, const Target& target, const Expr& value) {
  std::vector<const Binary*> chain;  // outermost first
  const Expr* leftmost = &value;
  while (const auto* sum = dynamic_cast<const Binary*>(leftmost)) {
    if (sum->op != BinOp::concat && sum->op != BinOp::add) break;
    chain.push_back(sum);
    leftmost = sum->lhs.get();
  }
  if (chain.empty()) return false;
  const auto* attr = dynamic_cast<const Getattr*>(leftmost);
  if (attr == nullptr || attr->name != target.ns_attr || is_dunder(attr->name)) return false;
  const auto* owner = dynamic_cast<const Name*>(attr->object.get());
  if (owner == nullptr || owner->name != target.names[0]) return false;
  Value ns = r.lookup(owner->name);
  if (!ns.is_object()) return false;
  Value* slot = ns.as_object().attr_slot(target.ns_attr);
  if (slot == nullptr) return false;
  // Left to right, as the plain sum evaluates them.
  Value result = *slot;
  std::vector<Value> operands;
  operands.reserve(chain.size());
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) operands.push_back((*it)->rhs->eval(r));
  // An operand may have changed the namespace (a macro assigning to it): only the very value
  // read is let go of.
  slot = ns.as_object().attr_slot(target.ns_attr);
  if (slot != nullptr && slot->identity() == result.identity()) *slot = Value();
  for (std::size_t i = 0; i < operands.size(); ++i) {
    result = py_binary_into(r, chain[chain.size() - 1 - i]->op, std::move(result), operands[i]);
  }
  r.assign(target, result);
  return true;
}

}  // namespace

Flow Set::render(Renderer& r) const {
  if (!target.ns_attr.empty() && extend_namespace_attribute(r, target, *value)) return Flow::normal;
  r.assign(target, value->eval(r));
  return Flow::normal;
}

Flow SetBlock::render(Renderer& r) const {
  Value v = r.make_string_result(r.capture(body));
  for (const auto& f : filters) v = f->apply(r, v);
  r.assign(target, v);
  return Flow::normal;
}

Flow Macro::render(Renderer& r) const {
  r.keep_frame(r.frame);
  r.frame->set(name, Value(std::make_shared<MacroObject>(this, r.frame, r.template_data())));
  return Flow::normal;
}

Flow CallBlock::render(Renderer& r) const {
  r.keep_frame(r.frame);
  Value caller_value(std::make_shared<MacroObject>(&caller, r.frame, r.template_data()));
  Value fn;
  if (auto* attr = dynamic_cast<const Getattr*>(call->callee.get())) {
    fn = r.getattr(attr->object->eval(r), attr->name);
  } else {
    fn = call->callee->eval(r);
  }
  CallArgs args;
  r.eval_args(call->args, args);
  args.named.emplace_back("caller", caller_value);
  r.emit_value(r.call(fn, args));
  return Flow::normal;
}

Flow FilterBlock::render(Renderer& r) const {
  Value v = r.make_string_result(r.capture(body));
  for (const auto& f : filters) v = f->apply(r, v);
  r.emit_value(v);
  return Flow::normal;
}

Flow With::render(Renderer& r) const {
  auto frame = std::make_shared<Frame>();
  frame->parent = r.frame;
  std::vector<Value> values;
  for (const auto& [n, e] : assignments) values.push_back(e->eval(r));
  for (std::size_t i = 0; i < assignments.size(); ++i) frame->set(assignments[i].first, values[i]);
  auto saved = r.frame;
  r.frame = frame;
  try {
    Flow f = r.render_body(body);
    r.frame = saved;
    r.leave_scope(std::move(frame));
    return f;
  } catch (...) {
    r.frame = saved;
    r.leave_scope(std::move(frame));
    throw;
  }
}

Flow LoopControl::render(Renderer&) const { return flow; }

// The body runs in its own scope, as a call block's would.
Flow Scoped::render(Renderer& r) const {
  auto frame = std::make_shared<Frame>();
  frame->parent = r.frame;
  auto saved = r.frame;
  r.frame = frame;
  try {
    Flow f = r.render_body(body);
    r.frame = saved;
    r.leave_scope(std::move(frame));
    return f;
  } catch (...) {
    r.frame = saved;
    r.leave_scope(std::move(frame));
    throw;
  }
}

}  // namespace qorv_support::jinja::detail

namespace qorv_support::jinja {

namespace {
std::size_t grown(std::size_t base, std::size_t rate, std::size_t amount) {
  std::size_t extra = 0;
  if (__builtin_mul_overflow(rate, amount, &extra)) return std::numeric_limits<std::size_t>::max();
  std::size_t total = 0;
  if (__builtin_add_overflow(base, extra, &total)) return std::numeric_limits<std::size_t>::max();
  return total;
}
}  // namespace

Limits Limits::scaled(std::size_t items, std::size_t bytes) const {
  Limits out = *this;
  out.max_loop_iterations = grown(max_loop_iterations, loop_iterations_per_item, items);
  out.max_work = grown(grown(max_work, work_per_item, items), work_per_byte, bytes);
  out.max_list_length = grown(max_list_length, list_length_per_item, items);
  out.max_string_length = grown(max_string_length, string_length_per_byte, bytes);
  out.max_output = grown(max_output, output_per_byte, bytes);
  out.max_memory = grown(grown(max_memory, memory_per_item, items), memory_per_byte, bytes);
  return out;
}

}  // namespace qorv_support::jinja
