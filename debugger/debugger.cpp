// The debugger inside velmor.
//
// How it gets control. Under -debug every run is supervised (slowflag), and
// the debugger takes part in two places:
//  - between instructions, through the supervised build's insn_hook, which
//    it sets only while something needs it (a breakpoint, a step, next or
//    finish, its own watchpoint, the trace); with none of those the machine
//    runs at the supervised build's own speed and omfast is not involved;
//  - after a run returns: the boot activation (here) and every nested run
//    (nested_hook) come back through run_block, which offers the prompt on
//    the stops listed there and resumes the run where that makes sense.
// Breakpoints are addresses compared with PC in the hook, not BRK bytes
// written into the code: the code stays as it is (dumps, code that reads
// itself, sections unloaded and their memory reused), nested runs and every
// resident system are served alike, and stepping needs the hook anyway.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "debugger/state.h"
#include "base/kblib.h"
#include "services/dump.h"
#include "vm/interp.h"
#include "vm/nested.h"
#include "vm/opcodes.h"

namespace vdb {
namespace {

using inspect::DenseView;

struct Breakpoint {
  int id;
  bool temp;
  int global;     // >= 0: the entry that global holds (looked up at every test)
  uint32_t addr;  // otherwise this byte address
  std::string name;
  // A function's name or FILE:LINE, looked up in the names and lines of the
  // sections loaded now (again whenever they change): pending while
  // nothing loaded has it.
  bool by_source = false;
  unsigned gen = ~0u;
  std::vector<uint32_t> addrs;
};

enum class Mode { Run, Step, Next, Finish, StepLine, NextLine };

// Everything the debugger keeps between its prompts. One debugger runs in
// a velmor; debugger_run starts it afresh.
struct Debugger {
  std::vector<Breakpoint> bps;
  int next_bp = 1;
  inspect::Symbols syms;
  std::ifstream script;
  bool input_done = false;   // the commands have ended: every stop continues by itself

  Mode mode = Mode::Run;
  long steps_left = 0;
  word frame0 = 0;           // P when next or finish began (word address)
  int depth = 0;             // runs of run_block now active (1: the boot run)
  int depth0 = 0;            // the depth next or finish began in
  int32_t cur_regs = 0;      // the register block of the run now active
  bool have_skip = false;    // the first instruction after a resume is not a stop
  uint32_t skip_pc = 0;
  bool trace = false;
  word watch_word = -1;      // the word the debugger watches, or -1
  word watch_old = 0;
  uint32_t last_pc = 0;      // the instruction executed last (while the hook runs)
  bool have_last = false;
  std::string line0;         // the source line step line or next line began on

