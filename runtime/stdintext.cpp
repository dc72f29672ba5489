/*
 * Joins command-line words into one line of text and hands it out by character or by block. The
 * readers and the remaining count share one buffer and position under a mutex; building the text
 * takes no lock, so it belongs before the first read.
 */
#include "runtime/stdintext.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

char* inbuf = nullptr;
int reattach_stdin = 0;
static size_t inbuf_pos = 0;
static pthread_mutex_t inbuf_mutex = PTHREAD_MUTEX_INITIALIZER;

void prepend_stdin(const char* str, int argc, char** argv, int i) {
  size_t words = 0, len = 0;
  if (str) { words++; len += strlen(str); }
  for (int k = i + 1; k < argc; k++) { words++; len += strlen(argv[k]); }
  if (words == 0) return;
  // One extra byte per word holds the space or line feed after it, plus the NUL: "ab" and "c" need
  // 3 + 2 + 1 = 6.
  char* buf = static_cast<char*>(malloc(len + words + 1));
  if (!buf) {
    perror("malloc");
    exit(255);
  }
  buf[0] = 0;
  if (str) strcat(buf, str);
  for (int k = i + 1; k < argc; k++) {
    if (buf[0]) strcat(buf, " ");
    strcat(buf, argv[k]);
  }
  strcat(buf, "\n");
  inbuf = buf;
  inbuf_pos = 0;
}

// Takes no lock and needs a non-null inbuf; stdintext_take calls it with the mutex held.
int inbuf_next() {
  unsigned char ch = (unsigned char)inbuf[inbuf_pos];
  if (ch == 0) return -1;
  inbuf_pos++;
  return ch;
}

int stdintext_take() {
  pthread_mutex_lock(&inbuf_mutex);
  int r = kbd_next;
  if (inbuf) {
    r = inbuf_next();
    if (r == -1 && reattach_stdin) {
      free(inbuf);
      inbuf = nullptr;
      r = kbd_next;
    }
  }
  pthread_mutex_unlock(&inbuf_mutex);
  return r;
}

int stdintext_take_block(unsigned char* buf, int n) {
  pthread_mutex_lock(&inbuf_mutex);
  int r = kbd_next;
  if (inbuf) {
    size_t left = strlen(inbuf + inbuf_pos);
    if (left > 0) {
      size_t k = left < (size_t)n ? left : (size_t)n;
      memcpy(buf, inbuf + inbuf_pos, k);
      inbuf_pos += k;
      r = (int)k;
    } else if (reattach_stdin) {
      // r still holds kbd_next here, which sends the caller to the keyboard.
      free(inbuf);
      inbuf = nullptr;
    } else {
      r = -1;
    }
  }
  pthread_mutex_unlock(&inbuf_mutex);
  return r;
}

int stdintext_left() {
  pthread_mutex_lock(&inbuf_mutex);
  int r = inbuf ? (int)strlen(inbuf + inbuf_pos) : -1;
  pthread_mutex_unlock(&inbuf_mutex);
  return r;
}
