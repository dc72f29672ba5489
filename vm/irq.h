// The interrupt FIFO: device threads post device ids, the interpreter's poll
// takes them. irq_mutex also guards the DCB words that devices share with
// the machine and root node words 7 and 8.
#pragma once
#include <pthread.h>

#include <cstdint>

#include "vm/machine.h"

// The FIFO lives in the machine state (vm/machine.h).
inline constexpr word (&irqfifov)[irqfifosize] = machine_state.irqfifov;
inline constexpr int& irqfifoq = machine_state.irqfifoq;  // write index
inline constexpr int& irqfifop = machine_state.irqfifop;  // read index
inline constexpr pthread_mutex_t& irq_mutex = machine_state.irq_mutex;
inline constexpr pthread_cond_t& irq_cv = machine_state.irq_cv;
inline constexpr pthread_cond_t& dev_cv = machine_state.dev_cv;

// Empties the FIFO (under irq_mutex). Returns 0.
int initdevices();

// Appends v; on overflow drops the oldest entry; signals irq_cv.
// The caller holds irq_mutex.
void irqpost_locked(word v);
// The same append without the signal, for a device that signals irq_cv
// itself (the terminal-output device records trace entries around it).
void irqappend_locked(word v);
// Takes the oldest entry into *v; false when empty. The caller holds irq_mutex.
bool irqtake_locked(word* v);

// Wakes every thread that waits (on dev_cv) for a change of the words the
// devices share: the machine program has released the mutex after changing
// them, a device command was given, or a device thread has ended. The
// caller holds irq_mutex.
void devwords_changed_locked();
// Waits on dev_cv for at most ms milliseconds; the caller holds irq_mutex.
// True when woken, false when the time ran out.
bool devwords_wait_locked(int ms);

// Lock and unlock of irq_mutex on behalf of the machine program
// (sys_lockirq / sys_unlockirq). While the machine program holds the mutex
// the poll (vm/poll.h) does not lock it again: its thread owns it already,
// so it reads the FIFO as it is. The unlock wakes the waiters of dev_cv:
// the program has held the mutex to change device words (an acknowledgement
// in dcb_posted, a slot emptied), and a device waiting for that change goes
// on at once.
void machine_lockirq();
void machine_unlockirq();
// True while the interpreter thread holds irq_mutex through machine_lockirq.
bool machine_holds_irq();
