// A user's run (system call 69): what a program run as a user's may not
// do, what the system's own code inside it still may, the file calls
// confined to the run's folder, the owner's vectors, and the password call.
// The user's program lies at byte 4000, the "system's code" at 6000..7000
// (noted as such by each test): R at 6000 calls the sys stub at 6100 (as
// the kernel's routines call their sys routine), the system's interrupt
// routine lies at 6200, and a program's own routine at 4800.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/confine.h"
#include "services/userrules.h"
#include "tests/services/svcmachine.h"
#include "vm/irq.h"
#include "vm/userrun.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

constexpr word ublock = 4100, uframe = 4200, isrframe = 4400, tcb = 4500;
constexpr word resultg = 200;
constexpr uint32_t usercode = 4000, syscode = 6000, sysR = 6000, sysstub = 6100, sysisr = 6200, userisr = 4800;

struct UserRuns : ::testing::Test {
  SvcMachine m;
  TempDir folder;

  void SetUp() override {
    svc::userrules_reset();
    userrun_add_system_code(syscode, syscode + 1000);
    // The system's routines: R(n, a) calls the stub with (n, a) from the
    // system's code; the stub is `sys` (LP3 SYS RTN).
    Code r(sysR);
    r.ins("LP4").ins("SP", {7}).ins("LP3").ins("K3G", {151}).ins("RTN");
    r.place();
    Code s(sysstub);
    s.ins("LP3").op("SYS").ins("RTN");
    s.place();
    W[m.glob + 150] = (word)sysR;
    W[m.glob + 151] = (word)sysstub;
    // The kernel's interrupt routine: takes the lock and gives it back
    // (calls a user's run may not make), notes that it ran, resumes.
    Code i(sysisr);
    i.op("LW").w(sysno::lockirq).ins("SP", {3}).op("LW").w(sysno::lockirq).op("SYS");
    i.op("LW").w(sysno::unlockirq).ins("SP", {3}).op("LW").w(sysno::unlockirq).op("SYS");
    i.op("LW").w(0x5157).ins("SG", {201});
    i.op("LW").w(irq_saved_regs).ins("SP", {4}).op("LW").w(sysno::loadregs).op("SYS");
    i.place();
    W[irq_routine_regs + r_p] = isrframe * 4;
    W[irq_routine_regs + r_g] = m.glob * 4;
    W[irq_routine_regs + r_pc] = (word)sysisr;
    // The running task, "alice.3".
    rootword(rtn_crntask) = tcb;
    set_name(W + tcb + 19, "alice.3");
  }
  void TearDown() override { svc::userrules_reset(); }

  static void set_name(word* w, const std::string& s) {
    for (int k = 0; k < 4; k++) w[k] = 0;
    uint8_t* b = reinterpret_cast<uint8_t*>(w);
    b[0] = (uint8_t)s.size();
    std::memcpy(b + 1, s.data(), s.size());
  }

  // The block of the user's program: its frame, the globals, ST, a budget.
  void set_block(word st = 0, word count = 100000) {
    word* b = W + ublock;
    b[r_a] = b[r_b] = b[r_c] = 0;
    b[r_p] = uframe * 4;
    b[r_g] = m.glob * 4;
    b[r_st] = st;
    b[r_pc] = (word)usercode;
    b[r_count] = count;
    b[r_mw] = 0;
  }
  // Runs the block as a user's with folder (a host path, "" for none).
  int32_t run_user(const std::string& dir = "", word st = 0) {
    set_block(st);
    W[m.glob + resultg] = (word)0x5A5A5A5A;
    word f = dir.empty() ? 0 : m.str(dir);
    return m.call(sysno::userrun, {1, ublock, f});
  }
  // The user's program: call n with args, the result into G!200, BRK.
  static void user_call(word n, std::vector<word> args) {
    Code c(usercode);
    int k = 4;
    for (word a : args) c.op("LW").w(a).ins("SP", {k++});
    c.op("LW").w(n).ins("SP", {3});
    c.op("LW").w(n).op("SYS").ins("SG", {resultg}).op("BRK");
    c.place();
  }
  word result() const { return W[m.glob + resultg]; }
  // The call last refused, and how many were (both then start again).
  std::pair<word, word> refused() {
    word last = m.call(sysno::userrun, {2});
    return {last, W[m.glob + gl_result2]};
  }
  word name(const std::string& s) { return m.str(s); }
};

