/*
 * Provides the engine's public entry points and works out which names a template reads without
 * setting them. An Environment keeps options, filters, tests and globals in one shared block;
 * from_string parses against that block and hands it on to the Template, whose render overloads
 * all end in one function that builds a Renderer for a single run. The second half walks the
 * syntax tree without evaluating it: nodes report loads and stores to an Analyzer, which keeps a
 * chain of frames. Bodies with a scope of their own are deferred until the enclosing frame has
 * been walked, and the globals known at parse time are removed last.
 */
#include <functional>
#include <new>

#include <nlohmann/json.hpp>

#include "qorv_support/jinja/detail/render.hpp"

namespace qorv_support::jinja {

Environment::Environment(Options options) : data_(std::make_shared<detail::EnvironmentData>()) {
  // An alias for the checks below. It must not be read after the options have been moved into
  // data_.
  const Options& o = options;
  // An empty string matches at every position of a text, so an empty delimiter could not mark
  // anything.
  if (o.block_start_string.empty() || o.block_end_string.empty() || o.variable_start_string.empty() ||
      o.variable_end_string.empty() || o.comment_start_string.empty() || o.comment_end_string.empty()) {
    throw TemplateRuntimeError("block, variable and comment delimiters must not be empty");
  }
  // Only the start strings must differ, since they decide which kind of tag opens. End strings may
  // be equal, because the opening tag already settles which one is awaited.
  if (o.block_start_string == o.variable_start_string || o.block_start_string == o.comment_start_string ||
      o.variable_start_string == o.comment_start_string) {
    throw TemplateRuntimeError("block, variable and comment start strings must be different.");
  }
  if (o.newline_sequence != "\n" && o.newline_sequence != "\r\n" && o.newline_sequence != "\r") {
    throw TemplateRuntimeError("newline_sequence set to unknown line ending string.");
  }
  data_->options = std::move(options);
  data_->filters = default_filters();
  data_->tests = default_tests();
  data_->globals = default_globals();
}

// Copies the whole block, so later changes to the tables of either environment do not reach the
// other.
Environment::Environment(const Environment& other)
    : data_(std::make_shared<detail::EnvironmentData>(*other.data_)) {}

Environment& Environment::operator=(const Environment& other) {
  // Installs a new block instead of overwriting the old one: templates made earlier share the old
  // block and keep rendering with it.
  if (this != &other) data_ = std::make_shared<detail::EnvironmentData>(*other.data_);
  return *this;
}

Environment::~Environment() = default;

const Options& Environment::options() const { return data_->options; }
// Hands out the table inside the shared block, so a change is also made for templates already
// created from this environment. A FilterExpr holds a Filter member of its own, which such a
// change does not replace.
FilterTable& Environment::filters() { return data_->filters; }
const FilterTable& Environment::filters() const { return data_->filters; }
void Environment::set_filters(FilterTable filters) { data_->filters = std::move(filters); }
TestTable& Environment::tests() { return data_->tests; }
const TestTable& Environment::tests() const { return data_->tests; }
void Environment::set_tests(TestTable tests) { data_->tests = std::move(tests); }
GlobalTable& Environment::globals() { return data_->globals; }
const GlobalTable& Environment::globals() const { return data_->globals; }
void Environment::set_globals(GlobalTable globals) { data_->globals = std::move(globals); }

Template Environment::from_string(std::string_view source) const {
  // The template shares the block rather than copying it, which also keeps the block alive after
  // the Environment is gone.
  return Template(data_, detail::parse_template(source, *data_));
}

Ast Environment::parse(std::string_view source) const { return Ast(detail::parse_template(source, *data_)); }

Template::Template(std::shared_ptr<const detail::EnvironmentData> environment,
                   std::shared_ptr<const detail::TemplateData> data)
    : environment_(std::move(environment)), data_(std::move(data)) {}

std::string Template::render() const { return render_value(Value::make_dict()); }

std::string Template::render(const nlohmann::ordered_json& variables) const {
  // JSON null stands for no variables at all; arrays and scalars are refused.
  if (!variables.is_null() && !variables.is_object()) throw TypeError("template variables must be a JSON object");
  Value vars = variables.is_null() ? Value::make_dict() : Value::from_json(variables);
  return render_value(vars);
}

std::string Template::render_value(const Value& variables) const {
  RenderStats stats;
  return render_value(variables, stats);
}

// Every render overload ends here. If the Renderer's constructor throws, `stats` keeps what the
// caller passed in, because Report does not exist yet.
std::string Template::render_value(const Value& variables, RenderStats& stats) const {
  if (!variables.is_dict()) throw TypeError("template variables must be a dict");
  try {
    detail::Renderer renderer(environment_, data_, variables);
    // Writes the statistics from its destructor, so they are filled in even when run() throws. It
    // must be declared after `renderer`: locals are destroyed in reverse order, so the renderer is
    // still alive when stats() is called.
    struct Report {
      const detail::Renderer& renderer;
      RenderStats& stats;
      ~Report() { stats = renderer.stats(); }
    } report{renderer, stats};
    return renderer.run();
  } catch (const std::bad_alloc&) {
    // What the render held is freed by now; the caller sees the engine's own error.
    throw SecurityError("the render exceeds its memory limit");
  }
}

Environment make_chat_template_environment(const Limits& limits) {
  Options o;
  o.limits = limits;
  o.trim_blocks = true;
  o.lstrip_blocks = true;
  o.immutable = true;
  o.loop_controls = true;
  o.generation_tag = true;
  Environment env(o);
  // The constructor has already filled the tables with the defaults, so the entries for chat
  // templates have to be set after it.
  env.filters().set("tojson", chat_tojson_filter());
  env.globals().set("raise_exception", raise_exception_function());
  env.globals().set("strftime_now", strftime_now_function());
  return env;
}

}  // namespace qorv_support::jinja

