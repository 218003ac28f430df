/*
 * Reads the text with a recursive-descent parser that looks one token ahead, builds a tree of
 * ExprNode, and later walks that tree with a short-lived Evaluator. Parsing and evaluation share
 * only the tree, so one scanned Expression can be evaluated repeatedly against different contexts.
 * During a walk values travel as Val, a view that borrows texts and lists. The Evaluator keeps
 * fetched elements until it is destroyed, so deliver must copy a text or list before then, while
 * the typed functions take only numbers. The depth limit enforced while parsing also bounds the
 * recursion of the walk.
 */
#include "config/Expression.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/Context.h"
#include "core/ValueElement.h"
#include "core/SimpleVector.h"
#include "log/Printer.h"

// The kind of a node decides which children it has: the first two are leaves, X_NEG and X_NOT have
// only a, the others have both a and b. The parser also uses X_LITERAL to mean "no operator
// found".
enum ExprOp {
  X_LITERAL,
  X_VARIABLE,
  X_NEG,
  X_NOT,
  X_ADD,
  X_SUB,
  X_MUL,
  X_DIV,
  X_LT,
  X_LE,
  X_GT,
  X_GE,
  X_EQ,
  X_NE,
  X_AND,
  X_OR,
};

// The evaluator dereferences a and b by op alone, without a null check, so a node must be complete
// before it is linked into a tree.
struct ExprNode {
  ExprOp op = X_LITERAL;
  ExprValue literal;
  std::string variable;
  // What the variable resolved to in the record last asked at each place among the
  // contexts, so that the next record of the same class (a step asked LoadAvg, which it
  // does not have) does not look the name up again.
  mutable VariableMemo memo[3];
  std::unique_ptr<ExprNode> a;
  std::unique_ptr<ExprNode> b;
  // Height of the subtree, a leaf being 1. In 1 + 2 * 3 the product has depth 2 and the sum depth
  // 3.
  int depth = 1;
};

namespace {

enum TokKind { T_END, T_INT, T_FLOAT, T_STRING, T_NAME, T_OP };

struct Token {
  TokKind kind = T_END;
  std::string text;   // operator or name; string contents
  int64_t i = 0;
  double f = 0;
  int column = 0;
};

// Holds one token of lookahead in _tok. A parse method is entered with _tok on its first token
// and, when it succeeds, leaves _tok on the token after its last; a null result means that fail
// has recorded the reason.
class Parser {
 public:
  explicit Parser(const char* text) : _s(text) {}

  bool parse(std::string& name, std::unique_ptr<ExprNode>& root, std::string& text) {
    if (!next()) return false;
    if (_tok.kind != T_NAME) return fail("expected the name of the expression");
    name = _tok.text;
    if (!next()) return false;
    if (_tok.kind != T_OP || _tok.text != "=") return fail("expected \"=\" after " + name);
    // One token has been read, so _pos stands just behind the "=". It must be saved before the
    // next call moves it, because the text kept for the expression starts here.
    size_t rhs = _pos;
    if (!next()) return false;
    if (_tok.kind == T_END) return fail("expected an expression after \"=\"");
    root = parse_or();
    if (!root) return false;
    // parse_or stops at the first token it cannot use, so leftovers such as the second number in
    // "1 2" are noticed only here.
    if (_tok.kind != T_END) return fail("unexpected \"" + _tok.text + "\"");
    text = _s.substr(rhs);
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    return true;
  }

  const std::string& error() const { return _error; }

 private:
  bool fail(const std::string& what) {
    // The first reason is kept and later ones are dropped. The column is where the current token
    // starts, counted from 1, not where reading stopped inside it.
    if (_error.empty()) _error = "column " + std::to_string(_tok.column) + ": " + what;
    return false;
  }

