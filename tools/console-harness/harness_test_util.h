// A console-harness process for tests: started with its arguments, its two
// ports read from the line it prints, stopped (its input closed, then
// waited for) when the object goes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quorl::harness::testing {

struct HarnessProcess {
  pid_t pid = -1;
  int in = -1;  // the harness's standard input: closing it stops the node
  int64_t api = 0, wire = 0;

  HarnessProcess(const std::string& program, std::vector<std::string> args) {
    int inp[2], outp[2];
    // Closed on exec, so that a harness started later does not hold this
    // one's input open.
    if (::pipe2(inp, O_CLOEXEC) != 0 || ::pipe2(outp, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    args.insert(args.begin(), program);
    // Built before the fork: the child of a threaded process only execs.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(inp[0], 0);
      ::dup2(outp[1], 1);
      ::close(inp[1]);
      ::close(outp[0]);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(inp[0]);
    ::close(outp[1]);
    in = inp[1];
    std::string line;
    char ch;
    while (::read(outp[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(outp[0]);
    long long a = 0, w = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "api=%lld wire=%lld", &a, &w), 2) << line;
    api = a;
    wire = w;
  }
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;
  ~HarnessProcess() {
    if (in >= 0) ::close(in);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(api); }
  std::string URL(const std::string& path) const { return Base() + path; }
};

}  // namespace quorl::harness::testing
