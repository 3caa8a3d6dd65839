// ASSIGN_OR_RETURN: unwraps a Result or returns its error, the value-taking
// companion of RETURN_IF_ERROR (core/status.h).
//
// Thread-safety: a macro; what it expands to is as safe as the code around it.
#pragma once

#include <utility>

#include "core/status.h"

// Evaluates `expr` (a Result); when it holds an error, returns that error
// from the enclosing function, otherwise moves its value into `lhs`, which
// may declare a variable:
//   ASSIGN_OR_RETURN(auto port, ToInt64(v, key));
//   ASSIGN_OR_RETURN(cfg.port, ToInt64(v, key));
// A comma outside parentheses (a template's arguments) splits the macro's
// arguments: parenthesise such an expression.
#define ASSIGN_OR_RETURN(lhs, expr) UDP_ASSIGN_OR_RETURN_WITH(UDP_STATUS_JOIN(udp_result_, __LINE__), lhs, expr)
#define UDP_STATUS_JOIN(a, b) UDP_STATUS_JOIN_TWO(a, b)
#define UDP_STATUS_JOIN_TWO(a, b) a##b
#define UDP_ASSIGN_OR_RETURN_WITH(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.status();             \
  lhs = std::move(tmp).value()