  // Reads the next token into _tok.
  bool next() {
    while (_pos < _s.size() && strchr(" \t\r\n", _s[_pos])) ++_pos;
    // Clearing the whole token first keeps a text or number of the previous one from showing
    // through in the new one.
    _tok = Token();
    _tok.column = static_cast<int>(_pos) + 1;
    // The end of the text is an ordinary T_END token, not an error; the caller decides whether the
    // expression may stop there.
    if (_pos >= _s.size()) return true;
    char c = _s[_pos];
    if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t b = _pos;
      while (_pos < _s.size() && (isalnum(static_cast<unsigned char>(_s[_pos])) || _s[_pos] == '_'))
        ++_pos;
      _tok.kind = T_NAME;
      _tok.text = _s.substr(b, _pos - b);
      return true;
    }
    if (isdigit(static_cast<unsigned char>(c))) return number();
    if (c == '"') return quoted();
    // The two-character operators come first because the first match wins: with "<" ahead of "<=",
    // the text "a <= b" would be read as "<" followed by "=". A single & or | matches nothing and
    // is refused.
    static const char* ops[] = {"<=", ">=", "==", "!=", "&&", "||", "+", "-", "*", "/",
                                "(",  ")",  "<",  ">",  "!",  "="};
    for (const char* op : ops) {
      size_t n = strlen(op);
      if (_s.compare(_pos, n, op) == 0) {
        _tok.kind = T_OP;
        _tok.text = op;
        _pos += n;
        return true;
      }
    }
    _tok.text = std::string(1, c);
    return fail("unexpected character \"" + _tok.text + "\"");
  }

  // Reads an unsigned number, since a sign is an operator token of its own. A dot or a complete
  // exponent makes it a float, so "3" is an integer while "3." and "3e0" are floats.
  bool number() {
    size_t b = _pos;
    bool is_float = false;
    while (_pos < _s.size() && isdigit(static_cast<unsigned char>(_s[_pos]))) ++_pos;
    if (_pos < _s.size() && _s[_pos] == '.') {
      is_float = true;
      ++_pos;
      while (_pos < _s.size() && isdigit(static_cast<unsigned char>(_s[_pos]))) ++_pos;
    }
    if (_pos < _s.size() && (_s[_pos] == 'e' || _s[_pos] == 'E')) {
      // The exponent is looked at through e and _pos moves only once a digit is found. In "1e+"
      // the number therefore ends after the 1, and the letter behind it is then reported as
      // malformed.
      size_t e = _pos + 1;
      if (e < _s.size() && (_s[e] == '+' || _s[e] == '-')) ++e;
      if (e < _s.size() && isdigit(static_cast<unsigned char>(_s[e]))) {
        is_float = true;
        _pos = e;
        while (_pos < _s.size() && isdigit(static_cast<unsigned char>(_s[_pos]))) ++_pos;
      }
    }
    std::string digits = _s.substr(b, _pos - b);
    _tok.text = digits;
    if (_pos < _s.size() && (isalpha(static_cast<unsigned char>(_s[_pos])) || _s[_pos] == '_'))
      return fail("malformed number \"" + digits + _s[_pos] + "\"");
    // strtod and strtoll set errno on a range error but do not clear it on success, so an older
    // ERANGE would otherwise be taken for a failure of this number.
    errno = 0;
    if (is_float) {
      _tok.kind = T_FLOAT;
      _tok.f = strtod(digits.c_str(), nullptr);
      if (errno == ERANGE || !std::isfinite(_tok.f)) return fail("number " + digits + " is out of range");
    } else {
      _tok.kind = T_INT;
      // The largest integer that can be written is 9223372036854775807. The minus is applied later
      // by X_NEG, so -9223372036854775808 fails as a literal, although -9223372036854775807 - 1
      // computes it.
      _tok.i = strtoll(digits.c_str(), nullptr, 10);
      if (errno == ERANGE) return fail("integer " + digits + " is too large");
    }
    return true;
  }

  bool quoted() {
    ++_pos;
    std::string v;
    while (_pos < _s.size() && _s[_pos] != '"') {
      // A backslash is dropped and the character after it taken as it is, which lets a quote stand
      // inside the string. There are no special escapes: \n gives the letter n.
      if (_s[_pos] == '\\' && _pos + 1 < _s.size()) ++_pos;
      v += _s[_pos++];
    }
    if (_pos >= _s.size()) return fail("string is not closed");
    ++_pos;
    _tok.kind = T_STRING;
    _tok.text = v;
    return true;
  }

  // The kind is tested as well as the text, so that a string literal "+" is not mistaken for the
  // operator.
  bool is_op(const char* op) const { return _tok.kind == T_OP && _tok.text == op; }