// ---------------------------------------------------------------- undeclared names

namespace qorv_support::jinja::detail {

// Mirrors the reference engine's scoping: inside one frame a name read before it is set is
// undeclared; a nested frame (loop, macro, block) sees every name its outer frames set.
class Analyzer {
 public:
  struct Frame {
    Frame* parent = nullptr;
    // The names that count as set at the current point of the walk. If::analyze rolls this set
    // back between branches.
    std::set<std::string> stored;
    // Every name set anywhere in this frame. It only grows, and it is what nested frames consult.
    std::set<std::string> all;
    std::vector<std::function<void(Analyzer&)>> deferred;
  };

  explicit Analyzer(const std::set<std::string>& globals) : globals_(globals) {}

  // `undeclared` only gains names, so one early read settles the matter even if the name is set
  // later.
  void load(const std::string& name) {
    if (cur->stored.count(name) != 0 || in_parents(name)) return;
    undeclared.insert(name);
  }
  void store(const std::string& name) {
    cur->stored.insert(name);
    cur->all.insert(name);
  }
  // Starts at the parent, not at the current frame. Nested bodies run deferred, so each parent's
  // `all` is complete by the time it is read here.
  bool in_parents(const std::string& name) const {
    for (Frame* f = cur->parent; f != nullptr; f = f->parent) {
      if (f->all.count(name) != 0) return true;
    }
    return false;
  }
  // The callbacks capture node pointers, so the tree has to outlive the walk.
  void defer(std::function<void(Analyzer&)> fn) { cur->deferred.push_back(std::move(fn)); }
  // Runs `body` as a new frame below the current one, then the frames it deferred.
  void frame(const std::function<void(Analyzer&)>& body) {
    Frame f;
    f.parent = cur;
    Frame* saved = cur;
    cur = &f;
    body(*this);
    // Indexed, and with the callable copied, because a callback that deferred more work to this
    // frame would grow the vector and invalidate references into it. `cur` still points at f, so
    // frames opened by the callbacks get f as their parent.
    for (std::size_t i = 0; i < f.deferred.size(); ++i) {
      auto fn = f.deferred[i];
      fn(*this);
    }
    cur = saved;
  }
  void body(const Body& b) {
    for (const auto& n : b) n->analyze(*this);
  }
  void args(const CallArgExprs& a) {
    for (const auto& e : a.positional) e->analyze(*this);
    // Only the value is walked: the keyword is a parameter's name, not a variable.
    for (const auto& [k, e] : a.named) e->analyze(*this);
    if (a.dyn_args) a.dyn_args->analyze(*this);
    if (a.dyn_kwargs) a.dyn_kwargs->analyze(*this);
  }
  void target(const Target& t) {
    if (!t.ns_attr.empty()) {
      // Writing to an attribute needs an existing object, so the base name counts as read, not as
      // set.
      load(t.names[0]);
      return;
    }
    for (const auto& n : t.names) store(n);
  }

