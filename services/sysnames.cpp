#include "services/sysnames.h"

const SysName sysnames[] = {
    {-1, "setcount"}, {0, "stop"}, {1, "loadregs"}, {2, "saveregs"}, {3, "setst"}, {4, "settrace"},
    {5, "setwatch"}, {6, "sys_tally"}, {7, "sys_interpret"}, {10, "sys_conin"}, {11, "sys_conout"},
    {12, "sys_read"}, {13, "sys_write"}, {14, "sys_openread"}, {15, "sys_openwrite"}, {16, "sys_close"},
    {17, "sys_delete"}, {18, "sys_rename"}, {19, "sys_openappend"}, {21, "sys_getvec"},
    {22, "sys_freevec"}, {23, "sys_loadseg"}, {24, "sys_globin"}, {25, "sys_unloadseg"},
    {26, "sys_muldiv"}, {28, "sys_intflag"}, {29, "sys_setraster"}, {30, "sys_cputime"},
    {31, "sys_filedate"}, {32, "sys_setprefix"}, {33, "sys_getprefix"}, {34, "none0"}, {35, "none1"},
    {36, "none0"}, {37, "none0"}, {38, "sys_seek"}, {39, "sys_tell"}, {40, "sys_waitirq"},
    {41, "sys_lockirq"}, {42, "sys_unlockirq"}, {43, "sys_devcommand"}, {44, "sys_timestamp"},
    {46, "sys_filesize"}, {47, "sys_openupdate"}, {48, "sys_getword"}, {49, "sys_putword"},
    {50, "sys_shell"}, {51, "sys_getpid"}, {52, "sys_dumpmem"}, {53, "sys_callnative"}, {54, "none0"},
    {55, "sys_addword"}, {56, "sys_gpio"}, {57, "sys_msecdelay"}, {58, "none0"}, {59, "none1"},
    {60, "sys_trpush"}, {61, "sys_settrcount"}, {62, "sys_gettrval"}, {63, "sys_getresult2"},
    {64, "sys_pollch"}, {135, "sys_utcdate"}, {0, nullptr},
};

const char* sys_name(int32_t n) {
  for (const SysName* s = sysnames; s->name; s++)
    if (s->number == n) return s->name;
  return nullptr;
}