// ---- The mark itself -----------------------------------------------------------

TEST_F(UserRuns, TheMarkIsForTheRunOnlyAndCannotBeSetFromInside) {
  EXPECT_EQ(m.call(sysno::userrun, {0}), 0);
  user_call(sysno::userrun, {0});
  EXPECT_EQ(run_user(), rc_brk);
  EXPECT_EQ(result(), -1);  // inside: a user's run
  EXPECT_FALSE(userrun.marked);
  EXPECT_EQ(m.call(sysno::userrun, {0}), 0);

  // A user's run cannot start another one (nor choose another folder).
  user_call(sysno::userrun, {1, ublock, 0});
  EXPECT_EQ(run_user(), rc_brk);
  EXPECT_EQ(result(), rc_addr);
  EXPECT_EQ(refused(), std::make_pair(word(sysno::userrun), word(1)));
  EXPECT_EQ(refused(), std::make_pair(word(0), word(0)));

  // Only a block with a budget runs as a user's.
  user_call(sysno::getpid, {});
  set_block(0, -1);
  EXPECT_EQ(m.call(sysno::userrun, {1, ublock, 0}), rc_addr);
  EXPECT_EQ(m.call(sysno::userrun, {1, blockupb - 4, 0}), rc_addr);
}

// ---- What the SYS instruction serves itself --------------------------------------

TEST_F(UserRuns, InterruptsStayOnTracingAndTheWatchpointStayTheKernels) {
  word watched = 4600;
  W[watched] = 1;
  m.call(sysno::userrun, {2});
  struct Case {
    word n, arg;
  } cases[] = {{sysno::setst, 3}, {sysno::settracing, 1}, {sysno::setwatch, watched}};
  for (const Case& c : cases) {
    watchaddr = W + watched;
    watchval = 1;
    user_call(c.n, {c.arg});
    EXPECT_EQ(run_user(), rc_brk) << c.n;
    EXPECT_EQ(result(), 0) << c.n;
    EXPECT_EQ(W[ublock + r_st], 0) << c.n;
    EXPECT_EQ(watchaddr, W + watched) << c.n;
    EXPECT_EQ(refused().first, c.n);
  }
  // ST 0 is always allowed.
  user_call(sysno::setst, {0});
  EXPECT_EQ(run_user(), rc_brk);
  EXPECT_EQ(result(), sysno::setst);
}

TEST_F(UserRuns, LoadingABlockWithInterruptsOffIsRefused) {
  word blk = 4700;
  for (int i = 0; i < 9; i++) W[blk + i] = 0;
  W[blk + r_p] = uframe * 4;
  W[blk + r_g] = m.glob * 4;
  W[blk + r_st] = 3;
  W[blk + r_pc] = (word)userisr;  // would go on there with ST 3
  Code u(userisr);
  u.op("LW").w(77).ins("SG", {resultg}).op("BRK");
  u.place();
  user_call(sysno::loadregs, {blk});
  EXPECT_EQ(run_user(), rc_brk);
  EXPECT_EQ(result(), 0);  // went on after the SYS
  EXPECT_EQ(W[ublock + r_st], 0);
  EXPECT_EQ(refused().first, sysno::loadregs);
  W[blk + r_st] = 0;  // with ST 0 the block is loaded
  EXPECT_EQ(run_user(), rc_brk);
  EXPECT_EQ(result(), 77);
}

TEST_F(UserRuns, TheSystemsOwnRoutinesMayTurnInterruptsOffTheProgramMayNot) {
  // The program calls R(3, 3): the SYS in the stub, called from R, passes.
  Code c(usercode);
  c.op("LW").w(3).ins("SP", {7}).op("LW").w(3).ins("K3G", {150}).ins("SG", {resultg}).op("BRK");
  c.place();
  EXPECT_EQ(run_user(), rc_brk);
  EXPECT_EQ(W[ublock + r_st], 3);
  // The program calls the stub (the system's `sys`) itself: refused.
  Code d(usercode);
  d.op("LW").w(3).ins("SP", {7}).op("LW").w(3).ins("K3G", {151}).ins("SG", {resultg}).op("BRK");
  d.place();
  EXPECT_EQ(run_user(), rc_brk);
  EXPECT_EQ(W[ublock + r_st], 0);
  EXPECT_EQ(result(), 0);
  // And the same calls in a run that is not a user's are the host's as ever.
  set_block();
  EXPECT_EQ(m.call(sysno::interpret, {ublock}), rc_brk);
  EXPECT_EQ(W[ublock + r_st], 3);
}

