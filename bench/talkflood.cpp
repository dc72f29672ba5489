// veltalk's receive path: a loopback peer sends BYTES bytes to a veltalk
// client whose standard output is a pipe read by this program, and the time
// from the connection to the last byte on veltalk's output gives bytes per
// second. Each veltalk named is measured in turn, in the same run.
//   talkflood BYTES VELTALK...
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

static double flood(const char* veltalk, size_t bytes) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(ls, (sockaddr*)&sa, sizeof sa) != 0 || listen(ls, 1) != 0) return -1;
  getsockname(ls, (sockaddr*)&sa, &len);
  std::string port = std::to_string(ntohs(sa.sin_port));
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    execl(veltalk, veltalk, "-h", "127.0.0.1", "-p", port.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(out[1]);
  int peer = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  close(ls);
  auto t0 = std::chrono::steady_clock::now();
  std::thread sender([&] {
    std::string chunk(65536, 'x');
    size_t left = bytes;
    while (left > 0) {
      ssize_t n = send(peer, chunk.data(), left < chunk.size() ? left : chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      left -= (size_t)n;
    }
  });
  size_t seen = 0;
  char buf[65536];
  while (seen < bytes) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) seen += buf[i] == 'x';
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sender.join();
  close(peer);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  return seen == bytes ? bytes / secs : -1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: talkflood BYTES VELTALK...\n");
    return 2;
  }
  size_t bytes = std::strtoull(argv[1], nullptr, 10);
  for (int i = 2; i < argc; i++) {
    double r = flood(argv[i], bytes);
    std::printf("%s: %zu bytes, %.0f bytes/s\n", argv[i], bytes, r);
  }
  return 0;
}
