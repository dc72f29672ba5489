// veltalk [-n] [-h host] [-p port]: client of host, or server on every
// local address when no host is given; the port defaults to 9000. -n: no
// local echo, the peer is asked to echo.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/kblib.h"
#include "connector/veltalk.h"

int main(int argc, char** argv) {
  connsock = 0;
  const char* host = nullptr;
  const char* portname = nullptr;

  opterr = 0;  // report bad options with the usage line only
  int c;
  while ((c = getopt(argc, argv, "h:p:n")) != -1) {
    switch (c) {
      case 'h': host = optarg; break;
      case 'p': portname = optarg; break;
      case 'n': local_echo = 0; break;
      default:
        printf("usage: veltalk [-h host] [-p port]\n");
        return 0;
    }
  }

  // Unknown names are not reported: they give -1 and the program goes on.
  int ipaddr = name2ipaddr(host);
  int port = name2port(portname ? portname : "9000");
  fflush(stdout);

  // The handler goes in before raw mode, so that no interrupt can leave the
  // terminal in raw mode.
  install_inthandler();
  install_terminal_signals();
  init_keyb();
  keep_carriage_return();

  if (host) client(ipaddr, port);
  else server(ipaddr, port);

  close_keyb();
  printf("\nconnection closed\n");
  fflush(stdout);
  return 0;  // the terminal modes come back through kblib's exit handler
}
