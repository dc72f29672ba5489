// abivelh: writes abi.velh, the host's fixed numbers that the resident
// system's Vel sources use (low-memory cells, root node words, register
// block and control block offsets, device and packet words), taken from the
// host's own headers, so that the kernel and the shell cannot drift from
// the host. Run by the build:
//   abivelh OUT
// OUT is written only when its contents change (programs importing it are
// then not rebuilt for nothing), through a temporary file renamed over it.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/outfile.h"
#include "devices/devices.h"
#include "tools/common/toolmain.h"
#include "vm/abi.h"

namespace {

// One line of the header: a Vel name, its value and what it is. A row with
// no name is a comment line of its own (a group's title, or a blank line).
struct Row {
  const char* name;
  long value;
  const char* what;
};

// The names are those the resident system's sources already use.
const Row rows[] = {
    {nullptr, 0, "Low memory."},
    {"W_WATCHADDR", watch_addr_cell, "a watch stop: the watched word's address"},
    {"W_FAULTADDR", fault_addr_cell, "an address fault (code 12): the address"},
    {"W_SIGPC", boot_regs + r_pc, "the boot register block's PC, written by an interrupt-key stop"},
    {"W_IRQREGS", irq_saved_regs, "the interrupted program's register block"},
    {"W_ISRP", irq_routine_regs + r_p, "the interrupt routine's P"},
    {"W_ISRG", irq_routine_regs + r_g, "the interrupt routine's G"},
    {"W_ISRPC", irq_routine_regs + r_pc, "the interrupt routine's PC"},
    {nullptr, 0, ""},
    {nullptr, 0, "Root node words (their machine addresses)."},
    {"RTN_CRNTASK", rootnode + rtn_crntask, "the running task's control block (the host reads its name)"},
    {"RTN_TIMER", rootnode + rtn_timer, "the timer record the poll watches, 0 for none"},
    {"RTN_MEMSIZE", rootnode + rtn_memsize, "the machine's size in words"},
    {"RTN_DUMPFLAG", rootnode + rtn_dumpflag, "non-zero: a failed task writes the memory dump"},
    {"RTN_DAYS", rootnode + rtn_days, "the date stamp: days"},
    {"RTN_MSECS", rootnode + rtn_msecs, "the date stamp: milliseconds into the day"},
    {nullptr, 0, ""},
    {nullptr, 0, "Globals with a meaning for the host."},
    {"G_RESULT2", gl_result2, "the second result"},
    {"G_EXIT", gl_exitcode, "the process exit status when the machine stops"},
    {nullptr, 0, ""},
    {nullptr, 0, "A register block."},
    {"R_A", r_a, nullptr},
    {"R_B", r_b, nullptr},
    {"R_C", r_c, nullptr},
    {"R_P", r_p, nullptr},
    {"R_G", r_g, nullptr},
    {"R_ST", r_st, nullptr},
    {"R_PC", r_pc, nullptr},
    {"R_COUNT", r_count, nullptr},
    {"R_MW", r_mw, nullptr},
    {nullptr, 0, ""},
    {nullptr, 0, "The words of a task control block that the host reads."},
    {"T_REGS", tcb_regs, "the task's register block, from here"},
    {"T_NAME", tcb_name, "the task's name (four words), from here"},
    {nullptr, 0, ""},
    {nullptr, 0, "The allocator's blocks: a trailer word lies this far before the block's end."},
    {"AT_NAME", at_name, "four words: the allocating task's name"},
    {nullptr, 0, ""},
    {nullptr, 0, "Device control blocks."},
    {"DCB_TYPE", dcb_type, nullptr},
    {"DCB_DEVID", dcb_devid, nullptr},
    {"DCB_PKT", dcb_pkt, nullptr},
    {"DCB_INTSON", dcb_intson, nullptr},
    {"DCB_POSTED", dcb_posted, nullptr},
    {"DCB_BUSY", dcb_busy, nullptr},
    {"DCB_UPB", dcb_words - 1, "a DCB's upper bound"},
    {nullptr, 0, ""},
    {nullptr, 0, "Packets (words 0 and 1 are the system's own)."},
    {"PKT_TYPE", pkt_type, nullptr},
    {"PKT_RES1", pkt_res1, nullptr},
    {"PKT_RES2", pkt_res2, nullptr},
    {"PKT_ARG1", pkt_arg1, nullptr},
    {"PKT_ARG2", pkt_arg2, nullptr},
    {"PKT_ARG3", pkt_arg3, nullptr},
    {"PKT_ARG4", pkt_arg4, nullptr},
    {"PKT_UPB", pkt_words - 1, "a packet's upper bound"},
    {nullptr, 0, ""},
    {nullptr, 0, "Device commands (system call devcommand) and device types."},
    {"DEVC_CREATE", Devc_create, nullptr},
    {"DEVC_DESTROY", Devc_destroy, nullptr},
    {"DEVC_START", Devc_start, nullptr},
    {"DEVT_TTYIN", Devt_ttyin, nullptr},
    {"DEVT_TTYOUT", Devt_ttyout, nullptr},
    {"DEVT_TCP", Devt_tcp, nullptr},
    {nullptr, 0, ""},
    {nullptr, 0, "Packet types of the TCP device."},
    {"TCP_NAME2IPADDR", Tcp_name2ipaddr, nullptr},
    {"TCP_SOCKET", Tcp_socket, nullptr},
    {"TCP_REUSEADDR", Tcp_reuseaddr, nullptr},
    {"TCP_BIND", Tcp_bind, nullptr},
    {"TCP_LISTEN", Tcp_listen, nullptr},
    {"TCP_ACCEPT", Tcp_accept, nullptr},
    {"TCP_RECV", Tcp_recv, nullptr},
    {"TCP_SEND", Tcp_send, nullptr},
    {"TCP_CLOSE", Tcp_close, nullptr},
};

std::string header() {
  std::string out =
      "// abi.velh: generated at build time by abivelh from the host's headers\n"
      "// (vm/abi.h, devices/devices.h); change the numbers there.\n";
  for (const Row& r : rows) {
    if (!r.name) {
      out += *r.what ? std::string("\n// ") + r.what + "\n" : "";
      continue;
    }
    out += "const " + std::string(r.name) + " = " + std::to_string(r.value) + ";";
    if (r.what) out += std::string("  // ") + r.what;
    out += "\n";
  }
  return out;
}

const char* usage_text =
    "usage: abivelh OUT\n"
    "Writes the Vel header of the host's fixed numbers (abi.velh) to OUT,\n"
    "leaving OUT alone when it already says the same.\n"
    "Exit status: 0 written or unchanged, 1 OUT could not be written, 2 bad command line.\n";

}  // namespace

int main(int argc, char** argv) {
  return run_tool("abivelh", [&]() -> int {
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
      std::fputs(usage_text, stdout);
      return 0;
    }
    if (argc != 2 || argv[1][0] == '-') {
      std::fprintf(stderr, "abivelh: %s\n%s", argc != 2 ? "give one output file" : "unknown option", usage_text);
      return 2;
    }
    const std::string path = argv[1];
    const std::string text = header();
    std::ifstream old(path, std::ios::binary);
    if (old) {
      std::stringstream ss;
      ss << old.rdbuf();
      if (ss.str() == text) return 0;
    }
    std::string err = write_output(path, text, {});
    if (!err.empty()) {
      std::fprintf(stderr, "abivelh: %s\n", err.c_str());
      return 1;
    }
    return 0;
  });
}
