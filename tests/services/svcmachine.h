// A machine for driving the system calls: the register block, frame, global
// vector and a code area all lie in one vector taken from the allocator
// first, so later getvec calls (the services' and the tests') never land on
// them. Calls go either straight to dosys with a prepared frame, or through
// a small program that the interpreter runs.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/alloc.h"
#include "services/syscalls.h"
#include "tests/support/codebuilder.h"
#include "tests/support/tempdir.h"
#include "vm/interp.h"
#include "vm/machine.h"

struct SvcMachine : TestMachine {
  static constexpr word codeword = 1000;  // programs start at byte 4000
  static constexpr int resultglob = 200;  // programs leave their result in G!200

  explicit SvcMachine(word mupb = 200000, word tupb = 1000) : TestMachine(mupb, tupb) {
    set_syscall_handler(dosys);
    if (getvec(5000) != 1) throw std::runtime_error("reserved vector not at 1");
    for (word i = rootnode; i < rootnode + 100; i++) W[i] = 0;
    prefixstr = getvec(16);
    for (int i = 0; i <= 16; i++) W[prefixstr + i] = 0;
    prefixbp = mem_bytes() + 4 * (size_t)prefixstr;
    svc::reset_services();  // nothing left open by an earlier machine
    lastWp = W + frame;
    lastWg = W + glob;
    lastst = 3;
  }

  // Direct call: P!3 = n, P!4.. = args.
  word call(word n, std::initializer_list<word> args = {}) {
    W[frame + 3] = n;
    int k = 4;
    for (word a : args) W[frame + k++] = a;
    return dosys(frame, glob);
  }

  // The same call made by a machine program: it stores the arguments and the
  // number into its frame, executes SYS with the number in A, stores the
  // result in G!200 and stops at a BRK.
  word program_call(word n, std::initializer_list<word> args = {}, bool supervised = true) {
    Code c(codeword * 4);
    int k = 4;
    for (word a : args) c.op("LW").w(a).ins("SP", {k++});
    c.op("LW").w(n).ins("SP", {3});
    c.op("LW").w(n).op("SYS").ins("SG", {resultglob}).op("BRK");
    c.place();
    set_regs(0, 0, 0, frame, glob, 0, codeword * 4, -1);
    W[glob + resultglob] = (word)0x5A5A5A5A;
    last_rc = run(supervised);
    return W[glob + resultglob];
  }
  int32_t last_rc = 0;

  // A fresh vector holding the machine string s.
  word str(const std::string& s) {
    word v = getvec((word)s.size() / 4 + 1);
    if (v == 0) throw std::runtime_error("no vector for string");
    uint8_t* b = mem_bytes() + 4 * (size_t)v;
    b[0] = (uint8_t)s.size();
    std::memcpy(b + 1, s.data(), s.size());
    return v;
  }
  std::string bytes(word v, size_t n) const {
    return std::string(reinterpret_cast<const char*>(mem_bytes() + 4 * (size_t)v), n);
  }
  void put_bytes(word v, const std::string& s) { std::memcpy(mem_bytes() + 4 * (size_t)v, s.data(), s.size()); }
};

using testsupport::TempDir;

// Runs the rest of a scope with the current directory set to dir.
struct InDir {
  std::string saved;
  explicit InDir(const std::string& dir) {
    saved = std::filesystem::current_path().string();
    std::filesystem::current_path(dir);
  }
  ~InDir() {
    std::error_code ec;
    std::filesystem::current_path(saved, ec);
  }
};
