/*
 * Builds each query block into a constraint graph and assembles the blocks into a Pattern. add_var
 * registers a variable or merges a repeated test through merge_constraints. add_edge_constraint
 * turns an edge with an anonymous end into a node test on the other end, and otherwise indexes the
 * edge under both of its ends. make_pattern walks every block with one SlotNumbering, so literal
 * and regex slots are numbered across the whole pattern; it then links EXCEPT and OPTIONAL
 * variables to MATCH numbers, lists the result names and stamps a uid from a process-wide counter.
 */
#include "query/pattern.hpp"

#include <atomic>
#include <utility>

namespace quorindale {
namespace {

// Starting at 1 means no assembled pattern gets uid 0, the default of a Pattern that never went
// through make_pattern; relaxed ordering suffices because only uniqueness of the fetched values
// matters.
std::atomic<uint64_t> next_pattern_uid{1};

bool is_anonymous(const std::string& end) {
  return end == "_";
}

Constraint with_value(ConstraintKind kind, ConstraintValue value) {
  Constraint c;
  c.kind = kind;
  c.value = std::move(value);
  return c;
}

Constraint with_key(ConstraintKind kind, std::string key, ConstraintValue value) {
  Constraint c = with_value(kind, std::move(value));
  c.key.text = std::move(key);
  return c;
}

Constraint with_label(ConstraintKind kind, std::optional<std::string> label) {
  Constraint c;
  c.kind = kind;
  if (label) c.label = LiteralText{std::move(*label)};
  return c;
}

// Numbers the literal texts and regular expressions of a pattern in one walk.
struct SlotNumbering {
  uint32_t literals = 0;
  uint32_t regexes = 0;

