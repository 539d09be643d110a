// A sandboxed template engine for the Jinja2 syntax.
//
//   qorv_support::jinja::Environment env;
//   auto tmpl = env.from_string("Hello {{ name }}!");
//   tmpl.render({{"name", "Ann"}});   // "Hello Ann!"
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qorv_support/jinja/limits.hpp"
#include "qorv_support/jinja/value.hpp"

namespace qorv_support::jinja {

enum class ErrorKind { syntax, undefined, security, type, runtime };
std::string_view to_string(ErrorKind kind);

// Every failure of the engine: a kind, a message and the template line (0 when unknown).
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, std::string message, int line = 0);
  ErrorKind kind() const noexcept { return kind_; }
  int line() const noexcept { return line_; }
  const std::string& message() const noexcept { return message_; }
  void set_line(int line) noexcept { line_ = line; }

 private:
  ErrorKind kind_;
  std::string message_;
  int line_;
};

class TemplateSyntaxError : public Error {
 public:
  explicit TemplateSyntaxError(std::string message, int line = 0)
      : Error(ErrorKind::syntax, std::move(message), line) {}
};
class UndefinedError : public Error {
 public:
  explicit UndefinedError(std::string message, int line = 0)
      : Error(ErrorKind::undefined, std::move(message), line) {}
};
class SecurityError : public Error {
 public:
  explicit SecurityError(std::string message, int line = 0)
      : Error(ErrorKind::security, std::move(message), line) {}
};
class TypeError : public Error {
 public:
  explicit TypeError(std::string message, int line = 0) : Error(ErrorKind::type, std::move(message), line) {}
};
class TemplateRuntimeError : public Error {
 public:
  explicit TemplateRuntimeError(std::string message, int line = 0)
      : Error(ErrorKind::runtime, std::move(message), line) {}
};

enum class UndefinedBehavior { lenient, strict };

struct Options {
  std::string block_start_string = "{%";
  std::string block_end_string = "%}";
  std::string variable_start_string = "{{";
  std::string variable_end_string = "}}";
  std::string comment_start_string = "{#";
  std::string comment_end_string = "#}";
  std::optional<std::string> line_statement_prefix;
  std::optional<std::string> line_comment_prefix;
  bool trim_blocks = false;
  bool lstrip_blocks = false;
  bool keep_trailing_newline = false;
  std::string newline_sequence = "\n";
  bool autoescape = false;
  bool enable_async = false;  // accepted; rendering is synchronous
  bool optimized = true;      // accepted; no effect
  bool immutable = false;     // refuse methods that change lists and mappings
  bool loop_controls = false; // {% break %} and {% continue %}
  bool generation_tag = false;// {% generation %}...{% endgeneration %}
  UndefinedBehavior undefined = UndefinedBehavior::lenient;
  Limits limits;
};

// Arguments of a call: positional, then named in the order written.
struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> named;

  bool empty() const noexcept { return positional.empty() && named.empty(); }
  const Value* find_named(std::string_view name) const;
};

// Binds call arguments to a parameter list the way Python does, or fails with a TypeError.
class ArgBinder {
 public:
  // `params` are the parameter names in order; `function` names the callee in messages.
  ArgBinder(const CallArgs& args, std::initializer_list<std::string_view> params, std::string_view function);
  // The argument at `index` (of `params`), or nullptr.
  const Value* get(std::size_t index) const { return index < bound_.size() ? bound_[index] : nullptr; }
  Value get_or(std::size_t index, Value fallback) const;

 private:
  std::vector<const Value*> bound_;
};

using Filter = std::function<Value(Context& context, const Value& input, CallArgs& args)>;
using Test = std::function<bool(Context& context, const Value& input, CallArgs& args)>;
using NativeFunction = std::function<Value(Context& context, CallArgs& args)>;

// A callable global such as range or namespace.
Value make_function(std::string name, NativeFunction function);

namespace detail {
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

// An insertion-ordered name table (filters, tests, globals).
template <typename T>
class Table {
 public:
  void set(const std::string& name, T item) {
    auto it = index_.find(name);
    if (it != index_.end()) {
      entries_[it->second].second = std::move(item);
      return;
    }
    index_.emplace(name, entries_.size());
    entries_.emplace_back(name, std::move(item));
  }
  const T* find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  bool erase(std::string_view name) {
    auto it = index_.find(name);
    if (it == index_.end()) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
    rebuild();
    return true;
  }
  void clear() {
    entries_.clear();
    index_.clear();
  }
  std::size_t size() const noexcept { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  void rebuild() {
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }
  std::vector<std::pair<std::string, T>> entries_;
  std::unordered_map<std::string, std::size_t, detail::NameHash, std::equal_to<>> index_;
};

using FilterTable = Table<Filter>;
using TestTable = Table<Test>;
using GlobalTable = Table<Value>;

namespace detail {
struct EnvironmentData;
struct TemplateData;
}  // namespace detail

// A parsed template; the input of find_undeclared_variables.
class Ast {
 public:
  explicit Ast(std::shared_ptr<const detail::TemplateData> data) : data_(std::move(data)) {}
  const detail::TemplateData& data() const { return *data_; }