  std::unique_ptr<ExprNode> binary(ExprOp op, std::unique_ptr<ExprNode> a, std::unique_ptr<ExprNode> b) {
    auto n = std::make_unique<ExprNode>();
    n->op = op;
    // Both depths are read before the children are moved into the node; afterwards a and b are
    // null. Both must be non-null on entry.
    n->depth = 1 + std::max(a->depth, b->depth);
    n->a = std::move(a);
    n->b = std::move(b);
    // A chain such as 1 + 1 + 1 is built by a loop and never raises _nesting, yet its tree grows
    // one level per operator. This test is what stops it, and with it the recursion of eval.
    if (n->depth > Expression::MAX_DEPTH) {
      fail("expression is nested too deeply");
      return nullptr;
    }
    return n;
  }

  // One precedence level of left-associative binary operators.
  template <class Sub>
  std::unique_ptr<ExprNode> level(Sub sub, std::initializer_list<std::pair<const char*, ExprOp>> ops) {
    // sub parses the next tighter level, so operators that bind more strongly have already been
    // gathered into left and right.
    std::unique_ptr<ExprNode> left = (this->*sub)();
    while (left) {
      ExprOp op = X_LITERAL;
      for (const auto& o : ops)
        if (is_op(o.first)) op = o.second;
      if (op == X_LITERAL) break;
      if (!next()) return nullptr;
      std::unique_ptr<ExprNode> right = (this->*sub)();
      if (!right) return nullptr;
      // The tree so far becomes the left child, which makes the operators left-associative: 10 - 4
      // - 3 becomes (10 - 4) - 3 and gives 3, not 9.
      left = binary(op, std::move(left), std::move(right));
    }
    return left;
  }

  // From here to parse_mul the levels run from the loosest binding to the tightest, and each hands
  // over to the next. A new operator belongs in the table of its level, and in ops of next() as
  // well.
  std::unique_ptr<ExprNode> parse_or() { return level(&Parser::parse_and, {{"||", X_OR}}); }
  std::unique_ptr<ExprNode> parse_and() { return level(&Parser::parse_eq, {{"&&", X_AND}}); }
  std::unique_ptr<ExprNode> parse_eq() {
    return level(&Parser::parse_rel, {{"==", X_EQ}, {"!=", X_NE}});
  }
  std::unique_ptr<ExprNode> parse_rel() {
    return level(&Parser::parse_add, {{"<", X_LT}, {"<=", X_LE}, {">", X_GT}, {">=", X_GE}});
  }
  std::unique_ptr<ExprNode> parse_add() {
    return level(&Parser::parse_mul, {{"+", X_ADD}, {"-", X_SUB}});
  }
  std::unique_ptr<ExprNode> parse_mul() {
    return level(&Parser::parse_unary, {{"*", X_MUL}, {"/", X_DIV}});
  }

  std::unique_ptr<ExprNode> parse_unary() {
    // Counts open parentheses and stacked signs, since both recurse through here. Parentheses and
    // unary plus leave no node, so the depth of the tree alone would not limit them.
    if (++_nesting > Expression::MAX_DEPTH) {
      fail("expression is nested too deeply");
      return nullptr;
    }
    std::unique_ptr<ExprNode> n;
    if (is_op("-") || is_op("!") || is_op("+")) {
      ExprOp op = is_op("-") ? X_NEG : is_op("!") ? X_NOT : X_LITERAL;
      if (!next()) return nullptr;
      std::unique_ptr<ExprNode> operand = parse_unary();
      if (!operand) return nullptr;
      if (op == X_LITERAL) {
        n = std::move(operand);   // unary plus changes nothing
      } else {
        n = std::make_unique<ExprNode>();
        n->op = op;
        n->depth = operand->depth + 1;
        n->a = std::move(operand);
        if (n->depth > Expression::MAX_DEPTH) {
          fail("expression is nested too deeply");
          return nullptr;
        }
      }
    } else {
      // Signs are taken before * and / see the operand, so -7 / 2 is (-7) / 2 and gives -3.
      n = parse_primary();
    }
    // Undone on success so that operands side by side do not add up. The failing returns skip it
    // because the whole parse is given up then.
    --_nesting;
    return n;
  }

