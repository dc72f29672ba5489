// Shared fixture of the device tests: a fresh machine memory with DCBs and
// packets placed at chosen word addresses, standard output captured in a
// temporary file, and waits (with generous bounds) for posts, output and
// conditions on the words the devices share under irq_mutex.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tracevec.h"
#include "devices/devices.h"
#include "runtime/stdintext.h"
#include "tests/support/stdout_capture.h"
#include "vm/irq.h"
#include "vm/machine.h"

constexpr int wait_bound_ms = 10000;

// The output without the file-operation device's reports of the commands
// given as unknown ops: dcb_op is one slot, and whether the device thread
// looks at it while such a command stands there (before the next command
// replaces it) is a matter of timing.
inline std::string without_unknown_op_reports(std::string s, std::initializer_list<int> ops) {
  for (int op : ops) {
    const std::string r = "fileop: Unknown op " + std::to_string(op) + "\n";
    size_t k = s.find(r);
    if (k != std::string::npos) s.erase(k, r.size());
  }
  return s;
}

inline int64_t mono_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

inline void sleep_ms(int ms) {
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

using testsupport::StdoutCapture;

struct DevTest : ::testing::Test {
  std::unique_ptr<StdoutCapture> cap;

  void SetUp() override {
    ASSERT_EQ(devices_in_use(), 0) << "a device of an earlier test is still alive";
    ASSERT_TRUE(alloc_memory(100000, 1000));
    machine_state.reset();
    rootword(rtn_kbdch) = -3;
    rootword(rtn_kbdhold) = 0;
    rootword(rtn_clockmins) = 0;
    boottrace = 0;
    devthread_create = pthread_create;
    ttyin_text = stdintext_take;
    conin_text = stdintext_take_block;
    free(inbuf);
    inbuf = nullptr;
    reattach_stdin = 0;
    cap = std::make_unique<StdoutCapture>();
  }
  void TearDown() override {
    std::string out = cap->text();
    cap.reset();
    if (HasFailure()) printf("--- captured output ---\n%s\n--- end ---\n", out.c_str());
    EXPECT_EQ(devices_in_use(), 0) << "a device was left alive";
    settrcount(-1);
  }

  // A DCB of the given type and id at word address at, all other words 0.
  word dcb(word at, word type, word devid) {
    for (int i = 0; i < dcb_words; i++) W[at + i] = 0;
    W[at + dcb_type] = type;
    W[at + dcb_devid] = devid;
    return at;
  }
  // A packet at word address at: words 0..10 set to a marker, then the type
  // and arguments; the results hold the marker too.
  static constexpr word unset = (word)0x5EEDF00D;
  word pkt(word at, word type, word a1 = 0, word a2 = 0, word a3 = 0, word a4 = 0) {
    for (int i = 0; i < pkt_dump_words; i++) W[at + i] = unset;
    W[at + pkt_type] = type;
    W[at + pkt_arg1] = a1;
    W[at + pkt_arg2] = a2;
    W[at + pkt_arg3] = a3;
    W[at + pkt_arg4] = a4;
    return at;
  }

  // Word access under irq_mutex, for words a device shares.
  static word get(word a) {
    pthread_mutex_lock(&irq_mutex);
    word v = W[a];
    pthread_mutex_unlock(&irq_mutex);
    return v;
  }
  static void set(word a, word v) {
    pthread_mutex_lock(&irq_mutex);
    W[a] = v;
    pthread_mutex_unlock(&irq_mutex);
  }

  // Waits for the next post; false when none came within the bound.
  static bool take_post(word* v, int ms = wait_bound_ms) {
    struct timespec dl;
    clock_gettime(CLOCK_REALTIME, &dl);
    dl.tv_sec += ms / 1000;
    dl.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (dl.tv_nsec >= 1000000000L) { dl.tv_sec++; dl.tv_nsec -= 1000000000L; }
    pthread_mutex_lock(&irq_mutex);
    bool got;
    for (;;) {
      got = irqtake_locked(v);
      if (got) break;
      if (pthread_cond_timedwait(&irq_cv, &irq_mutex, &dl) != 0) {
        got = irqtake_locked(v);
        break;
      }
    }
    pthread_mutex_unlock(&irq_mutex);
    return got;
  }
  // The next post, which must come and be devid.
  static void expect_post(word devid) {
    word v = 0;
    ASSERT_TRUE(take_post(&v)) << "no interrupt from dev " << devid;
    EXPECT_EQ(v, devid);
  }
  // Everything pending now, without waiting.
  static std::vector<word> pending() {
    std::vector<word> r;
    word v;
    pthread_mutex_lock(&irq_mutex);
    while (irqtake_locked(&v)) r.push_back(v);
    pthread_mutex_unlock(&irq_mutex);
    return r;
  }

  // Waits until pred (evaluated with irq_mutex held) is true.
  static bool wait_until(const std::function<bool()>& pred, int ms = wait_bound_ms) {
    int64_t end = mono_ms() + ms;
    for (;;) {
      pthread_mutex_lock(&irq_mutex);
      bool ok = pred();
      pthread_mutex_unlock(&irq_mutex);
      if (ok) return true;
      if (mono_ms() > end) return false;
      sleep_ms(1);
    }
  }
  // Waits until the captured output contains s.
  bool wait_output(const std::string& s, int ms = wait_bound_ms) {
    int64_t end = mono_ms() + ms;
    for (;;) {
      if (cap->text().find(s) != std::string::npos) return true;
      if (mono_ms() > end) return false;
      sleep_ms(1);
    }
  }
  std::string out() { return cap->text(); }

  // Destroys the device of the DCB at d from another thread and, once the
  // command is in dcb_op, runs release (irq_mutex held) to let the device
  // end: for a device that ends only after one more completion, making that
  // completion possible before the command is there would let it complete
  // and wait for the next character instead.
  static void destroy_releasing(word d, const std::function<void()>& release) {
    std::thread t([d] { EXPECT_EQ(devcommand(d, Devc_destroy, 0), 1); });
    EXPECT_TRUE(wait_until([d] { return W[d + dcb_op] == Devc_destroy; }));
    pthread_mutex_lock(&irq_mutex);
    release();
    pthread_mutex_unlock(&irq_mutex);
    t.join();
  }
  // The same for a terminal-input device: interrupts on, no hold, the last
  // completion acknowledged.
  static void destroy_ttyin(word d) {
    destroy_releasing(d, [d] {
      W[d + dcb_intson] = 1;
      W[d + dcb_posted] = 0;
      rootword(rtn_kbdhold) = 0;
    });
  }

  // Sets a start-up text of the given words (a line feed is appended).
  static void startup_text(const char* s, bool reattach) {
    free(inbuf);
    inbuf = nullptr;
    prepend_stdin(s, 0, nullptr, 0);
    reattach_stdin = reattach;
  }
};

// Descriptor 0 replaced by a pipe that the test writes (the keyboard).
struct KeyboardPipe {
  int saved = -1, wr = -1;
  KeyboardPipe() {
    int p[2];
    if (pipe(p) != 0) throw std::runtime_error("pipe failed");
    saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    wr = p[1];
  }
  void type(const std::string& s) const {
    if (write(wr, s.data(), s.size()) != (ssize_t)s.size()) throw std::runtime_error("pipe write");
  }
  void close_input() {
    if (wr >= 0) close(wr);
    wr = -1;
  }
  ~KeyboardPipe() {
    close_input();
    dup2(saved, 0);
    close(saved);
  }
};