 private:
  std::shared_ptr<const detail::TemplateData> data_;
};

// What one render used of its bounds.
struct RenderStats {
  std::size_t peak_memory = 0;      // the most bytes of lists, mappings and texts held at once
  std::size_t work = 0;             // units charged to the work bound
  std::size_t loop_iterations = 0;
};

class Template {
 public:
  Template(std::shared_ptr<const detail::EnvironmentData> environment,
           std::shared_ptr<const detail::TemplateData> data);
  std::string render() const;
  // Variables from a JSON object (null for none).
  std::string render(const nlohmann::ordered_json& variables) const;
  // Variables from a dict value; the fastest path for repeated renders of the same data.
  std::string render_value(const Value& variables) const;
  // The same, reporting what the render used (also when it fails).
  std::string render_value(const Value& variables, RenderStats& stats) const;

 private:
  std::shared_ptr<const detail::EnvironmentData> environment_;
  std::shared_ptr<const detail::TemplateData> data_;
};

// Options plus the filter, test and global tables. Copies are independent: changing one
// environment's tables never changes another's.
class Environment {
 public:
  // Fails with a TemplateRuntimeError when the options contradict each other.
  explicit Environment(Options options = {});
  Environment(const Environment& other);
  Environment& operator=(const Environment& other);
  Environment(Environment&&) noexcept = default;
  Environment& operator=(Environment&&) noexcept = default;
  ~Environment();

  const Options& options() const;
  FilterTable& filters();
  const FilterTable& filters() const;
  void set_filters(FilterTable filters);
  TestTable& tests();
  const TestTable& tests() const;
  void set_tests(TestTable tests);
  GlobalTable& globals();
  const GlobalTable& globals() const;
  void set_globals(GlobalTable globals);

  Template from_string(std::string_view source) const;
  Ast parse(std::string_view source) const;

 private:
  std::shared_ptr<detail::EnvironmentData> data_;
};

// Names the template reads without defining them first; names in the environment's globals
// (as they were when parsed) are left out.
std::set<std::string> find_undeclared_variables(const Ast& ast);

// The default tables of a new environment.
FilterTable default_filters();
TestTable default_tests();
GlobalTable default_globals();

// Python built-ins an environment may install as globals: range, len, enumerate, zip, max,
// min, sum, abs, round. Returns an undefined value for any other name.
Value python_builtin(std::string_view name);

// The tojson of chat-template environments: json.dumps with ensure_ascii=False, no key sorting.
Filter chat_tojson_filter();
// raise_exception(message) ends the render with a TemplateRuntimeError carrying the message.
Value raise_exception_function();
// strftime_now(format): the local time formatted as strftime does.
Value strftime_now_function();

// An environment as chat templates expect: immutable sandbox, trim_blocks, lstrip_blocks,
// loop controls, the generation tag, the chat tojson, raise_exception and strftime_now.
Environment make_chat_template_environment(const Limits& limits = {});

// What filters, tests and functions may ask of the render that calls them.
class Context {
 public:
  virtual ~Context() = default;
  virtual const Options& options() const = 0;
  // The bounds of this render: the environment's, grown with its variables.
  virtual const Limits& limits() const = 0;
  virtual Value getattr(const Value& object, std::string_view name) = 0;
  virtual Value getitem(const Value& object, const Value& key) = 0;
  virtual Value call(const Value& callee, CallArgs& args) = 0;
  virtual Value call_filter(std::string_view name, const Value& input, CallArgs& args) = 0;
  virtual bool call_test(std::string_view name, const Value& input, CallArgs& args) = 0;
  // str(), truth and iteration with the environment's undefined behaviour.
  virtual std::string to_str(const Value& value) = 0;
  virtual bool truthy(const Value& value) = 0;
  virtual std::vector<Value> iterate(const Value& value) = 0;
  // Fails with a SecurityError when a text or list of this size may not be built.
  virtual void check_string_size(std::size_t bytes) = 0;
  virtual void check_list_size(std::size_t items) = 0;
};

}  // namespace qorv_support::jinja
