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

namespace {

using inspect::DenseView;

struct Breakpoint {
  int id;
  bool temp;
  int global;     // >= 0: the entry that global holds (looked up at every test)
  uint32_t addr;  // otherwise this byte address
  std::string name;
};

std::vector<Breakpoint> bps;
int next_bp = 1;
inspect::Symbols syms;
std::ifstream script;
bool input_done = false;

enum class Mode { Run, Step, Next, Finish };
Mode mode = Mode::Run;
long steps_left = 0;
word frame0 = 0;           // P when next or finish began (word address)
int depth = 0;             // runs of run_block now active (1: the boot run)
int depth0 = 0;            // the depth next or finish began in
int32_t cur_regs = 0;      // the register block of the run now active
bool have_skip = false;    // the first instruction after a resume is not a stop
uint32_t skip_pc = 0;
bool dbg_trace = false;
word watch_word = -1;      // the word the debugger watches, or -1
word watch_old = 0;
uint32_t last_pc = 0;      // the instruction executed last (while the hook runs)
bool have_last = false;

void on_insn(word* r);

void update_hook() {
  bool need = !bps.empty() || mode != Mode::Run || watch_word >= 0 || dbg_trace;
  insn_hook = need ? on_insn : nullptr;
}

DenseView memview() { return DenseView(W, memupb, (int64_t)blockupb + 1); }

struct Names {
  DenseView m = memview();
  std::vector<inspect::Section> secs = loaded_section_info();
  inspect::CodeNames names;
  explicit Names(word g) : names(m, g, syms, secs) {}
  std::string of(uint32_t pc) const {
    auto c = names.containing(pc);
    if (!c) return "";
    return pc == c->first ? c->second : c->second + "+" + std::to_string(pc - c->first);
  }
};

std::string location(const word* R) {
  uint32_t pc = (uint32_t)R[r_pc];
  Names n(R[r_g] >> 2);
  std::string nm = n.of(pc);
  inspect::Instr in = inspect::decode(n.m, pc, &syms);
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
  if (input_done) return false;
  fflush(stdout);
  if (!dbgcfg.script.empty()) {
    if (!std::getline(script, line)) {
      input_done = true;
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
    input_done = true;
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

void print_commands() {
  puts("regs | bt [N] | x ADDR [N] | str ADDR | dis [ADDR] [N] | break ADDR|NAME | tbreak ADDR|NAME");
  puts("delete [N] | info break | info segments | watch ADDR | step [N] | next | finish | continue");
  puts("set ADDR VALUE | set REG VALUE | trace on|off | dump [FILE] | quit [N] | help");
  puts("ADDR of x, str, set and watch is a word address, of dis and break a byte address;");
  puts("P and G are shown and set as word addresses.");
}

void cmd_regs(const word* R) {
  printf("A=%d B=%d C=%d P=%d G=%d ST=%d PC=%d Count=%d\n", R[r_a], R[r_b], R[r_c], R[r_p] >> 2, R[r_g] >> 2,
         R[r_st], R[r_pc], R[r_count]);
}

void cmd_bt(const word* R, long n) {
  Names nm(R[r_g] >> 2);
  auto fr = inspect::frames(nm.m, R[r_p] >> 2, (int)n);
  for (size_t i = 0; i < fr.size(); i++) {
    const inspect::Frame& f = fr[i];
    std::string e = nm.names.at_entry((uint32_t)f.entry);
    printf("#%-2zu P=%-8d %-14s entry %-8d return %-8d args %d %d %d\n", i, f.p, e.empty() ? "?" : e.c_str(), f.entry,
           f.ret, f.args[0], f.args[1], f.args[2]);
  }
  if (fr.empty()) puts("no frame");
}

// The global a name stands for: a name from -syms, or G<n>.
int global_of(const std::string& name) {
  for (auto& [n, s] : syms.names)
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

void cmd_break(const word* R, const std::string& arg, bool temp) {
  Breakpoint b{next_bp, temp, -1, 0, arg};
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
      printf("No global named %s (name globals with -syms FILE)\n", arg.c_str());
      return;
    }
  }
  next_bp++;
  bps.push_back(b);
  if (b.global >= 0) {
    word e = global_value(R[r_g] >> 2, b.global);
    std::string now = (uword)e - globmarker <= 65535 ? "not set yet" : "now " + std::to_string(e);
    printf("%s %d at %s (global %d, %s)\n", temp ? "Temporary breakpoint" : "Breakpoint", b.id, arg.c_str(),
           b.global, now.c_str());
  } else {
    printf("%s %d at %u%s\n", temp ? "Temporary breakpoint" : "Breakpoint", b.id, b.addr,
           b.name.empty() ? "" : (" (" + b.name + ")").c_str());
  }
}

void cmd_info_break() {
  if (bps.empty()) puts("No breakpoints.");
  for (auto& b : bps) {
    if (b.global >= 0) printf("%-3d %-10s %s (global %d)\n", b.id, b.temp ? "temporary" : "breakpoint", b.name.c_str(), b.global);
    else printf("%-3d %-10s %u%s\n", b.id, b.temp ? "temporary" : "breakpoint", b.addr, b.name.empty() ? "" : (" (" + b.name + ")").c_str());
  }
}

void cmd_info_segments() {
  auto secs = loaded_section_info();
  puts("    first     last  segment");
  for (auto& s : secs) {
    printf("%9d %8d  %s\n", s.vec + 1, s.vec + s.len, s.segment.c_str());
    std::string g = "          sets";
    for (auto& [n, e] : s.entries) {
      std::string item = " " + syms.global(n) + "=" + std::to_string(e);
      if (g.size() + item.size() > 78) {
        puts(g.c_str());
        g = "              ";
      }
      g += item;
    }
    if (!s.entries.empty()) puts(g.c_str());
  }
}

// The prompt. R is a register block (the live registers inside the hook,
// or the block of a run that has returned). Returns true when the user
// changed a register.
bool prompt(word* R) {
  bool changed = false;
  std::string line;
  while (read_command(line)) {
    std::istringstream in(line);
    std::vector<std::string> a;
    for (std::string w; in >> w;) a.push_back(w);
    if (a.empty() || a[0][0] == '#') continue;  // comments in scripts
    const std::string& c = a[0];
    long long v1 = 0, v2 = 0;
    bool n1 = a.size() > 1 && parse_num(a[1], v1);
    bool n2 = a.size() > 2 && parse_num(a[2], v2);
    if (c == "regs") {
      cmd_regs(R);
    } else if (c == "bt") {
      cmd_bt(R, n1 && v1 > 0 ? (long)std::min(v1, 10000LL) : 20);
    } else if (c == "x" && n1) {
      long long n = n2 && v2 > 0 ? std::min(v2, 100000LL) : 1;
      for (long long k = 0; k < n; k++) {
        long long at = v1 + k;
        if (at < 0 || at > blockupb) printf("%10lld: outside the memory\n", at);
        else printf("%10lld: %11d  %08X\n", at, W[at], (uword)W[at]);
      }
    } else if (c == "str" && n1) {
      auto s = memview().str((word)v1);
      if (s) printf("\"%s\"\n", s->c_str());
      else printf("No string at %lld\n", v1);
    } else if (c == "dis") {
      uint32_t at = n1 ? (uint32_t)v1 : (uint32_t)R[r_pc];
      int n = n2 && v2 > 0 ? (int)std::min(v2, 10000LL) : 10;
      Names nm(R[r_g] >> 2);
      fputs(inspect::disassemble(nm.m, at, n, (uint32_t)R[r_pc], &syms, &nm.names).c_str(), stdout);
    } else if ((c == "break" || c == "tbreak") && a.size() == 2) {
      cmd_break(R, a[1], c == "tbreak");
    } else if (c == "delete") {
      if (a.size() == 1) {
        bps.clear();
        puts("All breakpoints deleted.");
      } else {
        size_t before = bps.size();
        std::erase_if(bps, [&](const Breakpoint& b) { return n1 && b.id == v1; });
        if (bps.size() == before) printf("No breakpoint %s\n", a[1].c_str());
        else printf("Breakpoint %s deleted.\n", a[1].c_str());
      }
    } else if (c == "info" && a.size() == 2 && a[1] == "break") {
      cmd_info_break();
    } else if (c == "info" && a.size() == 2 && a[1] == "segments") {
      cmd_info_segments();
    } else if (c == "watch" && n1) {
      if (v1 < 0 || v1 > memupb) {
        printf("%lld is not a word of the memory\n", v1);
      } else {
        // Checked before every instruction rather than by the machine's
        // own watch, which the resident kernel keeps on each task's stack
        // guard.
        watch_word = (word)v1;
        watch_old = W[v1];
        printf("Watchpoint on word %lld (now %d)\n", v1, watch_old);
      }
    } else if (c == "step" || c == "s") {
      mode = Mode::Step;
      steps_left = n1 && v1 > 0 ? (long)v1 : 1;
      break;
    } else if (c == "next" || c == "n") {
      mode = Mode::Next;
      frame0 = R[r_p] >> 2;
      depth0 = depth;
      break;
    } else if (c == "finish") {
      mode = Mode::Finish;
      frame0 = R[r_p] >> 2;
      depth0 = depth;
      break;
    } else if (c == "continue" || c == "c") {
      mode = Mode::Run;
      break;
    } else if (c == "set" && a.size() == 3 && n2) {
      static const char* const regs[] = {"a", "b", "c", "p", "g", "st", "pc", "count"};
      std::string low;
      for (char ch : a[1]) low += (char)tolower((unsigned char)ch);
      int r = -1;
      for (int k = 0; k < 8; k++)
        if (low == regs[k]) r = k;
      if (r >= 0) {
        R[r] = (r == r_p || r == r_g) ? (word)((uword)v2 << 2) : (word)v2;
        changed = true;
        cmd_regs(R);
      } else if (n1 && v1 >= 0 && v1 <= blockupb) {
        W[v1] = (word)v2;
        printf("%10lld: %11d  %08X\n", v1, W[v1], (uword)W[v1]);
      } else {
        printf("Cannot set %s\n", a[1].c_str());
      }
    } else if (c == "trace" && a.size() == 2 && (a[1] == "on" || a[1] == "off")) {
      dbg_trace = a[1] == "on";
      tracing = dbg_trace ? 1 : 0;
      printf("Trace %s\n", a[1].c_str());
    } else if (c == "dump") {
      std::string f = a.size() > 1 ? a[1] : "DUMP.mem";
      dumpmem(W, memupb, 5);
      if (f != "DUMP.mem" && rename("DUMP.mem", f.c_str()) != 0) printf("Cannot write %s\n", f.c_str());
      else printf("Memory dumped to %s, context=5\n", f.c_str());
    } else if (c == "quit" || c == "q") {
      int st = n1 ? (int)v1 : W[globbase + 137];
      debug_finish();
      fflush(stdout);
      exit(st);
    } else if (c == "help" || c == "h") {
      print_commands();
    } else {
      printf("Unknown command: %s (type help)\n", line.c_str());
    }
  }
  return changed;
}

void on_insn(word* r) {
  uint32_t pc = (uint32_t)r[r_pc];
  if (have_skip) {
    have_skip = false;
    if (pc == skip_pc) {
      last_pc = pc;
      have_last = true;
      return;
    }
  }
  if (dbg_trace) tracing = 1;
  word p = r[r_p] >> 2;
  std::string why;
  for (size_t i = 0; i < bps.size(); i++) {
    Breakpoint& b = bps[i];
    uint32_t at = b.global >= 0 ? (uint32_t)global_value(r[r_g] >> 2, b.global) : b.addr;
    if (at != pc) continue;
    why = std::string(b.temp ? "Temporary breakpoint " : "Breakpoint ") + std::to_string(b.id);
    if (b.temp) bps.erase(bps.begin() + (long)i);
    break;
  }
  if (why.empty()) {
    if (mode == Mode::Step && --steps_left <= 0) why = "Stepped";
    // Frames of a nested run started meanwhile lie on another stack: only
    // the run that next or finish began in is compared (or an outer one,
    // when that run has ended).
    else if (mode == Mode::Next && depth <= depth0 && (p <= frame0 || depth < depth0)) why = "Next";
    else if (mode == Mode::Finish && depth <= depth0 && (p < frame0 || depth < depth0))
      why = "Returned with A=" + std::to_string(r[r_a]);
  }
  if (why.empty() && watch_word >= 0 && W[watch_word] != watch_old) {
    printf("Watchpoint: word %d changed from %d to %d\n", watch_word, watch_old, W[watch_word]);
    if (have_last) {
      Names n(r[r_g] >> 2);
      std::string nm = n.of(last_pc);
      printf("  written by the instruction at %u%s: %s\n", last_pc, nm.empty() ? "" : (" (" + nm + ")").c_str(),
             inspect::decode(n.m, last_pc, &syms).text.c_str());
    }
    watch_old = W[watch_word];
    why = depth <= 1 ? std::string("Stopped in the boot run")
                     : "Stopped in the nested run of the block at " + std::to_string(cur_regs);
  }
  last_pc = pc;
  have_last = true;
  if (why.empty()) return;
  mode = Mode::Run;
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
    depth++;
    int32_t outer = cur_regs;
    cur_regs = regs;
    int32_t rc = interpret(regs, W);
    cur_regs = outer;
    depth--;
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
    mode = Mode::Run;
    bool changed = prompt(R);
    update_hook();
    if (!resumable && !changed) {
      if (!input_done) printf("Passing code %d on to the %s\n", rc, nested ? "program's caller" : "host");
      return rc;
    }
    have_skip = insn_hook != nullptr;
    skip_pc = (uint32_t)R[r_pc];
  }
}

int32_t nested_run(int32_t regs) { return run_block(regs, true); }

}  // namespace

int32_t debugger_run(int32_t regs) {
  for (auto& f : dbgcfg.syms) {
    std::string err;
    if (!syms.load(f, err)) {
      fprintf(stderr, "velmor: -syms: %s\n", err.c_str());
      exit(10);
    }
  }
  if (!dbgcfg.script.empty()) {
    script.open(dbgcfg.script);
    if (!script) {
      fprintf(stderr, "velmor: -debug-script: cannot open %s\n", dbgcfg.script.c_str());
      exit(10);
    }
  }
  nested_hook = nested_run;
  word* R = W + regs;
  printf("velmor debugger (type help for the commands). Before the first instruction, %s\n", location(R).c_str());
  prompt(R);  // a register set here simply starts the run from it
  update_hook();
  have_skip = insn_hook != nullptr;
  skip_pc = (uint32_t)R[r_pc];
  return run_block(regs, false);
}
