// The file-operation device: the full command and packet protocol of a
// device, answering packet types 1 and 2 with fixed results and dumping any
// other packet.
//
// Choices made here: the dump prints the packet's words 0 to 10 but stops
// at the top of the host block (a packet whose nine words fit but whose
// last two dump words would not gets fewer lines); a dcb_pkt that does not
// name a packet inside the host block counts as no packet.
#include <cstdio>

#include "devices/devices.h"
#include "vm/hostwrite.h"
#include "vm/irq.h"

static void serve(word p, word devid) {
  word type = W[p + pkt_type];
  switch (type) {
    case 1: W[p + pkt_res1] = 123; break;
    case 2: W[p + pkt_res1] = 234; break;
    default:
      printf("fileopdev: Unknown pkt type %d in Devc_start dev %d\n", type, devid);
      printf("pkt=%d\n", p);
      for (int i = 0; i < pkt_dump_words && in_block(p + i); i++) printf("%2i: %d\n", i, W[p + i]);
      break;
  }
  note_machine_write(p, pkt_words);
}

int fileopcode(word* d) {
  pthread_mutex_lock(&irq_mutex);
  const word devid = d[dcb_devid];
  for (;;) {
    word op = d[dcb_op];
    d[dcb_op] = 0;
    switch (op) {
      case 0:
      case Devc_create:
        break;
      case Devc_destroy:
        pthread_mutex_unlock(&irq_mutex);
        printf("fileopdev %d thread committing suicide\n", devid);
        return 0;
      case Devc_start: {
        word p = d[dcb_pkt];
        if (pkt_ok(p)) {
          pthread_mutex_unlock(&irq_mutex);
          serve(p, devid);
          pthread_mutex_lock(&irq_mutex);
          if (d[dcb_intson] != 0) postirq(d);
        }
        break;
      }
      default:
        printf("fileop: Unknown op %d\n", op);
        break;
    }
    pthread_mutex_unlock(&irq_mutex);
    pthread_mutex_lock(&irq_mutex);
    while (d[dcb_op] == 0) devwait();
  }
}
