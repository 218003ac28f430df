// Expressions of the configuration ("SYSPRIO = UserPrio * 100 - QDate"): `scan` parses one
// "NAME = expression" text, the evaluate functions compute it against up to three contexts
// that answer its variables by name (Context::fetch). Integer, float and string values;
// + - * /, comparisons, && || !, parentheses. A variable may also answer a list of strings
// (a machine's Feature): `list == "x"` is true when x is one of them, `list != "x"` when
// it is none; any other use of a list is a type mismatch. An evaluation that cannot be completed
// (unknown variable, division by zero, mismatched types, overflow) answers a negative
// status and leaves the result untouched.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Context;
struct ExprNode;

enum ExprStatus : int {
  EXPR_OK = 0,
  EXPR_NO_EXPRESSION = -1,
  EXPR_UNKNOWN_VARIABLE = -2,
  EXPR_DIVIDE_BY_ZERO = -3,
  EXPR_TYPE_MISMATCH = -4,
  EXPR_OVERFLOW = -5,
};

const char* expr_status_text(int status);

struct ExprValue {
  enum Kind { INT, FLOAT, STRING, LIST };
  Kind kind = INT;
  int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<std::string> list;
};

class Expression {
 public:
  static constexpr int MAX_TEXT = 4096;    // longest text scan accepts
  static constexpr int MAX_DEPTH = 200;    // deepest tree of operators scan builds

  ~Expression();
  Expression(const Expression&) = delete;
  Expression& operator=(const Expression&) = delete;

  const std::string& name() const { return _name; }   // left of "="
  const std::string& text() const { return _text; }   // right of "=", as written

  // Value of the expression; the contexts (null ones skipped) are asked for each variable
  // in order. On failure the status is negative, value is untouched and why (when given)
  // says what failed.
  int evaluate(ExprValue& value, Context* a, Context* b, Context* c,
               std::string* why = nullptr) const;

  // The names of the variables the expression reads, in text order, each once.
  std::vector<std::string> variables() const;

  // The parsed tree, for the evaluator.
  const ExprNode* root() const { return _root.get(); }

 private:
  friend Expression* scan(const char* text, std::string* error);
  Expression() = default;

  std::string _name;
  std::string _text;
  std::unique_ptr<ExprNode> _root;
};

// Parses "NAME = expression"; null when the text is not one (scan(text) reports why
// through dprintfx, the two-argument form hands the reason back instead).
Expression* scan(const char* text);
Expression* scan(const char* text, std::string* error);
void free_expr(Expression* e);

// Typed evaluation: 0 with *result set, or a negative ExprStatus with *result untouched.
// An integer result must fit 32 bits; a float is truncated toward zero. A boolean is 1 for
// a nonzero number, else 0. Strings are a type mismatch for all three.
int evaluate_int(const Expression* e, int* result, Context* a = nullptr, Context* b = nullptr,
                 Context* c = nullptr);
int evaluate_bool(const Expression* e, int* result, Context* a = nullptr, Context* b = nullptr,
                  Context* c = nullptr);
int evaluate_float(const Expression* e, float* result, Context* a = nullptr,
                   Context* b = nullptr, Context* c = nullptr);

// The expression's text (right of "=") in a buffer the caller frees with free(); null for
// a null expression.
char* FormatExpression2(const Expression* e);

struct ExprDeleter {
  void operator()(Expression* e) const { free_expr(e); }
};
using ExprPtr = std::unique_ptr<Expression, ExprDeleter>;
