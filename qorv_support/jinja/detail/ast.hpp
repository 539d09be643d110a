// The syntax tree of a template. Nodes are immutable once parsed; rendering walks them.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qorv_support/jinja/detail/render_context.hpp"

namespace qorv_support::jinja::detail {

// Only declared here, because the nodes take both by reference and render.hpp, which defines
// Renderer, itself includes this header.
class Renderer;
class Analyzer;

// Base of everything that yields a value. A node is walked in two independent ways: eval computes
// it during a render, analyze only reports the names it touches. Nodes are owned and deleted
// through ExprPtr, so the destructor has to be virtual.
struct Expr {
  explicit Expr(int line_) : line(line_) {}
  virtual ~Expr() = default;
  virtual Value eval(Renderer& r) const = 0;
  virtual void analyze(Analyzer& a) const = 0;
  int line;
};
using ExprPtr = std::unique_ptr<Expr>;

// Returned by every statement's render, so that a break or continue can travel outward through
// nested bodies as a plain return value.
enum class Flow { normal, break_loop, continue_loop };

struct Node {
  explicit Node(int line_) : line(line_) {}
  virtual ~Node() = default;
  virtual Flow render(Renderer& r) const = 0;
  virtual void analyze(Analyzer& a) const = 0;
  int line;
};
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

// The arguments of a call, a filter or a test before evaluation; Renderer::eval_args turns them
// into CallArgs. `named` is a vector and so keeps the written order. dyn_args and dyn_kwargs may
// each be null.
struct CallArgExprs {
  std::vector<ExprPtr> positional;
  std::vector<std::pair<std::string, ExprPtr>> named;
  ExprPtr dyn_args;
  ExprPtr dyn_kwargs;
};

// ---- expressions

struct Literal final : Expr {
  Literal(int line_, Value v) : Expr(line_), value(std::move(v)) {}
  Value eval(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  Value value;
};

// The one expression whose analyze reports a load itself; the others only pass the analyzer on to
// their children.
struct Name final : Expr {
  Name(int line_, std::string n) : Expr(line_), name(std::move(n)) {}
  Value eval(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  std::string name;
};

struct ListExpr final : Expr {
  ListExpr(int line_, bool tuple_) : Expr(line_), tuple(tuple_) {}
  Value eval(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  std::vector<ExprPtr> items;
  // Tells a tuple from a list, a difference that percent_format, for one, acts on: it spreads a
  // tuple over its conversions but takes a list as a single argument.
  bool tuple;
};

struct DictExpr final : Expr {
  using Expr::Expr;
  Value eval(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  // Keys are full expressions too, and the pairs stay in written order.
  std::vector<std::pair<ExprPtr, ExprPtr>> items;
};

struct Binary final : Expr {
  Binary(int line_, BinOp o, ExprPtr l, ExprPtr rr) : Expr(line_), op(o), lhs(std::move(l)), rhs(std::move(rr)) {}
  Value eval(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  BinOp op;
  ExprPtr lhs, rhs;
};

// Kept apart from Binary because `and` and `or` are not among the BinOp operators. The analyzer
// visits both sides, whichever of them a render would need.
struct Logical final : Expr {
  Logical(int line_, bool is_and_, ExprPtr l, ExprPtr rr)
      : Expr(line_), is_and(is_and_), lhs(std::move(l)), rhs(std::move(rr)) {}
  Value eval(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  bool is_and;
  ExprPtr lhs, rhs;
};

// The underscore in not_ is needed: `not` is a reserved alternative token in C++.
enum class UnOp { neg, pos, not_ };
struct Unary final : Expr {
  Unary(int line_, UnOp o, ExprPtr e) : Expr(line_), op(o), operand(std::move(e)) {}
  Value eval(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  UnOp op;
  ExprPtr operand;
};

enum class CmpOp { eq, ne, lt, le, gt, ge, in, not_in };
struct Compare final : Expr {
  Compare(int line_, ExprPtr f) : Expr(line_), first(std::move(f)) {}
  Value eval(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  ExprPtr first;
  // The rest of a comparison chain, each operator with its right operand: `a < b < c` is first =
  // a, then (lt, b) and (lt, c).
  std::vector<std::pair<CmpOp, ExprPtr>> rest;
};

// Built from the line alone and filled in afterwards. test and then must be set before the node is
// used, since analyze dereferences both without a check.
struct CondExpr final : Expr {
  using Expr::Expr;
  Value eval(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  ExprPtr test, then, otherwise;  // otherwise may be null
};

struct Getattr final : Expr {
  Getattr(int line_, ExprPtr o, std::string n) : Expr(line_), object(std::move(o)), name(std::move(n)) {}
  Value eval(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  ExprPtr object;
  std::string name;
};

struct Getitem final : Expr {
  Getitem(int line_, ExprPtr o, ExprPtr k) : Expr(line_), object(std::move(o)), key(std::move(k)) {}
  Value eval(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  ExprPtr object, key;
};

struct SliceExpr final : Expr {
  using Expr::Expr;
  Value eval(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  // start, stop and step may each be null when left out; object may not.
  ExprPtr object, start, stop, step;
};

struct Call final : Expr {
  using Expr::Expr;
  Value eval(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  ExprPtr callee;
  CallArgExprs args;
};

struct FilterExpr final : Expr {
  using Expr::Expr;
  Value eval(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  // Takes the input as an argument instead of reading the node's own, so it also works for the
  // filters of a block, where `input` is null.
  Value apply(Renderer& r, const Value& input) const;
  ExprPtr input;  // null inside filter blocks
  std::string name;
  Filter filter;  // empty: unknown, fails when evaluated
  CallArgExprs args;
};

// Unlike a FilterExpr, a test must have its input set: analyze dereferences it unchecked.
struct TestExpr final : Expr {
  using Expr::Expr;
  Value eval(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  ExprPtr input;
  std::string name;
  Test test;
  CallArgExprs args;
  bool negated = false;
};

// ---- statements

struct Data final : Node {
  Data(int line_, std::string t) : Node(line_), text(std::move(t)) {}
  Flow render(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  std::string text;
};

struct Print final : Node {
  Print(int line_, ExprPtr e) : Node(line_), expr(std::move(e)) {}
  Flow render(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  ExprPtr expr;
};

struct If final : Node {
  using Node::Node;
  Flow render(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  // Each condition with its body, in written order. An absent else is simply an empty `otherwise`.
  std::vector<std::pair<ExprPtr, Body>> branches;
  Body otherwise;
};

// An assignment target: a name, a namespace attribute, or a tuple of names.
struct Target {
  // Must not be empty when ns_attr is set, since names[0] is then read directly.
  std::vector<std::string> names;  // one name unless unpacking
  // A flag of its own rather than names.size() > 1, because a one-name tuple such as `(x,)`
  // unpacks as well.
  bool unpack = false;
  std::string ns_attr;  // non-empty: names[0].ns_attr
};

struct For final : Node {
  using Node::Node;
  Flow render(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  // The iterable and the depth come in as arguments, so one node can be run again over another
  // iterable at a deeper level, as a recursive loop needs.
  Flow run(Renderer& r, const Value& iterable, std::size_t depth) const;
  Target target;
  ExprPtr iter;
  // May be null. It is analyzed inside the loop's frame, so it can use the loop's target.
  ExprPtr condition;
  Body body;
  Body otherwise;
  bool recursive = false;
  // The default of true means that a node whose flag was left alone costs a loop object, not a
  // missing name.
  bool uses_loop = true;  // the body names `loop`; without it no loop object is made
};

struct Set final : Node {
  using Node::Node;
  Flow render(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  Target target;
  ExprPtr value;
};

struct SetBlock final : Node {
  using Node::Node;
  Flow render(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  Target target;
  // Typed as FilterExpr, not Expr, because `apply` is not part of the Expr interface.
  std::vector<std::unique_ptr<FilterExpr>> filters;
  Body body;
};

struct MacroParam {
  std::string name;
  // Null when the parameter has no default.
  ExprPtr default_value;
};

struct Macro final : Node {
  using Node::Node;
  Flow render(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  std::string name;
  std::vector<MacroParam> params;
  Body body;
  bool uses_caller = false, uses_varargs = false, uses_kwargs = false;
};

struct CallBlock final : Node {
  using Node::Node;
  Flow render(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  std::unique_ptr<Call> call;
  Macro caller;  // the body as a macro named "caller"
  // Replaces the inherited constructor of the same signature. Macro has no default constructor, so
  // `caller` must be given the line here.
  CallBlock(int line_) : Node(line_), caller(line_) {}
};

struct FilterBlock final : Node {
  using Node::Node;
  Flow render(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  std::vector<std::unique_ptr<FilterExpr>> filters;
  Body body;
};

struct With final : Node {
  using Node::Node;
  Flow render(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  // A vector, so the assignments keep their order. The analyzer walks all the values in the
  // enclosing frame before any of the names exists.
  std::vector<std::pair<std::string, ExprPtr>> assignments;
  Body body;
};

struct LoopControl final : Node {
  LoopControl(int line_, Flow f) : Node(line_), flow(f) {}
  Flow render(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  Flow flow;
};

// Opens no frame during analysis, so a name set in the body still counts as set after the block.
struct Scoped final : Node {  // generation blocks: render the body as it stands
  using Node::Node;
  Flow render(Renderer& r) const override;
  void analyze(Analyzer& a) const override;
  Body body;
};

struct TemplateData {
  Body body;
  // The names of the globals as they were at parse time. find_undeclared_variables needs only
  // these, so an Ast can be analyzed without its environment.
  std::set<std::string> globals_at_parse;
};

std::shared_ptr<TemplateData> parse_template(std::string_view source, const EnvironmentData& env);

struct EnvironmentData {
  Options options;
  FilterTable filters;
  TestTable tests;
  GlobalTable globals;
};

}  // namespace qorv_support::jinja::detail