TEST_F(UserRuns, InterruptsEnterTheKernelsRoutineNotOneTheProgramInstalled) {
  // The program, started with interrupts off, points word 47 at its own
  // routine, turns interrupts on and waits in a loop for the interrupt.
  Code u(userisr);
  u.op("LW").w(0xBAD).ins("SG", {202}).op("BRK");
  u.place();
  Code c(usercode);
  c.op("LW").w(userisr).op("LW").w(irq_routine_regs + r_pc).op("ST");
  c.op("LW").w(0).ins("SP", {4}).op("LW").w(sysno::setst).op("SYS");
  c.label("spin").op("LW").w(1).op("J").rel("spin");
  c.place();
  W[m.glob + 201] = W[m.glob + 202] = 0;
  pthread_mutex_lock(&irq_mutex);
  irqpost_locked(7);
  pthread_mutex_unlock(&irq_mutex);
  int32_t rc = run_user("", 3);
  EXPECT_EQ(rc, rc_budget);
  EXPECT_EQ(W[m.glob + 201], 0x5157);  // the kernel's routine ran, lock and all
  EXPECT_EQ(W[m.glob + 202], 0);
  EXPECT_EQ(refused().second, 0);
  EXPECT_FALSE(machine_holds_irq());
  EXPECT_EQ(W[irq_routine_regs + r_pc], (word)userisr);  // written, but not used
}

// ---- The dispatcher's refusals ------------------------------------------------------

TEST_F(UserRuns, CallsThatLeadOutOfTheMachineAreRefusedQuietly) {
  TempDir cwd;
  InDir in(cwd.path);
  word poke = 4650;
  W[poke] = 5;
  word pwned = name("touch " + cwd.file("pwned"));
  word prefix = name("elsewhere");
  struct Case {
    word n;
    std::vector<word> args;
    word refusal;
  } cases[] = {
      {sysno::shell, {pwned}, -1},
      {sysno::callnative, {poke}, 0},
      {sysno::getword, {poke}, 0},
      {sysno::putword, {poke, 99}, 0},
      {sysno::addword, {poke, 99}, 0},
      {sysno::lockirq, {}, 0},
      {sysno::waitirq, {2000}, 0},
      {sysno::msecdelay, {2000}, 0},
      {sysno::pollch, {}, -1},
      {sysno::conout, {'X'}, 0},
      {sysno::tally, {1}, 0},
      {sysno::gpio, {}, -1},
      {sysno::trpush, {1}, 0},
      {sysno::settrcount, {5}, 0},
      {sysno::gettrval, {1}, 0},
      {sysno::setprefix, {prefix}, 0},
      {sysno::devcommand, {0, 1, 0}, 0},
      {sysno::devcommand, {0, 2, 0}, 0},
      {sysno::devcommand, {0, 3, 0}, 0},
      {sysno::dumpmem, {9}, 0},
      {sysno::startuptext, {}, -1},
      {sysno::password, {prefix, 4660}, 0},
  };
  for (const Case& c : cases) {
    user_call(c.n, c.args);
    CaptureStdout();
    int32_t rc = run_user();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(rc, rc_brk) << c.n;
    EXPECT_EQ(result(), c.refusal) << c.n;
    EXPECT_EQ(out, "") << c.n;
    EXPECT_EQ(refused(), std::make_pair(c.n, word(1))) << c.n;
  }
  EXPECT_FALSE(cwd.exists("pwned"));
  EXPECT_FALSE(cwd.exists("DUMP.mem"));
  EXPECT_EQ(W[poke], 5);
  EXPECT_FALSE(machine_holds_irq());
  EXPECT_EQ(m.bytes(prefixstr, 1)[0], 0);  // the prefix is still empty
  EXPECT_EQ(tallylim, 0);
}

TEST_F(UserRuns, ABadNumberSaysNothingOnTheOwnersConsole) {
  user_call(71, {});
  CaptureStdout();
  EXPECT_EQ(run_user(), rc_brk);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(result(), 71);
}

