// Devices: device control blocks in machine memory, the device commands,
// the device threads and their interrupt posts.
//
// A device is one detached host thread that serves one request packet at a
// time and posts its device id into the interrupt FIFO when it has finished.
// The DCB and the packets live in machine memory and belong to the resident
// system; the host objects of a device (its condition variable and thread
// handle) live in a bounded host-side table, and DCB words 5 and 6 hold the
// index (1..devtabsize) of the device's slot, never a host pointer.
#pragma once
#include <pthread.h>

#include <cstdint>

#include "base/console.h"
#include "vm/machine.h"

// DCB words.
enum DcbWord : int {
  dcb_type = 0, dcb_devid = 1, dcb_pkt = 2, dcb_op = 3, dcb_arg = 4,
  dcb_thread = 5, dcb_cv = 6, dcb_intson = 7, dcb_posted = 8, dcb_busy = 10,
};
constexpr word dcb_words = 11;
// Packet words.
enum PktWord : int {
  pkt_type = 2, pkt_res1 = 3, pkt_res2 = 4, pkt_arg1 = 5, pkt_arg2 = 6, pkt_arg3 = 7, pkt_arg4 = 8,
};
constexpr word pkt_words = 9;
constexpr word pkt_dump_words = 11;  // the file-operation device's dump
enum DevCommand : int { Devc_create = 1, Devc_destroy = 2, Devc_start = 3, Devc_stop = 4, Devc_setintson = 5 };
enum DevType : int {
  Devt_clk = 1, Devt_ttyin = 2, Devt_ttyout = 3, Devt_fileop = 4, Devt_tcp = 5,
  // The resident system's block console devices (6 stays unknown).
  Devt_conin = 7, Devt_conout = 8,
};
// Packet types of the TCP device.
enum TcpPktType : int {
  Tcp_name2ipaddr = 1, Tcp_name2port = 2, Tcp_socket = 3, Tcp_reuseaddr = 4, Tcp_sndbufsz = 5,
  Tcp_rcvbufsz = 6, Tcp_bind = 7, Tcp_connect = 8, Tcp_listen = 9, Tcp_accept = 10,
  Tcp_recv = 11, Tcp_send = 12, Tcp_close = 13,
};

// Slots in the host-side device table; Devc_create fails with
// "devcommand: malloc failed" when all are in use.
constexpr int devtabsize = 256;

// Boot tracing (set by start-up): two thread-attribute messages of
// Devc_create are printed only when it is non-zero.
extern int boottrace;

// The single entry for device commands: 1 when carried out, 0 on failure.
// dcb is the DCB's word address. Runs on the interpreter thread; may block
// (Devc_destroy waits until the device thread has ended).
word devcommand(word dcb, word command, word arg);

// Appends the DCB's current dcb_devid to the interrupt FIFO and signals
// irq_cv. The caller holds irq_mutex.
void postirq(word* dcb);

// Device thread bodies: each takes the host pointer to word 0 of its DCB and
// returns 0 when the thread ends.
int clkcode(word* dcb);
int ttyincode(word* dcb);
int ttyoutcode(word* dcb);
int fileopcode(word* dcb);
int tcpdevcode(word* dcb);
int conincode(word* dcb);
int conoutcode(word* dcb);

// The byte ranges of the block console: count bytes from byte address
// 4 * buf + off, all inside the machine memory (else -1, nothing touched).
// console_write_range writes them to standard output in one write (after
// what standard output's buffer holds) and gives the number written, fewer
// when the write failed. console_read_range fills them from the start-up
// text (*from_text = 1) or, after its end, from what standard input has
// (*from_text = 0; blocks for at least one byte, waiting beside wakefd when
// that is not -1): the number read, 0 at the end of input, -2 when woken
// through wakefd. count must be at least 1 for a read.
word console_write_range(word buf, word off, word count);
word console_read_range(word buf, word off, word count, word* from_text, int wakefd);
// Ends the wait for input of the console-input device of the DCB (for
// Devc_destroy). irq_mutex held.
void console_input_interrupt(word dcb);

// TCP look-ups of the machine string at word address a: the values packet
// types 1 and 2 put into pkt_res1. name2ipaddr: 0 for a = 0, the IPv4
// address in host order, -1 when unknown. name2port: -1 for a = 0, the
// port (a number truncated to 16 bits and sign-extended, or a TCP service's
// port), -1 when unknown. A name of more than 127 characters, one that does
// not lie inside the host block or one with a zero byte in it gives -1.
word name2ipaddr(word a);
word name2port(word a);

// For the thread bodies.
// Waits on the calling device thread's own condition variable; the caller
// holds irq_mutex (as with pthread_cond_wait).
void devwait();
// True when p names a packet of n words inside the host block (0 = none).
inline bool pkt_ok(word p, word n = pkt_words) { return p != 0 && in_block(p, n); }

// The call that starts device threads (tests replace it to make creation fail).
using DevThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern DevThreadCreate devthread_create;

// Where the terminal-input device takes its characters before the keyboard
// (installed at start-up). While none is installed it reads the keyboard.
extern ConsoleTextSource ttyin_text;
// The same text in blocks, for the console-input device; while none is
// installed it reads standard input.
extern ConsoleTextBlockSource conin_text;

// How many waits of terminal-input devices have run their full period
// without being woken (for tests).
long ttyin_timed_out_waits();

// Number of device-table slots in use (for tests).
int devices_in_use();
