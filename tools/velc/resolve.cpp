// The resolver: binds each name of a function body or a top-level
// initialiser to its symbol and folds the constant expressions, before the
// generator makes code for them.
#include "tools/velc/resolve.h"

namespace velc {

Sym* TopNames::make(SymK k, const std::string& n, Pos p) {
  syms.emplace_back();
  Sym* s = &syms.back();
  s->kind = k;
  s->name = n;
  s->pos = p;
  return s;
}

void Resolver::reset() {
  locals_.clear();
  scopes_.clear();
  local_syms_.clear();
  addr_names_.clear();
  assigned_names_.clear();
  fn_ = nullptr;
}

Sym* Resolver::find(std::string_view n) const {
  auto it = locals_.find(n);
  if (it != locals_.end() && !it->second.empty()) return it->second.back();
  return top_.find(n);
}

void Resolver::close() {
  for (auto it = scopes_.back().rbegin(); it != scopes_.back().rend(); ++it) locals_[*it].pop_back();
  scopes_.pop_back();
}

// A block's declarations go when it closes, so the name's innermost
// declaration belongs to this block when its depth is this block's.
Sym* Resolver::declare(SymK k, const std::string& n, Pos p) {
  std::vector<Sym*>& same = locals_[n];
  int depth = (int)scopes_.size();
  local_syms_.emplace_back();
  Sym* s = &local_syms_.back();
  s->kind = k;
  s->name = n;
  s->pos = p;
  s->depth = depth;
  s->addr_taken = addr_names_.count(n) > 0;
  s->assigned = assigned_names_.count(n) > 0;
  if (!same.empty() && same.back()->depth == depth) s->clash = same.back();
  same.push_back(s);
  scopes_.back().push_back(n);
  return s;
}

// The names a function takes the address of or assigns, anywhere in it:
// such a local may change behind the generator's back (through a pointer)
// or during a loop.
void Resolver::scan_stmt(const Stmt* s) {
  if (!s) return;
  scan_expr(s->e);
  scan_expr(s->e2);
  scan_expr(s->step);
  if (s->target) {
    if (s->target->kind == EK::Name) assigned_names_.insert(std::string(s->target->text));
    scan_expr(s->target);
  }
  if (s->arms)
    for (auto& a : *s->arms) {
      scan_expr(a.first);
      for (Stmt* x : a.second) scan_stmt(x);
    }
  for (Stmt* x : s->body) scan_stmt(x);
  if (s->cases)
    for (auto& c : *s->cases)
      for (Stmt* x : c.body) scan_stmt(x);
}

void Resolver::scan_expr(const Expr* e) {
  if (!e) return;
  if (e->kind == EK::Unary && e->op == Op::Addr && e->a->kind == EK::Name) addr_names_.insert(std::string(e->a->text));
  if (e->kind == EK::Call && e->a->kind == EK::Name && e->a->text == "sysframe") fn_->uses_sysframe = true;
  scan_expr(e->a);
  scan_expr(e->b);
  scan_expr(e->c);
  if (e->args)
    for (Expr* x : *e->args) scan_expr(x);
}

void Resolver::bind_function(Decl* f, FnNames& out) {
  local_syms_.clear();
  addr_names_.clear();
  assigned_names_.clear();
  out.reset();
  fn_ = &out;
  for (Stmt* s : f->body) scan_stmt(s);
  // The parameters and the body's own declarations share the function's
  // block.
  open();
  for (size_t k = 0; k < f->params.size(); k++) {
    Sym* p = declare(SymK::Local, f->params[k], f->param_pos[k]);
    p->param = (int)k + 1;
    out.params.push_back(p);
  }
  bind_block(f->body, false);
  close();
  fn_ = nullptr;
}

void Resolver::bind_block(const Block& b, bool new_scope) {
  if (new_scope) open();
  for (Stmt* s : b) bind_stmt(s);
  if (new_scope) close();
}

void Resolver::bind_stmt(Stmt* s) {
  switch (s->kind) {
    case SK::Var:
    case SK::VarVec: {
      if (s->e) bind(s->e);  // before the declaration: it cannot see itself
      s->sym = declare(s->kind == SK::Var ? SymK::Local : SymK::LocalVec, s->name, s->pos);
      s->sym->warn_unused = true;
      return;
    }
    case SK::Assign:
      bind(s->target);
      bind(s->e);
      return;
    case SK::Call:
    case SK::Return:
      if (s->e) bind(s->e);
      return;
    case SK::Break:
    case SK::Continue: return;
    case SK::Block: return bind_block(s->body, true);
    case SK::If:
      for (auto& arm : *s->arms) {
        bind(arm.first);
        bind_block(arm.second, true);
      }
      if (s->has_else) bind_block(s->body, true);
      return;
    case SK::While:
      bind(s->e);
      return bind_block(s->body, true);
    case SK::Loop: return bind_block(s->body, true);
    case SK::For:
      // The loop's variable is declared in a block of its own, after its
      // start and end are read, around the body's block.
      open();
      if (s->step) bind(s->step);
      bind(s->e);
      bind(s->e2);
      s->sym = declare(SymK::Local, s->name, s->pos);
      bind_block(s->body, true);
      close();
      return;
    case SK::Switch:
      for (auto& c : *s->cases)
        for (Expr* k : c.labels) bind(k);
      bind(s->e);
      for (auto& c : *s->cases) bind_block(c.body, true);
      return;
  }
}

// Binds the names of e, then folds each node, children first (every node's
// answer is kept, so this is one visit each).
void Resolver::bind(Expr* e) {
  if (!e) return;
  if (e->kind == EK::Name) e->sym = find(e->text);
  bind(e->a);
  bind(e->b);
  bind(e->c);
  if (e->args)
    for (Expr* x : *e->args) bind(x);
  uint32_t v;
  fold(e, v, nullptr);
}

}  // namespace velc