  void number(LiteralText& text) { text.slot = literals++; }
  void number(ConstraintValue& value) {
    value.slot = value.kind == ConstraintValue::Kind::Regex ? regexes++ : literals++;
  }
  // Recursion depth is the nesting of Not and And, which only merging and
  // the one Not of a "!=" produce: at most three levels.
  void number(Constraint& c) {
    switch (c.kind) {
      case ConstraintKind::Any:
        break;
      case ConstraintKind::Lemma:
      case ConstraintKind::UPOS:
      case ConstraintKind::XPOS:
      case ConstraintKind::Form:
      case ConstraintKind::DepRel:
        number(c.value);
        break;
      case ConstraintKind::Feature:
      case ConstraintKind::Misc:
        number(c.key);
        number(c.value);
        break;
      case ConstraintKind::And:
      case ConstraintKind::Not:
        for (Constraint& m : c.members)
          number(m);
        break;
      case ConstraintKind::IsChild:
      case ConstraintKind::HasChild:
        if (c.label) number(*c.label);
        break;
    }
  }
  // Edge labels also take literal slots, so a labelled positive edge's label is numbered twice:
  // once in the DepRel test add_edge_constraint merged into its `to` end, and once here.
  void number(BasePattern& block) {
    for (Constraint& c : block.var_constraints)
      number(c);
    for (EdgeConstraint& e : block.edge_constraints) {
      if (e.label) number(*e.label);
    }
  }
};

void link_to_match(BasePattern& block, const BasePattern& match) {
  // Clearing first makes a second call recompute rather than append; the result follows var_names,
  // which is in variable-number order.
  block.match_var_ids.clear();
  for (const std::string& name : block.var_names) {
    auto it = match.var_ids.find(name);
    block.match_var_ids.push_back(it == match.var_ids.end() ? kNoVar : it->second);
  }
}

std::string value_text(const ConstraintValue& v) {
  return v.kind == ConstraintValue::Kind::Regex ? "/" + v.text + "/" : "\"" + v.text + "\"";
}

}  // namespace

ConstraintValue ConstraintValue::Literal(std::string text) {
  ConstraintValue v;
  v.kind = Kind::Literal;
  v.text = std::move(text);
  return v;
}

ConstraintValue ConstraintValue::Regex(std::string text, std::shared_ptr<const re2::RE2> compiled) {
  ConstraintValue v;
  v.kind = Kind::Regex;
  v.text = std::move(text);
  v.compiled = std::move(compiled);
  return v;
}

Constraint Constraint::Any() {
  return Constraint{};
}
Constraint Constraint::Lemma(ConstraintValue v) {
  return with_value(ConstraintKind::Lemma, std::move(v));
}
Constraint Constraint::UPOS(ConstraintValue v) {
  return with_value(ConstraintKind::UPOS, std::move(v));
}
Constraint Constraint::XPOS(ConstraintValue v) {
  return with_value(ConstraintKind::XPOS, std::move(v));
}
Constraint Constraint::Form(ConstraintValue v) {
  return with_value(ConstraintKind::Form, std::move(v));
}
Constraint Constraint::DepRel(ConstraintValue v) {
  return with_value(ConstraintKind::DepRel, std::move(v));
}
Constraint Constraint::Feature(std::string key, ConstraintValue v) {
  return with_key(ConstraintKind::Feature, std::move(key), std::move(v));
}
Constraint Constraint::Misc(std::string key, ConstraintValue v) {
  return with_key(ConstraintKind::Misc, std::move(key), std::move(v));
}
Constraint Constraint::And(std::vector<Constraint> members) {
  Constraint c;
  c.kind = ConstraintKind::And;
  c.members = std::move(members);
  return c;
}
Constraint Constraint::Not(Constraint inner) {
  Constraint c;
  c.kind = ConstraintKind::Not;
  // Not keeps its single inner test in `members`, so SlotNumbering and to_string walk it like an
  // And list.
  c.members.push_back(std::move(inner));
  return c;
}
Constraint Constraint::IsChild(std::optional<std::string> label) {
  return with_label(ConstraintKind::IsChild, std::move(label));
}
Constraint Constraint::HasChild(std::optional<std::string> label) {
  return with_label(ConstraintKind::HasChild, std::move(label));
}

// Any is the identity on either side. Two plain tests such as UPOS and Lemma become And(UPOS,
// Lemma), and And(x, y) merged with z becomes And(x, y, z) without nesting.
Constraint merge_constraints(Constraint a, Constraint b) {
  if (b.kind == ConstraintKind::Any) return a;
  if (a.kind == ConstraintKind::Any) return b;
  // Grows the list in place, so that a variable tested by many statements
  // costs linear time to compile rather than quadratic.
  if (a.kind == ConstraintKind::And) {
    if (b.kind == ConstraintKind::And) {
      a.members.insert(a.members.end(), std::make_move_iterator(b.members.begin()),
                       std::make_move_iterator(b.members.end()));
    } else {
      a.members.push_back(std::move(b));
    }
    return a;
  }
  if (b.kind == ConstraintKind::And) {
    // The current test goes last here.
    b.members.push_back(std::move(a));
    return b;
  }
  std::vector<Constraint> members;
  members.reserve(2);
  members.push_back(std::move(a));
  members.push_back(std::move(b));
  return Constraint::And(std::move(members));
}

// n_vars is set after the edges because an edge end that no node statement declared is added as a
// variable by add_edge_constraint.
BasePattern BasePattern::with_constraints(std::vector<PatternVar> vars,
                                          std::vector<EdgeConstraint> edges) {
  BasePattern block;
  for (PatternVar& var : vars)
    block.add_var(var.var_name, std::move(var.constraint));
  for (EdgeConstraint& edge : edges)
    block.add_edge_constraint(std::move(edge));
  block.n_vars = block.var_constraints.size();
  return block;
}

void BasePattern::add_var(std::string_view name, Constraint constraint) {
  std::string key(name);
  // A repeated name keeps its first number; the earlier test becomes `a` of the merge.
  if (auto it = var_ids.find(key); it != var_ids.end()) {
    Constraint& current = var_constraints[it->second];
    current = merge_constraints(std::move(current), std::move(constraint));
    return;
  }
  // The new number is the current size, and all four per-variable vectors grow together, so one
  // index addresses the same variable in each.
  var_ids.emplace(key, var_constraints.size());
  var_names.push_back(std::move(key));
  var_constraints.push_back(std::move(constraint));
  out_edges.emplace_back();
  in_edges.emplace_back();
  incident_edges.emplace_back();
}

void BasePattern::add_edge_constraint(EdgeConstraint edge) {
  const bool anonymous_from = is_anonymous(edge.from);
  const bool anonymous_to = is_anonymous(edge.to);
  std::optional<std::string> label;
  // The label is copied out as plain text here, before edge.from, edge.to or edge itself are moved
  // below.
  if (edge.label) label = edge.label->text;

  // An edge with two anonymous ends adds no variable and no test.
  if (anonymous_from && anonymous_to) return;
  if (anonymous_from || anonymous_to) {
    // "_ -> X" requires X to have a head (IsChild on X), and "X -> _" requires a dependent
    // (HasChild on X). A negated form is wrapped in Not, so "X !-[obj]-> _" becomes
    // Not(HasChild(obj)) on X.
    Constraint test = anonymous_from ? Constraint::IsChild(std::move(label))
                                     : Constraint::HasChild(std::move(label));
    if (edge.negated) test = Constraint::Not(std::move(test));
    add_var(anonymous_from ? edge.to : edge.from, std::move(test));
    return;
  }

  // Both ends are registered, so names used only in edges exist before var_ids.at below. On a
  // labelled, non-negated edge, `to` also gets DepRel(label) merged into its own test.
  add_var(edge.from, Constraint::Any());
  add_var(edge.to, label && !edge.negated
                       ? Constraint::DepRel(ConstraintValue::Literal(std::move(*label)))
                       : Constraint::Any());
  // The edge's number is its index in edge_constraints, which is pushed last; edge_ends is pushed
  // just before, in the same order.
  const uint64_t e = edge_constraints.size();
  const uint64_t from = var_ids.at(edge.from);
  const uint64_t to = var_ids.at(edge.to);
  out_edges[from].push_back(e);
  in_edges[to].push_back(e);
  incident_edges[from].push_back({DirectedEdge::Direction::Out, e});
  incident_edges[to].push_back({DirectedEdge::Direction::In, e});
  edge_ends.emplace_back(from, to);
  edge_constraints.push_back(std::move(edge));
}

Pattern make_pattern(BasePattern match_pattern, std::vector<BasePattern> except_patterns,
                     std::vector<BasePattern> optional_patterns) {
  Pattern pattern;
  pattern.match_pattern = std::move(match_pattern);
  pattern.except_patterns = std::move(except_patterns);
  pattern.optional_patterns = std::move(optional_patterns);

  SlotNumbering numbering;
  numbering.number(pattern.match_pattern);
  for (BasePattern& block : pattern.except_patterns) {
    numbering.number(block);
    link_to_match(block, pattern.match_pattern);
  }
  // Result names begin as the MATCH names in number order; each OPTIONAL block appends only the
  // names the MATCH block lacks.
  std::vector<std::string> result_names = pattern.match_pattern.var_names;
  for (BasePattern& block : pattern.optional_patterns) {
    numbering.number(block);
    link_to_match(block, pattern.match_pattern);
    block.result_var_ids.clear();
    // The loop runs to n_vars, which with_constraints sets. For example, with MATCH X=0, Y=1 and
    // an optional block Y, Z, Y maps to 1, while Z gets 2 and is appended as a new result name.
    for (uint64_t i = 0; i < block.n_vars; ++i) {
      if (block.match_var_ids[i] != kNoVar) {
        block.result_var_ids.push_back(block.match_var_ids[i]);
      } else {
        block.result_var_ids.push_back(result_names.size());
        result_names.push_back(block.var_names[i]);
      }
    }
  }
  pattern.result_names = std::make_shared<const std::vector<std::string>>(std::move(result_names));
  pattern.n_literal_slots = numbering.literals;
  pattern.n_regex_slots = numbering.regexes;
  pattern.uid = next_pattern_uid.fetch_add(1, std::memory_order_relaxed);
  return pattern;
}

std::string to_string(const Constraint& c) {
  static constexpr const char* kNames[] = {"Any",  "Lemma",  "UPOS",    "XPOS",
                                           "Form", "DepRel", "Feature", "Misc",
                                           "And",  "Not",    "IsChild", "HasChild"};
  // kNames is indexed by the enum's value, so it must list the names in ConstraintKind's order.
  const std::string name = kNames[static_cast<int>(c.kind)];
  switch (c.kind) {
    case ConstraintKind::Any:
      return name;
    case ConstraintKind::Lemma:
    case ConstraintKind::UPOS:
    case ConstraintKind::XPOS:
    case ConstraintKind::Form:
    case ConstraintKind::DepRel:
      return name + "(" + value_text(c.value) + ")";
    case ConstraintKind::Feature:
    case ConstraintKind::Misc:
      return name + "(" + c.key.text + ", " + value_text(c.value) + ")";
    case ConstraintKind::And:
    case ConstraintKind::Not: {
      std::string out = name + "(";
      for (size_t i = 0; i < c.members.size(); ++i) {
        if (i > 0) out += ", ";
        out += to_string(c.members[i]);
      }
      return out + ")";
    }
    case ConstraintKind::IsChild:
    case ConstraintKind::HasChild:
      // An unlabelled test prints its bare name, as in IsChild.
      return c.label ? name + "(" + c.label->text + ")" : name;
  }
  // Reached only for a kind value outside the listed cases.
  return name;
}

std::string to_string(const EdgeConstraint& e) {
  std::string op;
  switch (e.relation) {
    case RelationType::Child:
      op = e.negated ? "!-" : "-";
      // A negated edge labelled obj prints as "X !-[obj]-> Y", and an unlabelled plain edge prints
      // as "X -> Y".
      op += e.label ? "[" + e.label->text + "]->" : ">";
      break;
    case RelationType::Precedes:
      op = "<<";
      break;
    case RelationType::ImmediatelyPrecedes:
      op = "<";
      break;
  }
  return e.from + " " + op + " " + e.to;
}

}  // namespace quorindale
