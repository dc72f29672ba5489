// The interpreter beside other threads: producers posting interrupts while
// the machine takes them, the condition variable after a post, and the
// SIGINT flag set from another thread.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/vm/vmtest.h"

namespace vt {
namespace {

// Stops a run that does not end by itself within a generous bound, by
// setting the SIGINT flag as the interrupt key would.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : t_([this, limit] {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, limit, [this] { return done_; })) {
      fired_ = true;
      shared_word(rootnode + rtn_sigint).store(-1);
    }
  }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> l(m_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  bool fired() {
    std::lock_guard<std::mutex> l(m_);
    return fired_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false, fired_ = false;
  std::thread t_;
};

int pending_locked() { return (irqfifoq - irqfifop + irqfifosize) % irqfifosize; }

TEST(Threads, EveryPostIsTakenByTheMachine) {
  constexpr int kProducers = 4, kEach = 2500, kTotal = kProducers * kEach;
  constexpr word kCount = 6000, kBase = 6100;  // total, and one counter per producer id
  for (bool sup : {true, false}) {
    SCOPED_TRACE(sup ? "interpret" : "omfast");
    TestMachine m(100000, 1000);
    Code c(1000);
    // Main program: spin until the interrupt routine has counted them all.
    c.label("loop").op("LW").w(kCount).ins("RV").op("LW").w(kTotal).op("JLS").rel("loop");
    c.ins("L0").ins("SP4").ins("SYS");
    // Interrupt routine: W[kCount] += 1; W[kBase + id] += 1; resume with SYS 1 on word 31.
    c.pad_to(1500);
    c.op("LW").w(kCount).ins("RV").ins("A1").op("LW").w(kCount).ins("ST");
    c.ins("LP3").op("LW").w(kBase).ins("ADD").ins("SP5").ins("RV").ins("A1").ins("LP5").ins("ST");
    c.ins("L", {31}).ins("SP4").ins("L1").ins("SYS");
    c.place();
    m.set_regs(0, 0, 0, 2000, 3000, 0, 1000, -1);
    W[44] = 4 * 5000;
    W[45] = 4 * 3000;
    W[47] = 1500;
    W[kCount] = 0;
    for (int id = 1; id <= kProducers; id++) W[kBase + id] = 0;

    std::atomic<int> posted{0};
    std::atomic<bool> machine_stopped{false};
    std::vector<std::thread> producers;
    for (int id = 1; id <= kProducers; id++)
      producers.emplace_back([id, &posted, &machine_stopped] {
        for (int n = 0; n < kEach && !machine_stopped;) {
          pthread_mutex_lock(&irq_mutex);
          // Keep the ring from overflowing, so that every post is delivered.
          bool room = pending_locked() < 256;
          if (room) {
            irqpost_locked(id);
            n++;
          }
          pthread_mutex_unlock(&irq_mutex);
          if (room) posted++;
          else std::this_thread::yield();
        }
      });
    int32_t rc;
    bool fired;
    {
      Watchdog dog(std::chrono::seconds(120));
      rc = m.run(sup);
      machine_stopped = true;
      fired = dog.fired();
    }
    for (auto& t : producers) t.join();
    EXPECT_FALSE(fired) << "the machine did not count every interrupt in time";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(posted.load(), kTotal);
    EXPECT_EQ(W[kCount], kTotal);
    for (int id = 1; id <= kProducers; id++) EXPECT_EQ(W[kBase + id], kEach) << "producer " << id;
    pthread_mutex_lock(&irq_mutex);
    EXPECT_EQ(pending_locked(), 0);
    pthread_mutex_unlock(&irq_mutex);
    EXPECT_EQ(m.reg(r_st), 0);
  }
}

TEST(Threads, PostSignalsTheConditionVariable) {
  initdevices();
  bool waiting = false, woke = false;
  std::thread waiter([&] {
    pthread_mutex_lock(&irq_mutex);
    waiting = true;
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 60;
    int r = 0;
    while (irqfifop == irqfifoq && r == 0) r = pthread_cond_timedwait(&irq_cv, &irq_mutex, &until);
    woke = irqfifop != irqfifoq;
    pthread_mutex_unlock(&irq_mutex);
  });
  // Post once the waiter is inside its wait (it holds the mutex until then).
  for (;;) {
    pthread_mutex_lock(&irq_mutex);
    if (waiting) {
      irqpost_locked(9);
      pthread_mutex_unlock(&irq_mutex);
      break;
    }
    pthread_mutex_unlock(&irq_mutex);
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_TRUE(woke);
  initdevices();
}

TEST(Threads, SigintFromAnotherThreadStopsASpinningMachine) {
  for (bool sup : {true, false}) {
    SCOPED_TRACE(sup ? "interpret" : "omfast");
    TestMachine m(100000, 1000);
    Code c(1000);
    c.ins("L6").ins("SYS").label("spin").op("J").rel("spin");
    c.place();
    m.set_regs(0, 0, 0, 2000, 3000, 3, 1000, -1);
    std::atomic<bool> running{false};
    DosysGuard hook([&](int32_t, int32_t) {
      running = true;
      return 0;
    });
    std::thread key([&] {
      while (!running) std::this_thread::yield();
      // As the interrupt key's handler does: the flag, and an early poll.
      shared_word(rootnode + rtn_sigint).store(-1);
      icount = 0;
      kcount = 0;
    });
    StdoutCapture out;
    int32_t rc = m.run(sup);
    std::string s = out.finish();
    key.join();
    EXPECT_EQ(rc, rc_sigint);
    EXPECT_EQ(s, "ominterp: SIGINT received\n");
    EXPECT_EQ(m.PC(), (word)c.at("spin"));
    EXPECT_EQ(shared_word(rootnode + rtn_sigint).load(), 0);
  }
}

}  // namespace
}  // namespace vt