  std::unique_ptr<ExprNode> parse_primary() {
    auto n = std::make_unique<ExprNode>();
    switch (_tok.kind) {
      case T_INT:
        n->literal.kind = ExprValue::INT;
        n->literal.i = _tok.i;
        break;
      case T_FLOAT:
        n->literal.kind = ExprValue::FLOAT;
        n->literal.f = _tok.f;
        break;
      case T_STRING:
        n->literal.kind = ExprValue::STRING;
        n->literal.s = _tok.text;
        break;
      case T_NAME:
        n->op = X_VARIABLE;
        n->variable = _tok.text;
        break;
      case T_OP:
        if (_tok.text == "(") {
          if (!next()) return nullptr;
          std::unique_ptr<ExprNode> inner = parse_or();
          if (!inner) return nullptr;
          if (!is_op(")")) {
            fail("expected \")\"");
            return nullptr;
          }
          if (!next()) return nullptr;
          // The inner tree is returned as it is; the grouping survives only in its shape, and the
          // node made at the top is discarded.
          return inner;
        }
        fail("unexpected \"" + _tok.text + "\"");
        return nullptr;
      case T_END:
        fail("expression ends too early");
        return nullptr;
    }
    // Steps past the literal or name, so that the caller finds the following operator in _tok.
    if (!next()) return nullptr;
    return n;
  }

  std::string _s;
  size_t _pos = 0;
  Token _tok;
  int _nesting = 0;
  std::string _error;
};

// A value while an expression is evaluated. Texts and lists are not copied: they are views
// of the literal, of the record that answered the variable (held by the caller for the
// evaluation) or of an element the evaluator keeps until it ends.
// Only the member of the kind is set (a list sets both of its pointers).
struct Val {
  struct Lists {
    const SimpleVector<string>* strings;    // a list a record or element answered
    const std::vector<std::string>* list;   // a list literal
  };
  ExprValue::Kind kind = ExprValue::INT;
  union {
    int64_t i = 0;
    double f;
    const char* s;
    Lists l;
  };
};

template <class V>
bool is_number(const V& v) {
  return v.kind == ExprValue::INT || v.kind == ExprValue::FLOAT;
}
// Call it only after is_number, because for any other kind the union holds a pointer and not f.
// Integers beyond 2^53 may be rounded here.
template <class V>
double as_double(const V& v) {
  return v.kind == ExprValue::INT ? static_cast<double>(v.i) : v.f;
}

// Made for a single evaluation. Its methods return a status and fill out only on EXPR_OK; a Val
// they produce may point into kept and must not be used as a text or list after the Evaluator is
// gone.
struct Evaluator {
  Context* contexts[3];
  std::string why;
  // Elements fetched for variables (and texts converted from them), freed at the end;
  // made at the first of them (most variables are answered without an element).
  struct Kept {
    std::vector<Element*> held;
    // A forward_list does not move its nodes when another is added, so the c_str() pointers
    // already given out stay valid. In a vector, growth could move short strings and leave those
    // pointers dangling.
    std::forward_list<string> texts;
    ~Kept() {
      for (Element* e : held) e->deallocate();
    }
  };
  std::unique_ptr<Kept> kept;

  Evaluator(Context* a, Context* b, Context* c) : contexts{a, b, c} {}
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // Returns the status so that a caller can record the reason and leave in one statement. The
  // first failure unwinds the whole walk, so the reason is not overwritten.
  int fail(int status, const std::string& what) {
    why = what;
    return status;
  }