  std::set<std::string> result() const {
    std::set<std::string> out;
    for (const auto& n : undeclared) {
      // Globals are dropped here and not in load(), so `undeclared` itself may contain them.
      if (globals_.count(n) == 0) out.insert(n);
    }
    return out;
  }

  // Null until the first frame(), so load, store and defer may only be called inside one.
  Frame* cur = nullptr;
  std::set<std::string> undeclared;

 private:
  // A reference: the set must outlive the analyzer.
  const std::set<std::string>& globals_;
};

void Literal::analyze(Analyzer&) const {}
void Name::analyze(Analyzer& a) const { a.load(name); }
void ListExpr::analyze(Analyzer& a) const {
  for (const auto& e : items) e->analyze(a);
}
void DictExpr::analyze(Analyzer& a) const {
  for (const auto& [k, v] : items) {
    k->analyze(a);
    v->analyze(a);
  }
}
void Binary::analyze(Analyzer& a) const {
  lhs->analyze(a);
  rhs->analyze(a);
}
void Logical::analyze(Analyzer& a) const {
  lhs->analyze(a);
  rhs->analyze(a);
}
void Unary::analyze(Analyzer& a) const { operand->analyze(a); }
void Compare::analyze(Analyzer& a) const {
  first->analyze(a);
  for (const auto& [op, e] : rest) e->analyze(a);
}
// The order of the three does not matter, as expressions only load names and never store them.
void CondExpr::analyze(Analyzer& a) const {
  then->analyze(a);
  test->analyze(a);
  if (otherwise) otherwise->analyze(a);
}
void Getattr::analyze(Analyzer& a) const { object->analyze(a); }
void Getitem::analyze(Analyzer& a) const {
  object->analyze(a);
  key->analyze(a);
}
void SliceExpr::analyze(Analyzer& a) const {
  object->analyze(a);
  if (start) start->analyze(a);
  if (stop) stop->analyze(a);
  if (step) step->analyze(a);
}
void Call::analyze(Analyzer& a) const {
  callee->analyze(a);
  a.args(args);
}
void FilterExpr::analyze(Analyzer& a) const {
  if (input) input->analyze(a);
  a.args(args);
}
void TestExpr::analyze(Analyzer& a) const {
  input->analyze(a);
  a.args(args);
}

void Data::analyze(Analyzer&) const {}
void Print::analyze(Analyzer& a) const { expr->analyze(a); }

// Each branch starts from the names set before the if, so neither a later test nor a later body
// sees what an earlier branch set. For `{% if a %}{% set x = 1 %}{% endif %}` at top level,
// `before` is empty, stored_in_branches becomes {x}, and both a and x end up undeclared. That
// holds even when every branch sets x.
void If::analyze(Analyzer& a) const {
  const std::set<std::string> before = a.cur->stored;
  std::set<std::string> stored_in_branches;
  auto branch = [&](const ExprPtr* test, const Body& body) {
    a.cur->stored = before;
    if (test) (*test)->analyze(a);
    a.body(body);
    for (const auto& n : a.cur->stored) {
      if (before.count(n) == 0) stored_in_branches.insert(n);
    }
  };
  for (const auto& [test, body] : branches) branch(&test, body);
  branch(nullptr, otherwise);
  a.cur->stored = before;
  // A name set inside a branch is looked up in the context afterwards.
  for (const auto& n : stored_in_branches) {
    if (!a.in_parents(n)) a.undeclared.insert(n);
    // Reported once, the name then counts as set for the rest of this frame.
    a.cur->stored.insert(n);
  }
}

// The iterable is read in the enclosing frame, before the target exists. The body waits until that
// frame is finished: in `{% for i in a %}{{ y }}{% endfor %}{% set y = 1 %}` y is already in the
// parent's `all` when the body is walked, so only a is reported.
void For::analyze(Analyzer& a) const {
  iter->analyze(a);
  a.defer([this](Analyzer& an) {
    an.frame([this](Analyzer& inner) {
      inner.target(target);
      inner.store("loop");
      if (condition) condition->analyze(inner);
      inner.body(body);
    });
  });
  if (!otherwise.empty()) {
    // A sibling frame, not a child of the loop's: neither the target nor `loop` is set in it.
    a.defer([this](Analyzer& an) { an.frame([this](Analyzer& inner) { inner.body(otherwise); }); });
  }
}

void Set::analyze(Analyzer& a) const {
  // The value comes first, so `{% set x = x + 1 %}` reports x when nothing set it before.
  value->analyze(a);
  a.target(target);
}

void SetBlock::analyze(Analyzer& a) const {
  // Stored before the deferred body runs, so a body that reads the target's own name finds it in
  // the parent. The filters share the body's frame and see the names it sets.
  a.target(target);
  a.defer([this](Analyzer& an) {
    an.frame([this](Analyzer& inner) {
      inner.body(body);
      for (const auto& f : filters) f->analyze(inner);
    });
  });
}

namespace {
void analyze_macro(Analyzer& a, const Macro& m, bool caller_param) {
  a.frame([&m, caller_param](Analyzer& inner) {
    // All parameters are stored before any default is walked, so a default may name any parameter,
    // including a later one.
    for (const auto& p : m.params) inner.store(p.name);
    for (const auto& p : m.params) {
      if (p.default_value) p.default_value->analyze(inner);
    }
    inner.store("varargs");
    inner.store("kwargs");
    // False for a call block: a `caller` read in its body then has to come from an outer frame.
    if (caller_param) inner.store("caller");
    inner.body(m.body);
  });
}
}  // namespace

void Macro::analyze(Analyzer& a) const {
  // The name goes into the enclosing frame first, so a macro that calls itself is not reported.
  a.store(name);
  a.defer([this](Analyzer& an) { analyze_macro(an, *this, true); });
}

void CallBlock::analyze(Analyzer& a) const {
  call->analyze(a);
  a.defer([this](Analyzer& an) { analyze_macro(an, caller, false); });
}

void FilterBlock::analyze(Analyzer& a) const {
  // Unlike in a set block, the filters' arguments are walked in the enclosing frame.
  for (const auto& f : filters) f->analyze(a);
  a.defer([this](Analyzer& an) { an.frame([this](Analyzer& inner) { inner.body(body); }); });
}

void With::analyze(Analyzer& a) const {
  // No name is stored until all values are walked, so in `with a = 1, b = a` the second a is
  // looked up outside the block.
  for (const auto& [n, e] : assignments) e->analyze(a);
  a.defer([this](Analyzer& an) {
    an.frame([this](Analyzer& inner) {
      for (const auto& [n, e] : assignments) inner.store(n);
      inner.body(body);
    });
  });
}

void LoopControl::analyze(Analyzer&) const {}
void Scoped::analyze(Analyzer& a) const { a.body(body); }

}  // namespace qorv_support::jinja::detail

namespace qorv_support::jinja {

std::set<std::string> find_undeclared_variables(const Ast& ast) {
  detail::Analyzer analyzer(ast.data().globals_at_parse);
  // The root frame has no parent. Its deferred bodies have all run when frame() returns, so the
  // result is complete only then.
  analyzer.frame([&](detail::Analyzer& a) { a.body(ast.data().body); });
  return analyzer.result();
}

}  // namespace qorv_support::jinja
