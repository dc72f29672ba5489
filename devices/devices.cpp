// The device framework: device commands, the host-side device table, thread
// creation and the interrupt post.
//
// Choices made here:
//  - DCB words 5 (thread) and 6 (condition variable) both hold the index of
//    the device's slot in a bounded host table; the slot also records the
//    DCB it belongs to, so a word 6 that names another DCB's slot, a free
//    slot or a number out of range means "no device".
//  - A device thread marks its slot as ended (under irq_mutex) as its last
//    act and wakes the waiters of dev_cv. Devc_destroy waits on dev_cv (the
//    lock released meanwhile) for that mark, 20 ms at most per wait, rather
//    than for dcb_devid to become 0 (only the TCP device clears it);
//    the condition variable is freed only after the mark, when no thread
//    can use it any more. A DCB whose create failed has no thread, so its
//    destroy returns at once.
//  - Commands other than Devc_create on a DCB without a live slot print
//    "devcommand: no device at DCB %d for command %d" and return 0, after
//    dcb_op and dcb_arg have been stored as for every command.
//  - devcommand refuses a DCB address that is 0 or whose eleven words are
//    not inside the host block ("devcommand: bad DCB address %d"), and a
//    Devc_start whose dcb_pkt is neither 0 nor a packet inside the block
//    ("devcommand: bad packet %d in DCB %d"); both return 0 without touching
//    the DCB. Device threads check dcb_pkt again each time and treat a bad
//    one as no packet.
//  - Devc_create on a DCB whose device thread is still running prints
//    "Devc_create: dev=%d already has a running device" and returns 0 (a
//    second thread on one DCB could never be destroyed). A slot left by a
//    failed create or by a thread that ended on its own is freed first.
//  - When the machine program holds irq_mutex (sys_lockirq), devcommand
//    uses it as held instead of locking again; Devc_destroy still releases
//    it between its 20 ms waits, so the device can end, and holds it again
//    when it returns.
//  - Device threads block the asynchronous signals, which are thus handled
//    on the interpreter's thread and never interrupt a device's calls.
#include "devices/devices.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>

#include <cstdio>
#include <initializer_list>

#include "vm/irq.h"

int boottrace = 0;
DevThreadCreate devthread_create = pthread_create;

namespace {

struct DevObj {
  bool inuse = false;
  bool running = false;   // a thread was started and has not ended yet
  word dcb = 0;           // the DCB this slot belongs to
  int (*body)(word*) = nullptr;
  word* dcbp = nullptr;
  pthread_cond_t cv;
  pthread_t thread;
};

// Slot 0 is never used: 0 in a DCB word means no host object. Guarded by
// irq_mutex.
DevObj devtab[devtabsize + 1];

thread_local DevObj* self = nullptr;

// irq_mutex on behalf of devcommand: when the machine program already holds
// it on this thread, it is used as held.
void lock_dev() {
  if (!machine_holds_irq()) pthread_mutex_lock(&irq_mutex);
}
void unlock_dev() {
  if (!machine_holds_irq()) pthread_mutex_unlock(&irq_mutex);
}

// The live slot of the DCB at dcb, or null. irq_mutex held.
DevObj* lookup(word dcb) {
  word i = W[dcb + dcb_cv];
  if (i < 1 || i > devtabsize) return nullptr;
  DevObj* o = &devtab[i];
  if (!o->inuse || o->dcb != dcb) return nullptr;
  return o;
}

// irq_mutex held; the slot's thread has ended or never started.
void freeslot(DevObj* o) {
  pthread_cond_destroy(&o->cv);
  o->inuse = false;
  o->running = false;
  o->dcb = 0;
  o->body = nullptr;
  o->dcbp = nullptr;
}

void* devthread(void* a) {
  sigset_t s;
  sigfillset(&s);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&s, sig);
  pthread_sigmask(SIG_BLOCK, &s, nullptr);

  DevObj* o = static_cast<DevObj*>(a);
  self = o;
  o->body(o->dcbp);
  // The last use of the slot: after this Devc_destroy may free it.
  pthread_mutex_lock(&irq_mutex);
  o->running = false;
  devwords_changed_locked();
  pthread_mutex_unlock(&irq_mutex);
  return nullptr;
}

// Thread attributes as the devices ask for them; failures are reported and
// otherwise ignored. Returns false when the attributes could not even be
// initialised (creation then uses the defaults directly).
bool prepare_attrs(pthread_attr_t* attr) {
  int rc = pthread_attr_init(attr);
  if (rc != 0) {
    printf("attr_init() => rc=%d\n", rc);
    return false;
  }
  rc = pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED);
  if (rc != 0) printf("setinheritsched() => rc=%d\n", rc);
  pthread_attr_setschedpolicy(attr, SCHED_OTHER);
  struct sched_param sp;
  sp.sched_priority = (sched_get_priority_min(SCHED_FIFO) + sched_get_priority_max(SCHED_FIFO)) / 2;
  rc = pthread_attr_setschedparam(attr, &sp);
  if (rc != 0 && boottrace) printf("setschedparam() => rc=%d\n", rc);
  rc = pthread_attr_setscope(attr, PTHREAD_SCOPE_SYSTEM);
  if (rc != 0 && boottrace) {
    printf("setscope() => rc=%d\n", rc);
    printf("%d=EINVAL  %d=ENOTSUP\n", EINVAL, ENOTSUP);
  }
  return true;
}