  [[gnu::noinline]] int variable(const ExprNode& n, Val& out) {
    const std::string& name = n.variable;
    VariableValue vv;
    // The first context that answers wins, and the order of the arguments is the priority. Memo k
    // goes with the context at position k, so the three do not disturb one another.
    for (int k = 0; k < 3; ++k) {
      Context* c = contexts[k];
      if (!c) continue;
      int answer = c->fetch_value(name.c_str(), vv, &n.memo[k]);
      if (answer == Context::FETCH_NONE) continue;
      if (answer == Context::FETCH_VALUE) {
        switch (vv.kind) {
          case VariableValue::INT: out.kind = ExprValue::INT; out.i = vv.i; break;
          case VariableValue::FLOAT: out.kind = ExprValue::FLOAT; out.f = vv.f; break;
          case VariableValue::STRING: out.kind = ExprValue::STRING; out.s = vv.s; break;
          case VariableValue::STRINGS:
            out.kind = ExprValue::LIST;
            out.l = {vv.strings, nullptr};
            break;
        }
        return EXPR_OK;
      }
      // Any answer other than FETCH_NONE or FETCH_VALUE leads here, where the value is asked for
      // again as an element.
      Element* e = c->fetch(name.c_str());
      if (!e) continue;
      if (!kept) kept = std::make_unique<Kept>();
      // Handed to kept before its type is looked at, so it is released on the failing path too.
      kept->held.push_back(e);
      int t = e->type();
      if (t == VT_TYPE_INT || t == VT_TYPE_INT64) {
        int64_t v = 0;
        e->to_int64(v);
        out.kind = ExprValue::INT;
        out.i = v;
      } else if (t == VT_TYPE_FLOAT) {
        double d = 0;
        e->to_float(d);
        out.kind = ExprValue::FLOAT;
        out.f = d;
      } else if (t == VT_TYPE_STRING) {
        out.kind = ExprValue::STRING;
        // Only an exact ElementString has its text borrowed. Another element that reports the
        // string type is converted into a text held by kept.
        if (typeid(*e) == typeid(ElementString)) {
          out.s = static_cast<const ElementString*>(e)->value().c_str();
        } else {
          kept->texts.emplace_front();
          e->to_string(kept->texts.front());
          out.s = kept->texts.front().c_str();
        }
      } else if (const ElementArray* a = dynamic_cast<const ElementArray*>(e);
                 a && a->element_type() == VT_TYPE_STRING) {
        out.kind = ExprValue::LIST;
        out.l = {&a->strings(), nullptr};
      } else {
        // An element of an unsupported type ends the search; the remaining contexts are not asked
        // for the same name.
        return fail(EXPR_TYPE_MISMATCH, "variable \"" + name + "\" is not a number or string");
      }
      return EXPR_OK;
    }
    return fail(EXPR_UNKNOWN_VARIABLE, "unknown variable \"" + name + "\"");
  }

  static void literal(const ExprNode& n, Val& out) {
    out.kind = n.literal.kind;
    switch (n.literal.kind) {
      case ExprValue::INT: out.i = n.literal.i; break;
      case ExprValue::FLOAT: out.f = n.literal.f; break;
      case ExprValue::STRING: out.s = n.literal.s.c_str(); break;
      case ExprValue::LIST:
        out.l = {nullptr, &n.literal.list};
        break;
    }
  }

  // eval for an operand: a literal or a variable without another level of eval.
  int operand(const ExprNode& n, Val& out) {
    if (n.op == X_LITERAL) {
      literal(n, out);
      return EXPR_OK;
    }
    return n.op == X_VARIABLE ? variable(n, out) : eval(n, out);
  }

  int truth(const ExprNode& n, bool& out) {
    Val v;
    int rc = operand(n, v);
    if (rc != EXPR_OK) return rc;
    if (!is_number(v)) return fail(EXPR_TYPE_MISMATCH, "a string is not a truth value");
    out = as_double(v) != 0;
    return EXPR_OK;
  }

