// omrun: loads one segment file into a fresh machine image, links its
// globals and calls one global entry as a function, printing the result.
// A small runner for trying assembled code before the resident system can
// run it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/outfile.h"
#include "runtime/alloc.h"
#include "runtime/image.h"
#include "runtime/segload.h"
#include "services/syscalls.h"
#include "tools/common/toolmain.h"
#include "vm/interp.h"
#include "vm/machine.h"
#include "vm/opcodes.h"
#include "velmor_version.h"

// Runs one function of a segment file on its own. tool_main checks the command line, has
// build_image set up the memory, then loads the segment and links its globals there; those steps
// must stay in that order. It then writes by hand the stack frame and registers that a call would
// have left and starts an interpreter at the entry. The function returns into a few bytes of code
// that stop the machine, and the result is printed. A bad command line exits with 2, a failure
// after that with 1.
static const char* usage_text =
    "usage: omrun [--fast] [-c COUNT] [-m WORDS] FILE GLOBAL [ARG]...\n"
    "Loads the segment file FILE (found as velmor finds segments), links its\n"
    "global table into a fresh global vector and calls global GLOBAL with\n"
    "the arguments ARG (P!3, P!4, ...). Prints the result code: the value the\n"
    "function returned, or what the program stopped with.\n"
    "  --fast     run on the fast interpreter build (default: the supervised one)\n"
    "  -c COUNT   instruction budget of the supervised build (default: unlimited)\n"
    "  -m WORDS   memory size in words (default 1000000)\n"
    "  --version  show the version and the commit it was built from\n"
    "Exit status: 0 the call returned, 1 it could not be loaded or run, 2 bad command line.\n";

static int usage_error(const std::string& m) {
  std::fprintf(stderr, "omrun: %s\n%s", m.c_str(), usage_text);
  return 2;
}

// Base 0 lets the text choose: 0x10 is 16 and 010 is 8. Empty text and text with a tail fail.
static bool number(const char* s, long long& v) {
  char* end;
  v = std::strtoll(s, &end, 0);
  return *s && !*end;
}

static int tool_main(int argc, char** argv) {
  bool fast = false;
  long long count = -1, mem = 1000000;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::string e = write_stdout(usage_text);
      if (!e.empty()) std::fprintf(stderr, "omrun: %s\n", e.c_str());
      return e.empty() ? 0 : 1;
    } else if (a == "--version") {
      return print_version("omrun");
    } else if (a == "--fast") {
      fast = true;
    } else if (a == "-c" || a == "-m") {
      long long v;
      if (i + 1 >= argc || !number(argv[i + 1], v)) return usage_error(a + " needs a number");
      (a == "-c" ? count : mem) = v;
      i++;
    } else if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
      return usage_error("unknown option " + a);
    } else {
      // A minus before a digit also lands here, so -5 can be an argument.
      pos.push_back(a);
    }
  }
  if (pos.size() < 2) return usage_error("a segment file and a global number are needed");
  long long g;
  if (!number(pos[1].c_str(), g) || g < 0 || g > 1000) return usage_error("GLOBAL must be a number 0..1000");
  if (mem < 20000 || mem > 100000000) return usage_error("-m must be 20000..100000000");
  std::vector<word> args;
  for (size_t i = 2; i < pos.size(); i++) {
    long long v;
    if (!number(pos[i].c_str(), v)) return usage_error("argument " + pos[i] + " is not a number");
    args.push_back((word)v);
  }
  // The limit fits the smallest stack: -m 20000 asks getvec for 5000, and 400 arguments end at
  // f0+4+3+399, or f0+406.
  if (args.size() > 400) return usage_error("too many arguments");

  ImageConfig cfg;
  cfg.memupb = (word)mem;
  cfg.tallyupb = 1000;
  if (!build_image(cfg)) {
    std::fprintf(stderr, "omrun: no memory for the machine\n");
    return 1;
  }
  word seg = loadseg(pos[0].c_str());
  if (!seg) {
    std::fprintf(stderr, "omrun: cannot load the segment file %s\n", pos[0].c_str());
    return 1;
  }
  if (!globin(seg, globbase)) {
    std::fprintf(stderr, "omrun: the global table of %s does not fit the global vector\n", pos[0].c_str());
    return 1;
  }
  word entry = W[globbase + g];
  // A global that nothing has set still holds globmarker plus its own number, so an equal value
  // means the segment gave it no entry.
  if ((uword)entry == globmarker + (uword)g) {
    std::fprintf(stderr, "omrun: %s sets no entry for global %lld\n", pos[0].c_str(), g);
    return 1;
  }
  // The call returns into three bytes that stop the machine with the
  // result as the result code: SP4 (into the outer frame), L0, SYS.
  word stop = getvec(1);
  word stack = getvec((word)(mem / 4));
  if (!stop || !stack) {
    std::fprintf(stderr, "omrun: no memory for the stack\n");
    return 1;
  }
  word f0 = stack;
  word f1 = f0 + 4;
  uint8_t* code = mem_bytes() + 4 * stop;
  code[0] = (uint8_t)opcode_of("SP4");
  code[1] = (uint8_t)op_L0;
  code[2] = (uint8_t)op_SYS;
  W[f0] = 0;
  // The saved frame pointer, the return address, r_p and r_g are byte addresses, four times the
  // word index: with f0 at 5000, f1 is 5004 and its first word holds 20000. The entry comes after
  // the return address, then the arguments from f1+3.
  W[f1] = f0 * 4;
  W[f1 + 1] = 4 * stop;
  W[f1 + 2] = entry;
  W[f1 + 3] = args.empty() ? 0 : args[0];
  for (size_t i = 1; i < args.size(); i++) W[f1 + 3 + (word)i] = args[i];
  word* r = W + boot_regs;
  // The first argument goes both into the frame and into r_a; without arguments both are 0.
  r[r_a] = W[f1 + 3];
  r[r_b] = 0;
  r[r_c] = 0;
  r[r_p] = f1 * 4;
  r[r_g] = globbase * 4;
  r[r_st] = 0;
  r[r_pc] = entry;
  r[r_count] = (word)count;
  r[r_mw] = 0;
  set_syscall_handler(dosys);
  // Both interpreters take the same register block and memory, so the setup above does not depend
  // on --fast.
  int32_t rc = fast ? omfast(boot_regs, W) : interpret(boot_regs, W);
  std::string err = write_stdout(std::to_string(rc) + "\n");
  if (!err.empty()) {
    std::fprintf(stderr, "omrun: %s\n", err.c_str());
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  return run_tool("omrun", [&] { return tool_main(argc, argv); });
}
