// veltalk: joins the terminal to one TCP connection, as client or server.
// Keys go to the peer one byte each; received bytes go to the screen.
#pragma once
#include <signal.h>

// Descriptor of the connection being copied, 0 when there is none.
extern volatile sig_atomic_t connsock;
// Disposition of the interrupt signal before veltalk installed inthandler.
extern struct sigaction old_inthandler;

// Address in host byte order of a dotted address or host name; 0 when name
// is null, -1 when it is unknown. Prints "name2ipaddr: <name>" first.
int name2ipaddr(const char* name);
// Port of a number (automatic base, cut to a signed 16-bit value) or of a
// TCP service name; -1 when s is null or the name is unknown.
int name2port(const char* s);

// 1: every key is shown on the screen as it is sent (the default). 0 (-n):
// nothing is shown but what the peer sends, and each connection starts by
// asking the peer to echo (echo_request). main sets it once, before the
// first connection.
extern int local_echo;
// What veltalk -n sends first on every connection: a velmor console echoes
// the keys itself from then on.
extern const char echo_request[];

int client(int ipaddr, int port);
int server(int ipaddr, int port);
int copydata(int s);
void inthandler(int sig);

// Installs inthandler for the interrupt signal. Only the first call does
// anything.
void install_inthandler();
// Lets Return reach veltalk as 13 even on a terminal that maps carriage
// return to line feed on input.
void keep_carriage_return();
