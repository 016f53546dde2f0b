// Short builders for the node and edge tests that pattern tests spell out.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "query/pattern.hpp"

namespace quorindale {

inline ConstraintValue lit(std::string text) {
  return ConstraintValue::Literal(std::move(text));
}

inline EdgeConstraint edge(std::string from, std::string to, std::optional<std::string> label = {},
                           bool negated = false, RelationType relation = RelationType::Child) {
  EdgeConstraint e;
  e.from = std::move(from);
  e.to = std::move(to);
  e.relation = relation;
  if (label) e.label = LiteralText{*label};
  e.negated = negated;
  return e;
}

}  // namespace quorindale