word create(word dcb, word* d, word devid) {
  lock_dev();
  DevObj* old = lookup(dcb);
  if (old && old->running) {
    unlock_dev();
    printf("Devc_create: dev=%d already has a running device\n", devid);
    return 0;
  }
  if (old) freeslot(old);
  word i = 1;
  while (i <= devtabsize && devtab[i].inuse) i++;
  if (i > devtabsize || pthread_cond_init(&devtab[i].cv, nullptr) != 0) {
    unlock_dev();
    printf("devcommand: malloc failed\n");
    return 0;
  }
  DevObj* o = &devtab[i];
  o->inuse = true;
  o->running = false;
  o->dcb = dcb;
  d[dcb_cv] = i;
  d[dcb_thread] = i;
  unlock_dev();

  pthread_attr_t attr;
  bool have_attr = prepare_attrs(&attr);

  int (*body)(word*) = nullptr;
  word type = d[dcb_type];
  switch (type) {
    case Devt_clk: body = clkcode; break;
    case Devt_ttyin: body = ttyincode; break;
    case Devt_ttyout: body = ttyoutcode; break;
    case Devt_fileop: body = fileopcode; break;
    case Devt_tcp: body = tcpdevcode; break;
    case Devt_conin: body = conincode; break;
    case Devt_conout: body = conoutcode; break;
    default:
      if (have_attr) pthread_attr_destroy(&attr);
      printf("Devc_create: Unknown device type %d\n", type);
      return 0;
  }

  lock_dev();
  o->body = body;
  o->dcbp = d;
  o->running = true;
  unlock_dev();
  pthread_t th;
  int rc = devthread_create(&th, have_attr ? &attr : nullptr, devthread, o);
  if (rc != 0) rc = devthread_create(&th, nullptr, devthread, o);
  if (have_attr) pthread_attr_destroy(&attr);
  if (rc != 0) {
    lock_dev();
    o->running = false;
    unlock_dev();
    printf("Devc_create: rc=%d\n", rc);
    printf("EAGAIN=%d EINVAL=%d EPERM=%d\n", EAGAIN, EINVAL, EPERM);
    printf("Devc_create: Unable to create thread for dev=%d\n", devid);
    return 0;
  }
  lock_dev();
  o->thread = th;
  unlock_dev();
  if (pthread_detach(th) != 0) {
    printf("Devc_create: Unable to detach thread for dev=%d\n", devid);
    return 0;
  }
  return 1;
}

word destroy(word dcb, word* d) {
  lock_dev();
  DevObj* o = lookup(dcb);
  if (!o) {
    unlock_dev();
    printf("devcommand: no device at DCB %d for command %d\n", dcb, Devc_destroy);
    return 0;
  }
  pthread_cond_signal(&o->cv);
  devwords_changed_locked();
  console_input_interrupt(dcb);
  // The wait releases the mutex even when the machine program holds it: the
  // device needs it to see the command and to end. The thread's end wakes
  // it; 20 ms is the longest it sleeps before looking again.
  while (o->running) devwords_wait_locked(20);
  d[dcb_thread] = 0;
  d[dcb_cv] = 0;
  freeslot(o);
  unlock_dev();
  return 1;
}

// Signals the device of the DCB, when it still has one, and the devices
// that wait for changed words (terminal input). irq_mutex held.
void wake(word dcb) {
  if (DevObj* o = lookup(dcb)) pthread_cond_signal(&o->cv);
  devwords_changed_locked();
}

}  // namespace

void devwait() {
  if (self) pthread_cond_wait(&self->cv, &irq_mutex);
}

void postirq(word* dcb) { irqpost_locked(dcb[dcb_devid]); }

int devices_in_use() {
  pthread_mutex_lock(&irq_mutex);
  int n = 0;
  for (int i = 1; i <= devtabsize; i++) n += devtab[i].inuse;
  pthread_mutex_unlock(&irq_mutex);
  return n;
}

word devcommand(word dcb, word command, word arg) {
  if (dcb == 0 || !in_block(dcb, dcb_words)) {
    printf("devcommand: bad DCB address %d\n", dcb);
    return 0;
  }
  word* d = W + dcb;

  lock_dev();
  if (command == Devc_start) {
    word p = d[dcb_pkt];
    if (p != 0 && !pkt_ok(p)) {
      unlock_dev();
      printf("devcommand: bad packet %d in DCB %d\n", p, dcb);
      return 0;
    }
  }
  d[dcb_op] = command;
  d[dcb_arg] = arg;
  word devid = d[dcb_devid];
  bool live = lookup(dcb) != nullptr;
  unlock_dev();

  switch (command) {
    case Devc_create:
      return create(dcb, d, devid);
    case Devc_destroy:
    case Devc_start:
    case Devc_stop:
    case Devc_setintson:
      if (!live) {
        printf("devcommand: no device at DCB %d for command %d\n", dcb, command);
        return 0;
      }
      break;
    default:
      printf("devcommand: Bad device command %d\n", command);
      return 0;
  }

  switch (command) {
    case Devc_destroy:
      return destroy(dcb, d);
    case Devc_start:
      lock_dev();
      d[dcb_busy] = 0;
      wake(dcb);
      unlock_dev();
      return 1;
    case Devc_stop:
      printf("Devc_stop: dev=%d\n", devid);
      lock_dev();
      wake(dcb);
      unlock_dev();
      return 1;
    default:  // Devc_setintson
      printf("Devc_setintson: dev=%d intson set to %d\n", devid, arg);
      lock_dev();
      d[dcb_intson] = arg;
      if (arg != 0) wake(dcb);
      unlock_dev();
      return 1;
  }
}
