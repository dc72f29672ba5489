// The top of every tool: runs its body and turns an exception that escapes
// it into one message on standard error and exit status 1, instead of an
// abort. Running out of memory is the usual one (a huge input under a
// memory limit).
#pragma once
#include <cstdio>
#include <exception>
#include <new>

template <class Body>
int run_tool(const char* name, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", name);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unexpected failure\n", name);
  }
  return 1;
}
