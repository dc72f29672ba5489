#include "services/sysnames.h"

#include "vm/abi.h"

const SysName sysnames[] = {
    {sysno::setcount, "setcount"}, {sysno::stop, "stop"}, {sysno::loadregs, "loadregs"},
    {sysno::saveregs, "saveregs"}, {sysno::setst, "setst"}, {sysno::settracing, "settracing"},
    {sysno::setwatch, "setwatch"}, {sysno::tally, "sys_tally"}, {sysno::interpret, "sys_interpret"},
    {sysno::conin, "sys_conin"}, {sysno::conout, "sys_conout"}, {sysno::read, "sys_read"},
    {sysno::write, "sys_write"}, {sysno::openread, "sys_openread"}, {sysno::openwrite, "sys_openwrite"},
    {sysno::close, "sys_close"}, {sysno::del, "sys_delete"}, {sysno::rename, "sys_rename"},
    {sysno::openappend, "sys_openappend"}, {sysno::getvec, "sys_getvec"}, {sysno::freevec, "sys_freevec"},
    {sysno::loadseg, "sys_loadseg"}, {sysno::globin, "sys_globin"}, {sysno::unloadseg, "sys_unloadseg"},
    {sysno::muldiv, "sys_muldiv"}, {sysno::intflag, "sys_intflag"}, {sysno::setraster, "sys_setraster"},
    {sysno::cputime, "sys_cputime"}, {sysno::filedate, "sys_filedate"}, {sysno::setprefix, "sys_setprefix"},
    {sysno::getprefix, "sys_getprefix"}, {sysno::none0_a, "none0"}, {sysno::none1_a, "none1"},
    {sysno::none0_b, "none0"}, {sysno::none0_c, "none0"}, {sysno::seek, "sys_seek"}, {sysno::tell, "sys_tell"},
    {sysno::waitirq, "sys_waitirq"}, {sysno::lockirq, "sys_lockirq"}, {sysno::unlockirq, "sys_unlockirq"},
    {sysno::devcommand, "sys_devcommand"}, {sysno::timestamp, "sys_timestamp"},
    {sysno::filesize, "sys_filesize"}, {sysno::openupdate, "sys_openupdate"}, {sysno::getword, "sys_getword"},
    {sysno::putword, "sys_putword"}, {sysno::shell, "sys_shell"}, {sysno::getpid, "sys_getpid"},
    {sysno::dumpmem, "sys_dumpmem"}, {sysno::callnative, "sys_callnative"}, {sysno::none0_d, "none0"},
    {sysno::addword, "sys_addword"}, {sysno::gpio, "sys_gpio"}, {sysno::msecdelay, "sys_msecdelay"},
    {sysno::none0_e, "none0"}, {sysno::none1_b, "none1"}, {sysno::trpush, "sys_trpush"},
    {sysno::settrcount, "sys_settrcount"}, {sysno::gettrval, "sys_gettrval"},
    {sysno::getresult2, "sys_getresult2"}, {sysno::pollch, "sys_pollch"},
    {sysno::startuptext, "sys_startuptext"}, {sysno::userrun, "sys_userrun"}, {sysno::password, "sys_password"},
    {sysno::utcdate, "sys_utcdate"}, {0, nullptr},
};

const char* sys_name(int32_t n) {
  for (const SysName* s = sysnames; s->name; s++)
    if (s->number == n) return s->name;
  return nullptr;
}