  // Two integers stay integers, so 7 / 2 is 3; one float turns both sides into doubles, so 2.9 * 2
  // is 5.8.
  int arithmetic(ExprOp op, const Val& x, const Val& y, Val& out) {
    if (!is_number(x) || !is_number(y))
      return fail(EXPR_TYPE_MISMATCH, "arithmetic on a string");
    if (x.kind == ExprValue::INT && y.kind == ExprValue::INT) {
      int64_t r = 0;
      bool overflow = false;
      switch (op) {
        case X_ADD: overflow = __builtin_add_overflow(x.i, y.i, &r); break;
        case X_SUB: overflow = __builtin_sub_overflow(x.i, y.i, &r); break;
        case X_MUL: overflow = __builtin_mul_overflow(x.i, y.i, &r); break;
        default:
          if (y.i == 0) return fail(EXPR_DIVIDE_BY_ZERO, "division by zero");
          // The quotient would be 2^63, one more than int64_t can hold, and the division itself is
          // undefined behavior, so it must be caught before dividing.
          if (x.i == INT64_MIN && y.i == -1) overflow = true;
          else r = x.i / y.i;
      }
      if (overflow) return fail(EXPR_OVERFLOW, "integer overflow");
      out.kind = ExprValue::INT;
      out.i = r;
      return EXPR_OK;
    }
    double a = as_double(x), b = as_double(y), r;
    switch (op) {
      case X_ADD: r = a + b; break;
      case X_SUB: r = a - b; break;
      case X_MUL: r = a * b; break;
      default:
        if (b == 0) return fail(EXPR_DIVIDE_BY_ZERO, "division by zero");
        r = a / b;
    }
    if (!std::isfinite(r)) return fail(EXPR_OVERFLOW, "floating-point overflow");
    out.kind = ExprValue::FLOAT;
    out.f = r;
    return EXPR_OK;
  }

  // list == "x": x is one of the list's strings; != : it is none of them.
  int membership(ExprOp op, const Val& list, const Val& item, Val& out) {
    if (item.kind != ExprValue::STRING || (op != X_EQ && op != X_NE))
      return fail(EXPR_TYPE_MISMATCH, "a list is compared only with == or != to a string");
    bool found = false;
    if (list.l.strings) {
      for (int k = 0; k < list.l.strings->size() && !found; ++k) found = !strcmp((*list.l.strings)[k].c_str(), item.s);
    } else if (list.l.list) {
      for (const std::string& v : *list.l.list) found = found || v == item.s;
    }
    out.kind = ExprValue::INT;
    // Gives 1 when "is wanted" and "is found" agree. For a list of a and b, == "c" gives false
    // against true, hence 0, and != "c" gives 1. An empty list always answers 0 to == and 1 to !=.
    out.i = (op == X_EQ) == found ? 1 : 0;
    return EXPR_OK;
  }

  int compare(ExprOp op, const Val& x, const Val& y, Val& out) {
    int c;
    if (x.kind == ExprValue::LIST || y.kind == ExprValue::LIST) {
      if (x.kind == ExprValue::LIST && y.kind == ExprValue::LIST)
        return fail(EXPR_TYPE_MISMATCH, "comparison of two lists");
      // The sides may be swapped because only == and != pass membership, and both are symmetric;
      // "x" == list equals list == "x".
      return x.kind == ExprValue::LIST ? membership(op, x, y, out) : membership(op, y, x, out);
    }
    if (x.kind == ExprValue::STRING && y.kind == ExprValue::STRING) {
      // Texts that differ in their first byte are told apart without strcmp.
      const unsigned char a = static_cast<unsigned char>(x.s[0]), b = static_cast<unsigned char>(y.s[0]);
      // The bytes are compared as unsigned, which is the order strcmp uses, so both ways agree.
      // Two empty texts have equal first bytes and go on to strcmp.
      c = a != b ? (a < b ? -1 : 1) : strcmp(x.s, y.s);
    } else if (is_number(x) && is_number(y)) {
      if (x.kind == ExprValue::INT && y.kind == ExprValue::INT) {
        // Integers are compared as integers, since large neighbors could become equal as doubles;
        // subtracting them instead could overflow.
        c = x.i < y.i ? -1 : x.i > y.i ? 1 : 0;
      } else {
        double a = as_double(x), b = as_double(y);
        c = a < b ? -1 : a > b ? 1 : 0;
      }
    } else {
      return fail(EXPR_TYPE_MISMATCH, "comparison of a string with a number");
    }
    bool r = false;
    switch (op) {
      case X_LT: r = c < 0; break;
      case X_LE: r = c <= 0; break;
      case X_GT: r = c > 0; break;
      case X_GE: r = c >= 0; break;
      case X_EQ: r = c == 0; break;
      default: r = c != 0; break;
    }
    out.kind = ExprValue::INT;
    out.i = r ? 1 : 0;
    return EXPR_OK;
  }

