// The stacks of every thread, for the console's thread dump. glibc offers
// no way to read another thread's stack, so each thread is sent a signal
// whose handler walks its own stack with the unwinder (no allocation, no
// lock) into a static buffer and posts a semaphore; the dumping thread then
// names the addresses. The executable's own functions are mostly not in
// the dynamic symbol table, so its ELF symbol table is read once from the
// file (a small reader: no Debian package symbolizes in process without
// debug-info libraries this build does not carry).
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "engine/base/threads.h"

namespace quorl::base {

namespace {

constexpr int kMaxFrames = 64;

std::atomic<int64_t> gTarget{0};
void* gFrames[kMaxFrames];
std::atomic<int> gCount{0};
sem_t gDone;

struct Walk {
  void** out;
  int n;
};

_Unwind_Reason_Code step(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  if (w->n >= kMaxFrames) return _URC_END_OF_STACK;
  const uintptr_t ip = _Unwind_GetIP(ctx);
  if (ip == 0) return _URC_END_OF_STACK;
  w->out[w->n++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

int walk(void** out) {
  Walk w{out, 0};
  _Unwind_Backtrace(step, &w);
  return w.n;
}

void onSignal(int, siginfo_t*, void*) {
  const int saved = errno;
  if (static_cast<int64_t>(::syscall(SYS_gettid)) == gTarget.load()) {
    gCount.store(walk(gFrames));
    gTarget.store(0);
    ::sem_post(&gDone);
  }
  errno = saved;
}

int dumpSignal() { return SIGRTMIN + 6; }

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::sem_init(&gDone, 0, 0);
    void* warm[kMaxFrames];
    (void)walk(warm);  // the unwinder loads its tables on first use, not in a handler
    struct sigaction sa {};
    sa.sa_sigaction = onSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(dumpSignal(), &sa, nullptr);
  });
}

// The function symbols of one ELF file, by address within it.
struct Symbols {
  bool relative = true;  // a shared object or position-independent executable
  std::map<uintptr_t, std::pair<uintptr_t, std::string>> byStart;  // start -> (size, name)
};

std::unique_ptr<Symbols> readSymbols(const std::string& path) {
  auto out = std::make_unique<Symbols>();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    ::close(fd);
    return out;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return out;
  const auto* base = static_cast<const unsigned char*>(map);
  auto inside = [&](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
      eh->e_shentsize == sizeof(Elf64_Shdr) && inside(eh->e_shoff, uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr))) {
    out->relative = eh->e_type == ET_DYN;
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB && sh[i].sh_type != SHT_DYNSYM) continue;
      if (sh[i].sh_link >= eh->e_shnum || !inside(sh[i].sh_offset, sh[i].sh_size)) continue;
      const Elf64_Shdr& strs = sh[sh[i].sh_link];
      if (!inside(strs.sh_offset, strs.sh_size)) continue;
      const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
      const size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
      for (size_t k = 0; k < count; ++k) {
        const Elf64_Sym& s = syms[k];
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || s.st_name >= strs.sh_size) continue;
        const char* name = reinterpret_cast<const char*>(base + strs.sh_offset + s.st_name);
        const size_t len = ::strnlen(name, strs.sh_size - s.st_name);
        out->byStart.emplace(s.st_value, std::make_pair(s.st_size, std::string(name, len)));
      }
    }
  }
  ::munmap(map, size);
  return out;
}

std::string demangle(const std::string& name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !d) return name;
  std::string out(d);
  std::free(d);
  return out;
}

// Names one address: the module that holds it and the function around it.
StackFrame name(uintptr_t addr, std::map<std::string, std::unique_ptr<Symbols>>& cache) {
  StackFrame f;
  f.Address = addr;
  f.Function = "??";
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(addr), &info) == 0 || !info.dli_fname) return f;
  static const void* exeBase = [] {
    Dl_info own{};
    return ::dladdr(reinterpret_cast<void*>(&Stacks), &own) != 0 ? own.dli_fbase : nullptr;
  }();
  f.Module = info.dli_fname;
  std::string file = f.Module;
  if (file.empty() || info.dli_fbase == exeBase) file = "/proc/self/exe";
  auto& syms = cache[file];
  if (!syms) syms = readSymbols(file);
  const uintptr_t at = syms->relative ? addr - reinterpret_cast<uintptr_t>(info.dli_fbase) : addr;
  auto it = syms->byStart.upper_bound(at);
  if (it != syms->byStart.begin()) {
    --it;
    if (at < it->first + std::max<uintptr_t>(it->second.first, 1)) {
      f.Function = demangle(it->second.second);
      return f;
    }
  }
  if (info.dli_sname) f.Function = demangle(info.dli_sname);
  return f;
}

}  // namespace

std::vector<ThreadStack> Stacks() {
  static std::mutex one;
  std::lock_guard lk(one);
  install();
  const int64_t self = static_cast<int64_t>(::syscall(SYS_gettid));
  std::vector<ThreadStack> out;
  std::vector<std::vector<void*>> raw;
  for (ThreadInfo& t : Threads()) {
    std::vector<void*> frames;
    if (t.Tid == self) {
      void* buf[kMaxFrames];
      const int n = walk(buf);
      frames.assign(buf + std::min(n, 1), buf + n);  // not this function itself
    } else {
      while (::sem_trywait(&gDone) == 0) {
      }  // a late answer from an earlier thread
      gCount.store(0);
      gTarget.store(t.Tid);
      if (::syscall(SYS_tgkill, ::getpid(), t.Tid, dumpSignal()) == 0) {
        timespec until{};
        ::clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 200'000'000;
        if (until.tv_nsec >= 1'000'000'000) {
          until.tv_sec += 1;
          until.tv_nsec -= 1'000'000'000;
        }
        int rc;
        while ((rc = ::sem_timedwait(&gDone, &until)) != 0 && errno == EINTR) {
        }
        if (rc == 0) {
          const int n = gCount.load();
          frames.assign(gFrames, gFrames + n);
        }
      }
      gTarget.store(0);
    }
    out.push_back(ThreadStack{std::move(t), {}});
    raw.push_back(std::move(frames));
  }
  std::map<std::string, std::unique_ptr<Symbols>> cache;
  for (size_t i = 0; i < out.size(); ++i) {
    auto& frames = raw[i];
    std::vector<StackFrame> named;
    for (size_t k = 0; k < frames.size(); ++k) {
      // Return addresses point past their call; the interrupted frame's
      // own address (the first after the signal frame) is exact, and a
      // step back stays inside its function either way.
      const uintptr_t a = reinterpret_cast<uintptr_t>(frames[k]);
      named.push_back(name(a > 0 ? a - 1 : a, cache));
    }
    // A signalled thread's walk begins in the handler: drop it and the
    // signal's return trampoline after it.
    if (out[i].Thread.Tid != self)
      for (size_t k = 0; k < named.size(); ++k)
        if (named[k].Function.find("onSignal(") != std::string::npos) {
          named.erase(named.begin(), named.begin() + static_cast<std::ptrdiff_t>(std::min(k + 2, named.size())));
          break;
        }
    out[i].Frames = std::move(named);
  }
  return out;
}

}  // namespace quorl::base
