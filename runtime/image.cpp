/*
 * Lays out start-up memory in a fixed order: the host block first, then vectors carved from it
 * with getvec, then the root node's fields, stored last because they publish addresses of the
 * earlier pieces. The order of the getvec calls matters, since the root node has to land at the
 * fixed address rootnode. Failure to get the host block is the one failure returned to the caller.
 */
#include "runtime/image.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "runtime/alloc.h"
#include "runtime/filenames.h"

int mcprf(const char* format, word a, word b, word c) {
  printf(format, a, b, c);
  return 0;
}

// Low half first: 0x100000002 stores 2 in W[at] and 1 in W[at + 1].
static void put64(word at, uint64_t v) {
  W[at] = (word)(uint32_t)v;
  W[at + 1] = (word)(uint32_t)(v >> 32);
}

// Copies a name into a 16-word slot of the name-string vector. A slot holds
// 63 characters; a longer name is cut there so that it cannot spill into the
// next slot (c2b_str itself keeps up to 64).
static void putname(const char* name, word slot) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s", name);
  c2b_str(buf, slot);
}

bool build_image(const ImageConfig& cfg) {
  if (!alloc_memory(cfg.memupb, cfg.tallyupb)) return false;
  if (cfg.boottrace > 0) printf("Ombra memory (upb=%d) allocated\n", memupb);

  getvec(88);  // low memory, at 1
  word rn = getvec(100);
  if (rn + 1 != rootnode) printf("The root node was at %d not at %d\n", rn + 1, rootnode);

  // Five 16-word slots at offsets 0, 16, 32, 48 and 64; the fifth, the prefix, stays zeroed.
  rootvarstr = getvec(80);
  pathvarstr = rootvarstr + 16;
  hdrsvarstr = rootvarstr + 32;
  scriptsvarstr = rootvarstr + 48;
  prefixstr = rootvarstr + 64;
  prefixbp = mem_bytes() + 4 * (size_t)prefixstr;
  for (int i = 0; i <= 80; i++) W[rootvarstr + i] = 0;
  putname(cfg.rootvar, rootvarstr);
  putname(cfg.pathvar, pathvarstr);
  putname(cfg.hdrsvar, hdrsvarstr);
  putname(cfg.scriptsvar, scriptsvarstr);

  if (cfg.filetracing) {
    for (const char* v : {cfg.rootvar, cfg.pathvar, cfg.hdrsvar, cfg.scriptsvar}) {
      printf("Environment variable %s", v);
      const char* val = getenv(v);
      printf(" = %s\n", val ? val : "(null)");
    }
  }

  stackbase = getvec(506);
  globbase = getvec(1000);
  result2 = 0;
  if (cfg.boottrace > 0) printf("Boot's stack allocated at %d\n", stackbase);
  W[stackbase] = 500;
  for (int i = 1; i <= 506; i++) W[stackbase + i] = (word)0xABCD1234;
  if (cfg.boottrace > 0) printf("Boot's global vector allocated at %d\n", globbase);
  // Each global first holds globmarker plus its own number, so an unset one can be identified by
  // its value. The two stores below must follow this loop or it would overwrite them.
  for (int n = 0; n <= 1000; n++) W[globbase + n] = (word)(globmarker + n);
  W[globbase + 0] = 1000;
  W[globbase + gl_rootnode] = rootnode;

  // Cleared before the stores below, so fields they leave out read as 0.
  for (int f = 0; f <= 50; f++) W[rootnode + f] = 0;
  rootword(rtn_memsize) = memupb;
  rootword(rtn_tallyv) = tallyvec;
  rootword(rtn_vecstatsv) = vecstatsvec;
  rootword(rtn_vecstatsvupb) = vecstatsvupb;
  rootword(rtn_boottrace) = cfg.boottrace;
  rootword(rtn_dumpflag) = cfg.dumpflag;
  put64(rootnode + rtn_hostmem, (uint64_t)(uintptr_t)W);
  put64(rootnode + rtn_hostprf, (uint64_t)(uintptr_t)&mcprf);
  rootword(rtn_rootvar) = rootvarstr;
  rootword(rtn_pathvar) = pathvarstr;
  rootword(rtn_hdrsvar) = hdrsvarstr;
  rootword(rtn_scriptsvar) = scriptsvarstr;
  return true;
}
