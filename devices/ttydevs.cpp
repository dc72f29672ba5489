// The clock, terminal-input and terminal-output devices.
//
// Choices made here:
//  - The terminal-input device stores its first -3 into rtn_kbdch with
//    irq_mutex held, like every later access to the root node words.
//  - The start-up text and the console system call share one read position
//    through the installed text source (ttyin_text), which locks the text
//    itself; the device reads the keyboard (Readch) only when that says there
//    is no text (any more).
//  - A dcb_pkt that does not name a packet inside the host block counts as
//    no packet.
//  - The terminal-input device's waits (20 ms for the slot to empty, 10 ms
//    for a completion to become possible) are waits on dev_cv, which the
//    machine program's release of irq_mutex (sys_unlockirq) and every device
//    command broadcast: an acknowledgement or an emptied slot made under the
//    mutex lets the device go on at once, and the periods are only the
//    longest a wait lasts. The waits that ran out are counted (for tests).
#include <atomic>
#include <cstdio>

#include "base/kblib.h"
#include "base/tracevec.h"
#include "devices/devices.h"
#include "vm/hostwrite.h"
#include "vm/irq.h"

ConsoleTextSource ttyin_text = nullptr;

static std::atomic<long> ttyin_timeouts{0};
long ttyin_timed_out_waits() { return ttyin_timeouts.load(); }

// One wait of the terminal-input device for changed words; irq_mutex held.
static void ttyin_wait(int ms) {
  if (!devwords_wait_locked(ms)) ttyin_timeouts.fetch_add(1, std::memory_order_relaxed);
}

int clkcode(word* d) {
  pthread_mutex_lock(&irq_mutex);
  while (d[dcb_op] != Devc_destroy) devwait();
  pthread_mutex_unlock(&irq_mutex);
  return 0;
}

// The next character of the start-up text, or of the keyboard.
static int next_input_char() {
  int ch = ttyin_text ? ttyin_text() : kbd_next;
  if (ch == kbd_next) ch = Readch();
  return ch;
}

int ttyincode(word* d) {
  word& kbdch = rootword(rtn_kbdch);
  word& kbdhold = rootword(rtn_kbdhold);

  pthread_mutex_lock(&irq_mutex);
  kbdch = -3;
  pthread_mutex_unlock(&irq_mutex);

  for (;;) {
    // Wait until the slot is empty.
    pthread_mutex_lock(&irq_mutex);
    while (kbdch != -3) ttyin_wait(20);
    pthread_mutex_unlock(&irq_mutex);

    bool slot_empty;
    do {
      int ch = next_input_char();  // may block; no lock held
      pthread_mutex_lock(&irq_mutex);
      kbdch = ch;
      // Hold the character until it is delivered in a packet or taken by
      // the resident system; a pending destroy waits for one completion.
      while (kbdch != -3 || d[dcb_op] == Devc_destroy) {
        word p = d[dcb_pkt];
        if (d[dcb_intson] != 0 && pkt_ok(p) && d[dcb_posted] == 0 && kbdhold == 0) {
          host_put_word(p + pkt_res2, 0);
          host_put_word(p + pkt_res1, ch);
          kbdch = -3;
          postirq(d);
          d[dcb_posted] = -1;
          if (d[dcb_op] == Devc_destroy) {
            pthread_mutex_unlock(&irq_mutex);
            return 0;
          }
          break;
        }
        ttyin_wait(10);
      }
      slot_empty = kbdch == -3;
      pthread_mutex_unlock(&irq_mutex);
    } while (slot_empty);
  }
}

int ttyoutcode(word* d) {
  for (;;) {
    pthread_mutex_lock(&irq_mutex);
    word p;
    for (;;) {
      if (d[dcb_op] == Devc_destroy) {
        pthread_mutex_unlock(&irq_mutex);
        return 0;
      }
      p = d[dcb_pkt];
      if (pkt_ok(p) && d[dcb_busy] == 0) break;
      devwait();
    }
    d[dcb_busy] = 1;
    word ch = W[p + pkt_arg1];
    pthread_mutex_unlock(&irq_mutex);

    if (ch >= 0) {
      fputc(ch & 255, stdout);
      fflush(stdout);
    }

    pthread_mutex_lock(&irq_mutex);
    if (d[dcb_op] == Devc_destroy) {
      pthread_mutex_unlock(&irq_mutex);
      return 0;
    }
    // Until interrupts are on not even a destroy is seen.
    while (d[dcb_intson] == 0) devwait();
    d[dcb_busy] = 1;
    irqappend_locked(d[dcb_devid]);
    trpush((int32_t)0xF3000000);
    pthread_cond_signal(&irq_cv);
    trpush((int32_t)0xF3000001);
    pthread_mutex_unlock(&irq_mutex);
  }
}