TEST_F(UserRuns, NestedRunsNeedABudgetAndStayAUsersRuns) {
  // The nested program asks whether it is a user's run.
  word inner = 4700;
  Code n(userisr);
  n.op("LW").w(0).ins("SP", {4}).op("LW").w(sysno::userrun).ins("SP", {3});
  n.op("LW").w(sysno::userrun).op("SYS").ins("SG", {203}).op("BRK");
  n.place();
  for (int i = 0; i < 9; i++) W[inner + i] = 0;
  W[inner + r_p] = (uframe + 50) * 4;
  W[inner + r_g] = m.glob * 4;
  W[inner + r_pc] = (word)userisr;
  W[inner + r_count] = -1;
  W[m.glob + 203] = 0;
  user_call(sysno::interpret, {inner});
  EXPECT_EQ(run_user(), rc_brk);
  EXPECT_EQ(result(), rc_addr);
  EXPECT_EQ(W[m.glob + 203], 0);  // never ran
  EXPECT_EQ(refused().first, sysno::interpret);
  W[inner + r_count] = 1000;
  EXPECT_EQ(run_user(), rc_brk);
  EXPECT_EQ(result(), rc_brk);
  EXPECT_EQ(W[m.glob + 203], -1);
}

// ---- The owner's vectors -------------------------------------------------------------

TEST_F(UserRuns, VectorsAreStampedWithTheOwnerAndOnlyTheOwnersMayBeFreed) {
  for (int i = 0; i < 4; i++) taskname[i] = 0;
  set_name(taskname, "bob.4");
  word bobs = getvec(20);
  word bobseg = getvec(20);
  W[bobseg] = 0;
  ASSERT_NE(bobs, 0);

  user_call(sysno::getvec, {20});
  EXPECT_EQ(run_user(), rc_brk);
  word mine = result();
  ASSERT_NE(mine, 0);
  word h = mine - 1, size = W[h];
  EXPECT_EQ(m.bytes(h + size - at_name, 8), std::string("\x07" "alice.3"));

  for (word v : {bobs, word(1), word(-5), memupb + 10}) {
    user_call(sysno::freevec, {v});
    EXPECT_EQ(run_user(), rc_brk);
    EXPECT_EQ(result(), 0) << v;
  }
  EXPECT_EQ(W[bobs - 1] & 1, 0);  // still allocated
  user_call(sysno::unloadseg, {bobseg});
  EXPECT_EQ(run_user(), rc_brk);
  EXPECT_EQ(W[bobseg - 1] & 1, 0);
  EXPECT_EQ(refused().second, 5);

  user_call(sysno::freevec, {mine});
  EXPECT_EQ(run_user(), rc_brk);
  EXPECT_EQ(result(), -1);
  EXPECT_EQ(W[h] & 1, 1);  // freed
}

// ---- Files below the folder ---------------------------------------------------------

struct UserFiles : UserRuns, ::testing::WithParamInterface<bool> {
  TempDir outside;
  word buf = 0;
  void SetUp() override {
    UserRuns::SetUp();
    confine_allow_openat2(GetParam());
    buf = getvec(100);
    folder.write("notes.txt", "mine");
    folder.write("sub/deep.txt", "deeper");
    outside.write("secret", "SECRET");
    std::filesystem::create_symlink(outside.file("secret"), folder.file("link"));
    std::filesystem::create_directory_symlink(outside.path, folder.file("dirlink"));
  }
  void TearDown() override {
    confine_allow_openat2(true);
    UserRuns::TearDown();
  }
  // The user's program opens name with call n and reads what it can.
  std::string read_as_user(const std::string& n, const std::string& dir) {
    Code c(usercode);
    c.op("LW").w(name(n)).ins("SP", {4}).op("LW").w(0).ins("SP", {5});
    c.op("LW").w(sysno::openread).ins("SP", {3}).op("LW").w(sysno::openread).op("SYS").ins("SG", {resultg});
    c.ins("SP", {4}).op("LW").w(buf).ins("SP", {5}).op("LW").w(100).ins("SP", {6});
    c.op("LW").w(sysno::read).ins("SP", {3}).op("LW").w(sysno::read).op("SYS").ins("SG", {204}).op("BRK");
    c.place();
    run_user(dir);
    word h = result();
    if (h == 0) return "<none>";
    m.call(sysno::close, {h});
    return m.bytes(buf, (size_t)W[m.glob + 204]);
  }
  word as_user(word n, std::vector<word> args, const std::string& dir) {
    user_call(n, args);
    run_user(dir);
    return result();
  }
};