  void reset() { *this = Debugger(); }
};

Debugger dbg;

void on_insn(word* r);

void update_hook() {
  bool need = !dbg.bps.empty() || dbg.mode != Mode::Run || dbg.watch_word >= 0 || dbg.trace;
  insn_hook = need ? on_insn : nullptr;
}

DenseView memview() { return DenseView(W, memupb, (int64_t)blockupb + 1); }

struct Names {
  DenseView m = memview();
  std::vector<inspect::Section> secs = loaded_section_info();
  inspect::CodeNames names;
  explicit Names(word g) : names(m, g, dbg.syms, secs) {}
  const inspect::DebugNames& src = debug_names();
  // A function's name from the debugging files, else from the globals.
  std::string of(uint32_t pc) const {
    inspect::DebugNames::Where w = src.at(pc);
    if (!w.fn.empty()) return pc == w.fn_start ? w.fn : w.fn + "+" + std::to_string(pc - w.fn_start);
    auto c = names.containing(pc);
    if (!c) return "";
    return pc == c->first ? c->second : c->second + "+" + std::to_string(pc - c->first);
  }
  std::string entry(uint32_t e) const {
    inspect::DebugNames::Where w = src.at(e);
    if (!w.fn.empty() && w.fn_start == e) return w.fn;
    return names.at_entry(e);
  }
};

std::string location(const word* R) {
  uint32_t pc = (uint32_t)R[r_pc];
  Names n(R[r_g] >> 2);
  std::string nm = n.of(pc);
  std::string ln = n.src.line_text(pc);
  if (!ln.empty()) nm += (nm.empty() ? "" : ", ") + ln;
  inspect::Instr in = inspect::decode(n.m, pc, &dbg.syms);
  return "PC " + std::to_string(pc) + (nm.empty() ? "" : " (" + nm + ")") + ": " + in.text;
}

bool parse_num(const std::string& s, long long& v) {
  if (s.empty()) return false;
  char* e;
  v = std::strtoll(s.c_str(), &e, 0);
  return *e == 0 && v >= INT32_MIN && v <= UINT32_MAX;
}

// Forgets a Control-C typed while the debugger read its command line.
void drop_pending_interrupt() { shared_word(rootnode + rtn_sigint).store(0, std::memory_order_relaxed); }

// Reads one command; false when the input has ended (from then on every
// stop continues by itself).
bool read_command(std::string& line) {
  if (dbg.input_done) return false;
  fflush(stdout);
  if (!dbgcfg.script.empty()) {
    if (!std::getline(dbg.script, line)) {
      dbg.input_done = true;
      return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    printf("(vdb) %s\n", line.c_str());
    return true;
  }
  printf("(vdb) ");
  fflush(stdout);
  // Control-C at the prompt stops nothing; a second one would end velmor.
  // The key is dropped as the line ends, before its end is echoed: one
  // pressed after the line shows as entered is for the run that follows.
  bool got = debugger_readline(line, drop_pending_interrupt);
  if (!got) {
    drop_pending_interrupt();
    printf("\n");
    dbg.input_done = true;
    return false;
  }
  return true;
}

const char* code_text(int32_t rc, const word* R) {
  switch (rc) {
    case rc_badop: return "not an instruction (opcode 0 or MW)";
    case rc_brk: return "BRK";
    case rc_budget: return "instruction budget exhausted";
    case rc_negentry: return "call with a negative entry address";
    case rc_divzero: return "division by zero";
    case rc_watch: return "watched word changed";
    case rc_addr: return "address outside the memory";
    case rc_sigint: return memview().byte((uint32_t)R[r_pc]) == op_FLTOP ? "undefined FLTOP" : "Control-C";
    case rc_badpc: return "PC outside the memory";
    case rc_badp: return "P outside the memory";
    default: return "stopped by the program";
  }
}

// ---- Commands ------------------------------------------------------------------

// One command line, split into words, with its first two arguments read as
// numbers where they are numbers.
struct Command {
  word* R;                       // the register block the prompt shows
  const std::string& line;
  std::vector<std::string> a;    // a[0] is the command's name
  long long v1 = 0, v2 = 0;
  bool n1 = false, n2 = false;   // a[1], a[2] are numbers
  bool changed = false;          // a register was set
};

// What a handler makes of its command line.
enum class Reply {
  Stay,     // done: the prompt asks for the next command
  Resume,   // the machine runs on
  Unknown,  // the arguments do not fit: "Unknown command"
};

void show_regs(const word* R) {
  printf("A=%d B=%d C=%d P=%d G=%d ST=%d PC=%d Count=%d\n", R[r_a], R[r_b], R[r_c], R[r_p] >> 2, R[r_g] >> 2,
         R[r_st], R[r_pc], R[r_count]);
}

void show_word(long long at) { printf("%10lld: %11d  %08X\n", at, W[at], (uword)W[at]); }

// The global a name stands for: a name from -syms, or G<n>.
int global_of(const std::string& name) {
  for (auto& [n, s] : dbg.syms.names)
    if (s == name) return n;
  if (name.size() > 1 && name[0] == 'G') {
    long long v;
    if (parse_num(name.substr(1), v) && v >= 0 && v <= 65535) return (int)v;
  }
  return -1;
}

word global_value(word g, int n) {
  if (!in_block(g) || n > W[g] || !in_block(g + n)) return 0;
  return W[g + n];
}

Reply cmd_regs(Command& c) {
  show_regs(c.R);
  return Reply::Stay;
}

Reply cmd_bt(Command& c) {
  long n = c.n1 && c.v1 > 0 ? (long)std::min(c.v1, 10000LL) : 20;
  Names nm(c.R[r_g] >> 2);
  auto fr = inspect::frames(nm.m, c.R[r_p] >> 2, (int)n);
  for (size_t i = 0; i < fr.size(); i++) {
    const inspect::Frame& f = fr[i];
    std::string e = nm.entry((uint32_t)f.entry);
    // Where the frame's function is: at PC for the innermost, else at the
    // call that the frame inside it returns to.
    uint32_t here = i == 0 ? (uint32_t)c.R[r_pc] : (uint32_t)fr[i - 1].ret - 1;
    std::string ln = nm.src.line_text(here);
    printf("#%-2zu P=%-8d %-14s entry %-8d return %-8d args %d %d %d%s\n", i, f.p, e.empty() ? "?" : e.c_str(), f.entry,
           f.ret, f.args[0], f.args[1], f.args[2], ln.empty() ? "" : ("  at " + ln).c_str());
  }
  if (fr.empty()) puts("no frame");
  return Reply::Stay;
}

Reply cmd_x(Command& c) {
  if (!c.n1) return Reply::Unknown;
  long long n = c.n2 && c.v2 > 0 ? std::min(c.v2, 100000LL) : 1;
  for (long long k = 0; k < n; k++) {
    long long at = c.v1 + k;
    if (at < 0 || at > blockupb) printf("%10lld: outside the memory\n", at);
    else show_word(at);
  }
  return Reply::Stay;
}

// The string as its bytes stand, escaped: a NUL does not end it and no
// control byte reaches the terminal.
Reply cmd_str(Command& c) {
  if (!c.n1) return Reply::Unknown;
  auto s = memview().str((word)c.v1);
  if (s) printf("\"%s\"\n", inspect::escaped(*s).c_str());
  else printf("No string at %lld\n", c.v1);
  return Reply::Stay;
}

Reply cmd_dis(Command& c) {
  uint32_t at = c.n1 ? (uint32_t)c.v1 : (uint32_t)c.R[r_pc];
  int n = c.n2 && c.v2 > 0 ? (int)std::min(c.v2, 10000LL) : 10;
  Names nm(c.R[r_g] >> 2);
  fputs(inspect::disassemble(nm.m, at, n, (uint32_t)c.R[r_pc], &dbg.syms, &nm.names).c_str(), stdout);
  return Reply::Stay;
}

// A breakpoint by a function's name or by FILE:LINE: its addresses in the
// sections loaded now (none while it is pending).
void resolve(Breakpoint& b) {
  const inspect::DebugNames& src = debug_names();
  if (b.gen == sections_generation()) return;
  b.gen = sections_generation();
  size_t colon = b.name.rfind(':');
  long long line;
  if (colon != std::string::npos && colon > 0 && parse_num(b.name.substr(colon + 1), line) && line > 0)
    b.addrs = src.line_addrs(b.name.substr(0, colon), (int)line);
  else
    b.addrs = src.entries_of(b.name);
}

std::string where_text(uint32_t pc) {
  Names n(0);
  std::string nm = n.of(pc);
  std::string ln = n.src.line_text(pc);
  if (!ln.empty()) nm += (nm.empty() ? "" : ", ") + ln;
  return nm;
}

void set_breakpoint(const word* R, const std::string& arg, bool temp) {
  Breakpoint b{dbg.next_bp, temp, -1, 0, arg};
  long long v;
  if (isdigit((unsigned char)arg[0]) || arg[0] == '-') {
    if (!parse_num(arg, v)) v = -1;
    if (v < 0 || v > (long long)memupb * 4 + 3) {
      printf("%s is not a code address\n", arg.c_str());
      return;
    }
    b.addr = (uint32_t)v;
    b.name = Names(R[r_g] >> 2).of(b.addr);
  } else {
    b.global = global_of(arg);
    if (b.global < 0) {
      // A function or FILE:LINE of a debugging file, now or once it is loaded.
      b.by_source = true;
      resolve(b);
    }
  }
  dbg.next_bp++;
  dbg.bps.push_back(b);
  const char* kind = temp ? "Temporary breakpoint" : "Breakpoint";
  if (b.by_source) {
    if (b.addrs.empty())
      printf("%s %d at %s (pending: nothing loaded has it yet)\n", kind, b.id, arg.c_str());
    else
      printf("%s %d at %s (PC %u, %s)\n", kind, b.id, arg.c_str(), b.addrs[0], where_text(b.addrs[0]).c_str());
  } else if (b.global >= 0) {
    word e = global_value(R[r_g] >> 2, b.global);
    std::string now = (uword)e - globmarker <= 65535 ? "not set yet" : "now " + std::to_string(e);
    printf("%s %d at %s (global %d, %s)\n", kind, b.id, arg.c_str(), b.global, now.c_str());
  } else {
    printf("%s %d at %u%s\n", kind, b.id, b.addr, b.name.empty() ? "" : (" (" + b.name + ")").c_str());
  }
}

Reply cmd_break(Command& c) {
  if (c.a.size() != 2) return Reply::Unknown;
  set_breakpoint(c.R, c.a[1], false);
  return Reply::Stay;
}

Reply cmd_tbreak(Command& c) {
  if (c.a.size() != 2) return Reply::Unknown;
  set_breakpoint(c.R, c.a[1], true);
  return Reply::Stay;
}

Reply cmd_delete(Command& c) {
  if (c.a.size() == 1) {
    dbg.bps.clear();
    puts("All breakpoints deleted.");
    return Reply::Stay;
  }
  size_t before = dbg.bps.size();
  std::erase_if(dbg.bps, [&](const Breakpoint& b) { return c.n1 && b.id == c.v1; });
  if (dbg.bps.size() == before) printf("No breakpoint %s\n", c.a[1].c_str());
  else printf("Breakpoint %s deleted.\n", c.a[1].c_str());
  return Reply::Stay;
}

void info_break() {
  if (dbg.bps.empty()) puts("No breakpoints.");
  for (auto& b : dbg.bps) {
    const char* kind = b.temp ? "temporary" : "breakpoint";
    if (b.by_source) {
      resolve(b);
      std::string at;
      for (uint32_t a : b.addrs) at += " " + std::to_string(a);
      printf("%-3d %-10s %s (%s)\n", b.id, kind, b.name.c_str(), at.empty() ? "pending" : ("at" + at).c_str());
    } else if (b.global >= 0) printf("%-3d %-10s %s (global %d)\n", b.id, kind, b.name.c_str(), b.global);
    else printf("%-3d %-10s %u%s\n", b.id, kind, b.addr, b.name.empty() ? "" : (" (" + b.name + ")").c_str());
  }
}

void info_segments() {
  auto secs = loaded_section_info();
  puts("    first     last  segment");
  for (auto& s : secs) {
    printf("%9d %8d  %s\n", s.vec + 1, s.vec + s.len, s.segment.c_str());
    std::string g = "          sets";
    for (auto& [n, e] : s.entries) {
      std::string item = " " + dbg.syms.global(n) + "=" + std::to_string(e);
      if (g.size() + item.size() > 78) {
        puts(g.c_str());
        g = "              ";
      }
      g += item;
    }
    if (!s.entries.empty()) puts(g.c_str());
  }
}

Reply cmd_info(Command& c) {
  if (c.a.size() != 2) return Reply::Unknown;
  if (c.a[1] == "break") info_break();
  else if (c.a[1] == "segments") info_segments();
  else return Reply::Unknown;
  return Reply::Stay;
}

Reply cmd_watch(Command& c) {
  if (!c.n1) return Reply::Unknown;
  if (c.v1 < 0 || c.v1 > memupb) {
    printf("%lld is not a word of the memory\n", c.v1);
    return Reply::Stay;
  }
  // Checked before every instruction rather than by the machine's own
  // watch, which the resident kernel keeps on each task's stack guard.
  dbg.watch_word = (word)c.v1;
  dbg.watch_old = W[c.v1];
  printf("Watchpoint on word %lld (now %d)\n", c.v1, dbg.watch_old);
  return Reply::Stay;
}

// next and finish compare P with the frame they began in.
Reply run_from_frame(Command& c, Mode m) {
  dbg.mode = m;
  dbg.frame0 = c.R[r_p] >> 2;
  dbg.depth0 = dbg.depth;
  return Reply::Resume;
}

// step line and next line run to the first instruction of another source
// line; without lines for the code at PC they step one instruction.
bool by_line(Command& c, Mode m) {
  if (c.a.size() != 2 || c.a[1] != "line") return false;
  dbg.line0 = debug_names().line_text((uint32_t)c.R[r_pc]);
  if (dbg.line0.empty()) printf("No source lines for PC %d: one instruction\n", c.R[r_pc]);
  run_from_frame(c, m);
  if (dbg.line0.empty()) {
    dbg.mode = m == Mode::StepLine ? Mode::Step : Mode::Next;
    dbg.steps_left = 1;
  }
  return true;
}

Reply cmd_step(Command& c) {
  if (by_line(c, Mode::StepLine)) return Reply::Resume;
  dbg.mode = Mode::Step;
  dbg.steps_left = c.n1 && c.v1 > 0 ? (long)c.v1 : 1;
  return Reply::Resume;
}

Reply cmd_next(Command& c) {
  if (by_line(c, Mode::NextLine)) return Reply::Resume;
  return run_from_frame(c, Mode::Next);
}
Reply cmd_finish(Command& c) { return run_from_frame(c, Mode::Finish); }

Reply cmd_continue(Command&) {
  dbg.mode = Mode::Run;
  return Reply::Resume;
}

Reply cmd_set(Command& c) {
  if (c.a.size() != 3 || !c.n2) return Reply::Unknown;
  static const char* const regs[] = {"a", "b", "c", "p", "g", "st", "pc", "count"};
  std::string low;
  for (char ch : c.a[1]) low += (char)tolower((unsigned char)ch);
  int r = -1;
  for (int k = 0; k < 8; k++)
    if (low == regs[k]) r = k;
  if (r >= 0) {
    c.R[r] = (r == r_p || r == r_g) ? (word)((uword)c.v2 << 2) : (word)c.v2;
    c.changed = true;
    show_regs(c.R);
  } else if (c.n1 && c.v1 >= 0 && c.v1 <= blockupb) {
    W[c.v1] = (word)c.v2;
    show_word(c.v1);
  } else {
    printf("Cannot set %s\n", c.a[1].c_str());
  }
  return Reply::Stay;
}

Reply cmd_trace(Command& c) {
  if (c.a.size() != 2 || (c.a[1] != "on" && c.a[1] != "off")) return Reply::Unknown;
  dbg.trace = c.a[1] == "on";
  tracing = dbg.trace ? 1 : 0;
  printf("Trace %s\n", c.a[1].c_str());
  return Reply::Stay;
}

Reply cmd_dump(Command& c) {
  std::string f = c.a.size() > 1 ? c.a[1] : "DUMP.mem";
  dumpmem(W, memupb, 5);
  if (f != "DUMP.mem" && rename("DUMP.mem", f.c_str()) != 0) printf("Cannot write %s\n", f.c_str());
  else printf("Memory dumped to %s, context=5\n", f.c_str());
  return Reply::Stay;
}

Reply cmd_quit(Command& c) {
  int st = c.n1 ? (int)c.v1 : W[globbase + 137];
  debug_finish();
  fflush(stdout);
  exit(st);
}

Reply cmd_help(Command&);

// The commands. Each row is one line of the help page (velmor -debug -h),
// in its order; list is where the usage goes in the short list of the help
// command (line * 10 + place).
struct CommandRow {
  const char* name;
  const char* abbrev;   // the one-letter form, or null
  Reply (*run)(Command&);
  const char* usage;
  const char* about;
  int list;
};

const CommandRow commands[] = {
    {"regs", nullptr, cmd_regs, "regs", "the registers", 0},
    {"bt", nullptr, cmd_bt, "bt [N]", "the frame chain from P", 1},
    {"x", nullptr, cmd_x, "x ADDR [N]", "N words from word address ADDR", 2},
    {"str", nullptr, cmd_str, "str ADDR", "the machine string at word address ADDR", 3},
    {"dis", nullptr, cmd_dis, "dis [ADDR] [N]", "N instructions from byte address ADDR (default PC)", 4},
    {"break", nullptr, cmd_break, "break ADDR|NAME", "stop before the instruction at ADDR or entry NAME", 5},
    {"break", nullptr, cmd_break, "break FILE:LINE", "stop at the first instruction of a source line", 7},
    {"tbreak", nullptr, cmd_tbreak, "tbreak ADDR|NAME", "the same, once", 6},
    {"delete", nullptr, cmd_delete, "delete [N]", "delete breakpoint N, or all", 10},
    {"info", nullptr, cmd_info, "info break", "the breakpoints", 11},
    {"watch", nullptr, cmd_watch, "watch ADDR", "stop when the word at ADDR changes", 13},
    {"step", "s", cmd_step, "step [N]", "run N instructions (default 1)", 14},
    {"step", "s", cmd_step, "step line", "run to the start of another source line", 18},
    {"next", "n", cmd_next, "next", "run to the next instruction, over a call", 15},
    {"next", "n", cmd_next, "next line", "run to the next source line, over calls", 19},
    {"finish", nullptr, cmd_finish, "finish", "run until the current function returns", 16},
    {"continue", "c", cmd_continue, "continue", "run on", 17},
    {"set", nullptr, cmd_set, "set ADDR VALUE", "store VALUE into the word at ADDR", 20},
    {"set", nullptr, cmd_set, "set REG VALUE", "set a register (a b c p g st pc count)", 21},
    {"trace", nullptr, cmd_trace, "trace on|off", "trace each instruction from here on", 22},
    {"info", nullptr, cmd_info, "info segments", "the loaded sections and the globals they set", 12},
    {"dump", nullptr, cmd_dump, "dump [FILE]", "write the memory dump (DUMP.mem)", 23},
    {"quit", "q", cmd_quit, "quit [N]", "leave velmor with status N (default global 137)", 24},
    {"help", "h", cmd_help, "help", "this list", 25},
};

Reply cmd_help(Command&) {
  std::vector<const CommandRow*> rows;
  for (const CommandRow& r : commands) rows.push_back(&r);
  std::sort(rows.begin(), rows.end(), [](const CommandRow* x, const CommandRow* y) { return x->list < y->list; });
  std::string line;
  for (size_t i = 0; i < rows.size(); i++) {
    line += line.empty() ? "" : " | ";
    line += rows[i]->usage;
    if (i + 1 == rows.size() || rows[i + 1]->list / 10 != rows[i]->list / 10) {
      puts(line.c_str());
      line.clear();
    }
  }
  puts("ADDR of x, str, set and watch is a word address, of dis and break a byte address;");
  puts("P and G are shown and set as word addresses.");
  return Reply::Stay;
}

const CommandRow* find_command(const std::string& name) {
  for (const CommandRow& r : commands)
    if (name == r.name || (r.abbrev && name == r.abbrev)) return &r;
  return nullptr;
}

// The prompt. R is a register block (the live registers inside the hook,
// or the block of a run that has returned). Returns true when the user
// changed a register.
bool prompt(word* R) {
  bool changed = false;
  std::string line;
  while (read_command(line)) {
    Command c{R, line, {}};
    std::istringstream in(line);
    for (std::string w; in >> w;) c.a.push_back(w);
    if (c.a.empty() || c.a[0][0] == '#') continue;  // comments in scripts
    c.n1 = c.a.size() > 1 && parse_num(c.a[1], c.v1);
    c.n2 = c.a.size() > 2 && parse_num(c.a[2], c.v2);
    const CommandRow* row = find_command(c.a[0]);
    Reply r = row ? row->run(c) : Reply::Unknown;
    changed |= c.changed;
    if (r == Reply::Unknown) printf("Unknown command: %s (type help)\n", line.c_str());
    if (r == Reply::Resume) break;
  }
  return changed;
}

void on_insn(word* r) {
  uint32_t pc = (uint32_t)r[r_pc];
  if (dbg.have_skip) {
    dbg.have_skip = false;
    if (pc == dbg.skip_pc) {
      dbg.last_pc = pc;
      dbg.have_last = true;
      return;
    }
  }
  if (dbg.trace) tracing = 1;
  word p = r[r_p] >> 2;
  std::string why;
  for (size_t i = 0; i < dbg.bps.size(); i++) {
    Breakpoint& b = dbg.bps[i];
    if (b.by_source) {
      resolve(b);
      if (std::find(b.addrs.begin(), b.addrs.end(), pc) == b.addrs.end()) continue;
    } else {
      uint32_t at = b.global >= 0 ? (uint32_t)global_value(r[r_g] >> 2, b.global) : b.addr;
      if (at != pc) continue;
    }
    why = std::string(b.temp ? "Temporary breakpoint " : "Breakpoint ") + std::to_string(b.id);
    if (b.temp) dbg.bps.erase(dbg.bps.begin() + (long)i);
    break;
  }
  if (why.empty()) {
    if (dbg.mode == Mode::Step && --dbg.steps_left <= 0) why = "Stepped";
    // Frames of a nested run started meanwhile lie on another stack: only
    // the run that next or finish began in is compared (or an outer one,
    // when that run has ended).
    else if (dbg.mode == Mode::Next && dbg.depth <= dbg.depth0 && (p <= dbg.frame0 || dbg.depth < dbg.depth0))
      why = "Next";
    else if (dbg.mode == Mode::Finish && dbg.depth <= dbg.depth0 && (p < dbg.frame0 || dbg.depth < dbg.depth0))
      why = "Returned with A=" + std::to_string(r[r_a]);
    else if (dbg.mode == Mode::StepLine || dbg.mode == Mode::NextLine) {
      // At the first instruction of a line other than the one begun on (or
      // of the same line in another frame: a recursion); next line only in
      // the frame it began in or an outer one.
      bool here = dbg.depth <= dbg.depth0 && (p <= dbg.frame0 || dbg.depth < dbg.depth0);
      if (dbg.mode == Mode::StepLine || here) {
        inspect::DebugNames::Where w = debug_names().at(pc);
        if (w.line_start && (debug_names().line_text(pc) != dbg.line0 || p != dbg.frame0)) why = "Line";
      }
    }
  }
  if (why.empty() && dbg.watch_word >= 0 && W[dbg.watch_word] != dbg.watch_old) {
    printf("Watchpoint: word %d changed from %d to %d\n", dbg.watch_word, dbg.watch_old, W[dbg.watch_word]);
    if (dbg.have_last) {
      Names n(r[r_g] >> 2);
      std::string nm = n.of(dbg.last_pc);
      printf("  written by the instruction at %u%s: %s\n", dbg.last_pc, nm.empty() ? "" : (" (" + nm + ")").c_str(),
             inspect::decode(n.m, dbg.last_pc, &dbg.syms).text.c_str());
    }
    dbg.watch_old = W[dbg.watch_word];
    why = dbg.depth <= 1 ? std::string("Stopped in the boot run")
                         : "Stopped in the nested run of the block at " + std::to_string(dbg.cur_regs);
  }
  dbg.last_pc = pc;
  dbg.have_last = true;
  if (why.empty()) return;
  dbg.mode = Mode::Run;
  printf("%s, %s\n", why.c_str(), location(r).c_str());
  prompt(r);
  update_hook();
}

// The instruction before PC is a SYS: the run ended itself (SYS 0, SYS -1).
bool ended_by_sys(int32_t regs) {
  word pc = W[regs + r_pc];
  return pc > 0 && memview().byte((int64_t)pc - 1) == op_SYS;
}

// Runs the block at regs until it stops for good; the result is what its
// caller sees.
int32_t run_block(int32_t regs, bool nested) {
  for (;;) {
    dbg.depth++;
    int32_t outer = dbg.cur_regs;
    dbg.cur_regs = regs;
    int32_t rc = interpret(regs, W);
    dbg.cur_regs = outer;
    dbg.depth--;
    word* R = W + regs;
    // The interrupt key's stop also leaves the registers in words 11 to 18,
    // which tells it from a program's own stop(13) in a nested run.
    bool sigint = rc == rc_sigint && memview().byte((uint32_t)R[r_pc]) != op_FLTOP &&
                  (!nested || (W[boot_regs + r_pc] == R[r_pc] && W[boot_regs + r_p] == R[r_p]));
    if (nested && !sigint && (rc == rc_budget || rc == rc_setcount || ended_by_sys(regs))) return rc;
    if (!nested && rc == 0) return 0;
    bool resumable = sigint;
    std::string where = nested ? "nested run of the block at " + std::to_string(regs) : "boot run";
    {
      const char* why = sigint ? "Control-C" : ended_by_sys(regs) ? "stopped by the program" : code_text(rc, R);
      printf("Stopped with code %d (%s) in the %s, %s\n", rc, why, where.c_str(), location(R).c_str());
      if (rc == rc_addr) printf("  the failing word address (word 3) is %d\n", W[fault_addr_cell]);
    }
    dbg.mode = Mode::Run;
    bool changed = prompt(R);
    update_hook();
    if (!resumable && !changed) {
      if (!dbg.input_done) printf("Passing code %d on to the %s\n", rc, nested ? "program's caller" : "host");
      return rc;
    }
    dbg.have_skip = insn_hook != nullptr;
    dbg.skip_pc = (uint32_t)R[r_pc];
  }
}

int32_t nested_run(int32_t regs) { return run_block(regs, true); }

}  // namespace

void print_command_page() {
  for (const CommandRow& r : commands) printf("%-25s%s\n", r.usage, r.about);
}

int32_t debugger_run(int32_t regs) {
  dbg.reset();
  debug_names_reset();
  for (auto& f : dbgcfg.syms) {
    std::string err;
    if (!dbg.syms.load(f, err)) {
      fprintf(stderr, "velmor: -syms: %s\n", err.c_str());
      exit(10);
    }
  }
  if (!dbgcfg.script.empty()) {
    dbg.script.open(dbgcfg.script);
    if (!dbg.script) {
      fprintf(stderr, "velmor: -debug-script: cannot open %s\n", dbgcfg.script.c_str());
      exit(10);
    }
  }
  nested_hook = nested_run;
  word* R = W + regs;
  printf("velmor debugger (type help for the commands). Before the first instruction, %s\n", location(R).c_str());
  prompt(R);  // a register set here simply starts the run from it
  update_hook();
  dbg.have_skip = insn_hook != nullptr;
  dbg.skip_pc = (uint32_t)R[r_pc];
  return run_block(regs, false);
}

}  // namespace vdb
