// Devices: device control blocks in machine memory, the device commands,
// the device threads and their interrupt posts.
#pragma once
#include <cstdint>

#include "vm/machine.h"

// DCB words.
enum DcbWord : int {
  dcb_type = 0, dcb_devid = 1, dcb_pkt = 2, dcb_op = 3, dcb_arg = 4,
  dcb_thread = 5, dcb_cv = 6, dcb_intson = 7, dcb_posted = 8, dcb_busy = 10,
};
// Packet words.
enum PktWord : int {
  pkt_type = 2, pkt_res1 = 3, pkt_res2 = 4, pkt_arg1 = 5, pkt_arg2 = 6, pkt_arg3 = 7, pkt_arg4 = 8,
};
enum DevCommand : int { Devc_create = 1, Devc_destroy = 2, Devc_start = 3, Devc_stop = 4, Devc_setintson = 5 };
enum DevType : int { Devt_clk = 1, Devt_ttyin = 2, Devt_ttyout = 3, Devt_fileop = 4, Devt_tcp = 5 };

// The single entry for device commands: 1 when carried out, 0 on failure.
word devcommand(word dcb, word command, word arg);