TEST_P(UserFiles, NamesAreTakenBelowTheFolderAndCannotLeaveIt) {
  struct Case {
    const char* name;
    const char* got;
  } cases[] = {
      {"notes.txt", "mine"},
      {"/notes.txt", "mine"},        // a leading slash is the folder
      {"./sub//deep.txt", "deeper"},
      {"sub\\deep.txt", "deeper"},
      {"../secret", "<none>"},
      {"sub/../../secret", "<none>"},
      {"link", "<none>"},            // a symbolic link, even to a file
      {"dirlink/secret", "<none>"},
      {"/etc/passwd", "<none>"},     // is folder/etc/passwd
      {"", "<none>"},
      {"/", "<none>"},
      {"sub", "<none>"},             // a folder is not a file
  };
  for (const Case& c : cases) EXPECT_EQ(read_as_user(c.name, folder.path), c.got) << c.name;
  EXPECT_EQ(read_as_user(outside.file("secret"), folder.path), "<none>");
  EXPECT_EQ(read_as_user(std::string("notes.txt\0../x", 14), folder.path), "<none>");
  EXPECT_EQ(read_as_user(std::string(255, 'a'), folder.path), "<none>");
}

TEST_P(UserFiles, WritesDeletesAndRenamesStayInside) {
  const std::string dir = folder.path;
  word h = as_user(sysno::openwrite, {name("new.txt")}, dir);
  ASSERT_NE(h, 0);
  m.call(sysno::close, {h});
  EXPECT_TRUE(folder.exists("new.txt"));
  for (const char* n : {"../escaped", "dirlink/escaped", "link"}) {
    for (word call : {word(sysno::openwrite), word(sysno::openappend), word(sysno::openupdate)})
      EXPECT_EQ(as_user(call, {name(n)}, dir), 0) << n << " " << call;
  }
  EXPECT_FALSE(outside.exists("escaped"));
  EXPECT_FALSE(std::filesystem::exists(folder.path + "/../escaped"));
  EXPECT_EQ(outside.read("secret"), "SECRET");

  EXPECT_EQ(as_user(sysno::del, {name("dirlink/secret")}, dir), 0);
  EXPECT_EQ(as_user(sysno::del, {name("../" + std::filesystem::path(outside.path).filename().string() + "/secret")}, dir), 0);
  EXPECT_EQ(as_user(sysno::rename, {name("dirlink/secret"), name("got")}, dir), 0);
  EXPECT_EQ(as_user(sysno::rename, {name("notes.txt"), name("dirlink/planted")}, dir), 0);
  EXPECT_TRUE(outside.exists("secret"));
  EXPECT_FALSE(outside.exists("planted"));
  EXPECT_TRUE(folder.exists("notes.txt"));

  EXPECT_EQ(as_user(sysno::rename, {name("notes.txt"), name("sub/moved.txt")}, dir), 1);
  EXPECT_EQ(folder.read("sub/moved.txt"), "mine");
  EXPECT_EQ(as_user(sysno::del, {name("/sub/moved.txt")}, dir), 1);
  EXPECT_FALSE(folder.exists("sub/moved.txt"));
  EXPECT_EQ(as_user(sysno::del, {name("link")}, dir), 1);  // the link itself goes
  EXPECT_TRUE(outside.exists("secret"));

  word v = getvec(3);
  EXPECT_EQ(as_user(sysno::filedate, {name("sub/deep.txt"), v}, dir), -1);
  EXPECT_EQ(as_user(sysno::filedate, {name("dirlink/secret"), v}, dir), 0);
}