  int eval(const ExprNode& n, Val& out) {
    switch (n.op) {
      case X_LITERAL:
        literal(n, out);
        return EXPR_OK;
      case X_VARIABLE:
        return variable(n, out);
      case X_NEG: {
        Val v;
        int rc = operand(*n.a, v);
        if (rc != EXPR_OK) return rc;
        if (!is_number(v)) return fail(EXPR_TYPE_MISMATCH, "negation of a string or list");
        if (v.kind == ExprValue::INT) {
          // The positive counterpart does not fit in int64_t, so the negation would overflow.
          if (v.i == INT64_MIN) return fail(EXPR_OVERFLOW, "integer overflow");
          v.i = -v.i;
        } else {
          v.f = -v.f;
        }
        out = v;
        return EXPR_OK;
      }
      case X_NOT: {
        bool t;
        int rc = truth(*n.a, t);
        if (rc != EXPR_OK) return rc;
        out.kind = ExprValue::INT;
        out.i = t ? 0 : 1;
        return EXPR_OK;
      }
      case X_AND:
      case X_OR: {
        bool t;
        int rc = truth(*n.a, t);
        if (rc != EXPR_OK) return rc;
        // Short circuit: the right side is not evaluated when the left decides.
        if (t == (n.op == X_AND)) {
          // Reached for && after a true left side and for || after a false one; the right side
          // then replaces t as the answer. In 1 || Unknown t stays true and the name is not looked
          // up.
          rc = truth(*n.b, t);
          if (rc != EXPR_OK) return rc;
        }
        out.kind = ExprValue::INT;
        // The result is 0 or 1, not the value of an operand: 5 && 7 gives 1.
        out.i = t ? 1 : 0;
        return EXPR_OK;
      }
      default: {
        Val x, y;
        int rc = operand(*n.a, x);
        if (rc != EXPR_OK) return rc;
        rc = operand(*n.b, y);
        if (rc != EXPR_OK) return rc;
        if (n.op == X_ADD || n.op == X_SUB || n.op == X_MUL || n.op == X_DIV)
          return arithmetic(n.op, x, y, out);
        return compare(n.op, x, y, out);
      }
    }
  }

  // The result as the callers see it: texts and lists copied.
  static void deliver(const Val& v, ExprValue& value) {
    // Starts from a fresh value, so nothing of an earlier result stays in the members this kind
    // does not set.
    value = ExprValue();
    value.kind = v.kind;
    switch (v.kind) {
      case ExprValue::INT: value.i = v.i; break;
      case ExprValue::FLOAT: value.f = v.f; break;
      case ExprValue::STRING: value.s = v.s; break;
      case ExprValue::LIST:
        value.list.clear();
        if (v.l.strings)
          for (int k = 0; k < v.l.strings->size(); ++k) value.list.emplace_back((*v.l.strings)[k].c_str());
        else if (v.l.list)
          value.list = *v.l.list;
        break;
    }
  }
};

}  // namespace

const char* expr_status_text(int status) {
  switch (status) {
    case EXPR_OK: return "evaluated";
    case EXPR_NO_EXPRESSION: return "no expression";
    case EXPR_UNKNOWN_VARIABLE: return "unknown variable";
    case EXPR_DIVIDE_BY_ZERO: return "division by zero";
    case EXPR_TYPE_MISMATCH: return "mismatched types";
    case EXPR_OVERFLOW: return "overflow";
    default: return "unknown status";
  }
}

// Defined here because destroying _root needs the complete ExprNode, which the header only
// declares.
Expression::~Expression() = default;

std::vector<std::string> Expression::variables() const {
  std::vector<std::string> names;
  std::vector<const ExprNode*> todo;
  if (_root) todo.push_back(_root.get());
  // Depth first, left before right: the text order.
  while (!todo.empty()) {
    const ExprNode* n = todo.back();
    todo.pop_back();
    if (n->op == X_VARIABLE &&
        std::find(names.begin(), names.end(), n->variable) == names.end())
      names.push_back(n->variable);
    // The right child is pushed first so that the left one is popped first. For A + B the stack
    // holds B below A, and A is named first.
    if (n->b) todo.push_back(n->b.get());
    if (n->a) todo.push_back(n->a.get());
  }
  return names;
}

