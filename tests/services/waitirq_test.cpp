// sys_waitirq against a second thread that signals irq_cv as a device does,
// and the wait's time-out, also while the machine program holds irq_mutex.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/services/svcmachine.h"
#include "services/signals.h"
#include "vm/irq.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

void drain_fifo() {
  pthread_mutex_lock(&irq_mutex);
  word v;
  while (irqtake_locked(&v)) {
  }
  pthread_mutex_unlock(&irq_mutex);
}

// Posts and takes back its post at once, over and over, so that irq_cv is
// signalled but nothing stays pending: only the signal can end a wait.
struct Signaller {
  std::atomic<bool> stop{false};
  std::thread t;
  Signaller() {
    t = std::thread([this] {
      while (!stop.load()) {
        pthread_mutex_lock(&irq_mutex);
        irqpost_locked(9);
        word v;
        irqtake_locked(&v);
        pthread_mutex_unlock(&irq_mutex);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~Signaller() {
    stop = true;
    t.join();
  }
};

struct WaitIrq : ::testing::Test {
  SvcMachine m;
  void SetUp() override { drain_fifo(); }
  void TearDown() override {
    if (machine_holds_irq()) machine_unlockirq();
    drain_fifo();
  }
};

TEST_F(WaitIrq, ReturnsEarlyOnAPostFromAnotherThread) {
  Signaller s;
  auto t0 = Clock::now();
  EXPECT_EQ(m.program_call(sysno::waitirq, {20000}), 0);
  EXPECT_LT(ms_since(t0), 10000);
  EXPECT_EQ(m.last_rc, rc_brk);
}

TEST_F(WaitIrq, ReturnsAtOnceWhenAnEntryIsPending) {
  pthread_mutex_lock(&irq_mutex);
  irqpost_locked(5);
  pthread_mutex_unlock(&irq_mutex);
  auto t0 = Clock::now();
  EXPECT_EQ(m.call(sysno::waitirq, {20000}), 0);
  EXPECT_LT(ms_since(t0), 10000);
}

TEST_F(WaitIrq, TimesOutWithoutAPostAndForcesAPoll) {
  icount = 500;
  kcount = 50;
  auto t0 = Clock::now();
  EXPECT_EQ(m.call(sysno::waitirq, {50}), 0);
  long ms = ms_since(t0);
  EXPECT_GE(ms, 45);
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(icount.load(), 0);
  EXPECT_EQ(kcount.load(), 0);
}

TEST_F(WaitIrq, ZeroAndNegativeCountsReturnAtOnce) {
  for (word n : {0, -1, -100000, INT_MIN}) {
    auto t0 = Clock::now();
    EXPECT_EQ(m.call(sysno::waitirq, {n}), 0) << n;
    EXPECT_LT(ms_since(t0), 2000) << n;
    EXPECT_EQ(icount.load(), 0);
  }
}

TEST_F(WaitIrq, WorksWhileTheMachineHoldsTheMutex) {
  ASSERT_EQ(m.call(sysno::lockirq), 0);
  auto t0 = Clock::now();
  EXPECT_EQ(m.call(sysno::waitirq, {30}), 0);
  long ms = ms_since(t0);
  EXPECT_GE(ms, 25);
  EXPECT_LT(ms, 5000);
  EXPECT_TRUE(machine_holds_irq());
  {
    // The mutex is free for devices during the wait: a signaller gets in.
    Signaller s;
    t0 = Clock::now();
    EXPECT_EQ(m.call(sysno::waitirq, {20000}), 0);
    EXPECT_LT(ms_since(t0), 10000);
    EXPECT_TRUE(machine_holds_irq());
    ASSERT_EQ(m.call(sysno::unlockirq), 0);  // let the signaller finish its round
  }
  EXPECT_FALSE(machine_holds_irq());
}

}  // namespace

namespace {

// The interrupt key ends the idle wait: a key already pending keeps it from
// starting, and a key during the wait (the signal thread's work) ends it.
TEST_F(WaitIrq, InterruptKeyEndsTheWait) {
  std::atomic_ref<word> flag(rootword(rtn_sigint));
  flag.store(-1);
  auto t0 = Clock::now();
  EXPECT_EQ(m.call(sysno::waitirq, {5000}), 0);
  EXPECT_LT(ms_since(t0), 4000);
  flag.store(0);

  std::thread key([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inthandler(SIGINT);
  });
  t0 = Clock::now();
  testing::internal::CaptureStdout();
  EXPECT_EQ(m.call(sysno::waitirq, {5000}), 0);
  key.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nSIGINT received\n");
  EXPECT_LT(ms_since(t0), 4000);
  EXPECT_EQ(flag.load(), -1);
  flag.store(0);
}

}  // namespace