TEST_P(UserFiles, WithoutAFolderOnlyTheSystemsProgramsCanBeRead) {
  TempDir sys;
  sys.write("examples/prog", "3E8 1 2A\n");
  sys.write("sysomb/klib", "K");
  sys.write("other", "O");
  InDir in(sys.path);
  svc::userrules_reset();
  EXPECT_EQ(read_as_user("examples/prog", ""), "3E8 1 2A\n");
  EXPECT_EQ(read_as_user("/sysomb/klib", ""), "K");
  EXPECT_EQ(read_as_user("other", ""), "<none>");
  EXPECT_EQ(read_as_user("examples/../other", ""), "<none>");
  EXPECT_EQ(as_user(sysno::openwrite, {name("examples/prog")}, ""), 0);
  EXPECT_EQ(as_user(sysno::openupdate, {name("examples/prog")}, ""), 0);
  EXPECT_EQ(as_user(sysno::del, {name("examples/prog")}, ""), 0);
  EXPECT_EQ(sys.read("examples/prog"), "3E8 1 2A\n");
  // A folder's own files come first; the system's programs are still found.
  EXPECT_EQ(read_as_user("examples/prog", folder.path), "3E8 1 2A\n");
  word seg = as_user(sysno::loadseg, {name("examples/prog")}, folder.path);
  ASSERT_NE(seg, 0);
  EXPECT_EQ(W[seg + 1], 0x2A);
  word h = seg - 1;
  EXPECT_EQ(m.bytes(h + W[h] - at_name, 8), std::string("\x07" "alice.3"));
}

INSTANTIATE_TEST_SUITE_P(BothWays, UserFiles, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "openat2" : "walk"; });

// The services' reset closes the folder a user's run kept open and the
// system's folders it found, and forgets them.
TEST_F(UserRuns, ResetClosesTheFoldersARunKeptOpen) {
  auto descriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
    return n;
  };
  TempDir sys;
  sys.write("sysomb/klib", "K");
  InDir in(sys.path);
  const size_t before = descriptors();
  user_call(sysno::getpid, {});
  ASSERT_EQ(run_user(folder.path), rc_brk);
  EXPECT_GT(descriptors(), before);  // the run's folder and sysomb/, kept for the next run
  svc::reset_services();
  EXPECT_EQ(descriptors(), before);
}

// ---- The system's code ----------------------------------------------------------------

TEST_F(UserRuns, TheSystemsCodeIsTheSectionsTheRootNodeNames) {
  word a = getvec(30), b = getvec(10);
  W[a] = b;
  W[b] = 0;
  rootword(rtn_klibseg) = a;
  svc::userrules_note_system_code();
  EXPECT_TRUE(userrun_in_system_code(4 * (uint32_t)a + 5));
  EXPECT_TRUE(userrun_in_system_code(4 * (uint32_t)(b + 10) + 3));
  EXPECT_FALSE(userrun_in_system_code(4 * (uint32_t)(b + 11)));
  EXPECT_FALSE(userrun_in_system_code(syscode));
}

// ---- Passwords --------------------------------------------------------------------------

TEST_F(UserRuns, PasswordsAreHashedWithSaltCheckedAndClearedFromMemory) {
  word hash = getvec(64), other = getvec(64);
  word pw = name("correct horse");
  ASSERT_EQ(m.call(sysno::password, {1, pw, hash}), -1);
  EXPECT_EQ(m.bytes(pw, 14), std::string(14, '\0'));
  std::string h = m.bytes(hash, 256).substr(1, (uint8_t)m.bytes(hash, 1)[0]);
  EXPECT_TRUE(h.rfind("$y$", 0) == 0 || h.rfind("$6$", 0) == 0) << h;
  EXPECT_EQ(h.find("correct"), std::string::npos);
  ASSERT_EQ(m.call(sysno::password, {1, name("correct horse"), other}), -1);
  EXPECT_NE(m.bytes(other, 256), m.bytes(hash, 256));  // salted

  EXPECT_EQ(m.call(sysno::password, {2, pw = name("correct horse"), hash}), -1);
  EXPECT_EQ(m.bytes(pw, 14), std::string(14, '\0'));
  EXPECT_EQ(m.call(sysno::password, {2, name("correct horsE"), hash}), 0);
  EXPECT_EQ(m.call(sysno::password, {2, name(""), hash}), 0);
  EXPECT_EQ(m.call(sysno::password, {2, name(std::string("correct horse\0x", 15)), hash}), 0);
  for (const char* bad : {"", "*0", "abJnggxhB/yWI", "$y$"})
    EXPECT_EQ(m.call(sysno::password, {2, name("correct horse"), name(bad)}), 0) << bad;
  EXPECT_EQ(m.call(sysno::password, {1, name("x"), blockupb - 10}), 0);
  EXPECT_EQ(m.call(sysno::password, {3, name("x"), hash}), 0);
}

}  // namespace