int Expression::evaluate(ExprValue& value, Context* a, Context* b, Context* c,
                         std::string* why) const {
  Evaluator ev(a, b, c);
  Val v;
  // Relies on _root being set, which holds for an Expression returned by scan, as parse succeeds
  // only with a root.
  int rc = ev.eval(*_root, v);
  if (rc != EXPR_OK) {
    if (why) *why = ev.why;
    return rc;
  }
  // The copy has to be made while ev lives, because v may point into an element that ev releases.
  Evaluator::deliver(v, value);
  return EXPR_OK;
}

Expression* scan(const char* text, std::string* error) {
  std::string why;
  if (!text) {
    why = "no text";
  } else if (strlen(text) > static_cast<size_t>(Expression::MAX_TEXT)) {
    why = "text is longer than " + std::to_string(Expression::MAX_TEXT) + " characters";
  } else {
    Parser p(text);
    Expression* e = new Expression();
    // parse fills the members as it goes, so a failed one may leave a name without a tree; the
    // object is deleted and never handed out.
    if (p.parse(e->_name, e->_root, e->_text)) return e;
    delete e;
    why = p.error();
  }
  if (error) *error = why;
  return nullptr;
}

Expression* scan(const char* text) {
  std::string why;
  Expression* e = scan(text, &why);
  // At most 200 characters of the text are printed, and a null text is replaced because %s needs a
  // string.
  if (!e) dprintfx(D_ALWAYS, "Cannot parse expression \"%.200s\": %s\n", text ? text : "", why.c_str());
  return e;
}

void free_expr(Expression* e) { delete e; }

namespace {

// The typed evaluations: the value left in the evaluator's own form (a number is all
// they take), a failure logged under D_CONFIG.
[[gnu::always_inline]] inline int evaluate_value(const Expression* e, Val& v, Context* a, Context* b, Context* c) {
  if (!e) return EXPR_NO_EXPRESSION;
  Evaluator ev(a, b, c);
  int rc = ev.eval(*e->root(), v);
  // The level is tested first so that a failure nobody logs costs no formatting call.
  if (rc != EXPR_OK && Printer::enabled(D_CONFIG))
    dprintfx(D_CONFIG, "Cannot evaluate \"%s\": %s\n", e->name().c_str(), ev.why.c_str());
  return rc;
}

}  // namespace

int evaluate_int(const Expression* e, int* result, Context* a, Context* b, Context* c) {
  Val v;
  int rc = evaluate_value(e, v, a, b, c);
  if (rc != EXPR_OK) return rc;
  // The evaluator is already gone, so for a text or list only the kind may be read here; its
  // pointer may no longer be valid.
  if (!is_number(v)) return EXPR_TYPE_MISMATCH;
  if (v.kind == ExprValue::INT) {
    if (v.i < INT32_MIN || v.i > INT32_MAX) return EXPR_OVERFLOW;
    *result = static_cast<int>(v.i);
  } else {
    // Truncation comes before the range test, so 2147483647.9 still fits. The test is made on the
    // double because converting one outside the range of int is undefined.
    double t = std::trunc(v.f);
    if (t < INT32_MIN || t > INT32_MAX) return EXPR_OVERFLOW;
    *result = static_cast<int>(t);
  }
  return EXPR_OK;
}

int evaluate_bool(const Expression* e, int* result, Context* a, Context* b, Context* c) {
  Val v;
  int rc = evaluate_value(e, v, a, b, c);
  if (rc != EXPR_OK) return rc;
  if (!is_number(v)) return EXPR_TYPE_MISMATCH;
  *result = as_double(v) != 0 ? 1 : 0;
  return EXPR_OK;
}

int evaluate_float(const Expression* e, float* result, Context* a, Context* b, Context* c) {
  Val v;
  int rc = evaluate_value(e, v, a, b, c);
  if (rc != EXPR_OK) return rc;
  if (!is_number(v)) return EXPR_TYPE_MISMATCH;
  double d = as_double(v);
  // Tested before the conversion, since casting a double outside the range of float is undefined
  // behavior.
  if (std::fabs(d) > 3.4028234663852886e38) return EXPR_OVERFLOW;
  *result = static_cast<float>(d);
  return EXPR_OK;
}

char* FormatExpression2(const Expression* e) { return e ? strdup(e->text().c_str()) : nullptr; }
