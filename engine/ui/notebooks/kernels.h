// Notebook kernels: one long-lived host Python process per notebook, so
// that a name one cell sets is there in the next cell of the same notebook.
//
// The table keeps at most QUORL_KERNEL_MAX kernels keyed by notebook id,
// starts a kernel on a notebook's first cell (the kernel program of
// pyprelude over pyhost's process runner), runs a notebook's cells strictly
// one after another, lets pollers read a running cell's output by offsets,
// stops a cell that overruns its time limit or that the user stops
// (interrupt, then kill after QUORL_KERNEL_GRACE), reaps idle kernels
// (QUORL_KERNEL_IDLE) and reports them with their memory figures.
//
// Locks, always taken in this order: the table's, a kernel's, a run's. The
// table lock is never held across a process start, a kill or the GPU
// query: a starting kernel holds its slot in the table (so the table never
// starts two for one notebook, and the slot counts toward the limit) while
// its process starts outside the lock. A notebook's runs are chained by
// signals, not by a lock.
//
// Internal to engine/ui (the notebook routes and their tests).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "engine/base/base.h"
#include "engine/json/json.h"

namespace quorl::pyhost {
class Proc;
}

namespace quorl::ui {

class Server;

// QUORL_KERNEL_MAX: a whole number >= 0 (0: no kernels); else 4.
int64_t KernelMax();
// QUORL_KERNEL_IDLE: positive seconds or a duration text; else 30 minutes.
base::Duration KernelIdle();
// QUORL_KERNEL_GRACE: as KernelIdle; else 5 seconds.
base::Duration KernelGrace();

using WallTime = std::chrono::system_clock::time_point;

// What the table takes from its server; tests replace the seams.
struct KernelHooks {
  std::function<std::string()> APIBase;
  base::Log Log;
  // The clock of start, use, finish and idle times; unset: the system clock.
  std::function<WallTime()> Now;
  // Delivers an interrupt to a kernel's process; unset: Proc::Interrupt.
  std::function<base::Status(pyhost::Proc&)> Interrupt;
  // MiB of GPU memory per pid; unset: pyhost::GPUMemoryByPid().
  std::function<std::map<int, int64_t>()> GPUMemory;
};

// A signal closed once; any number of waiters.
class Signal {
 public:
  void Close();
  bool Closed();
  void Wait();
  // True when closed within `d`.
  bool WaitFor(base::Duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct KernelRun;
struct Kernel;

class KernelTable {
 public:
  explicit KernelTable(KernelHooks hooks);
  // Stops every kernel and waits for the table's tasks.
  ~KernelTable();
  KernelTable(const KernelTable&) = delete;
  KernelTable& operator=(const KernelTable&) = delete;

  // Queues a cell in the notebook's kernel (started when there is none) and
  // answers its run id at once; or the refusal {"error": …}.
  std::variant<int64_t, json::Value> StartRun(const std::string& notebook, const std::string& name,
                                             const std::string& source, base::Duration timeout);
  // StartRun, then the run's result once it is done.
  json::Value RunInKernel(const std::string& notebook, const std::string& name, const std::string& source,
                          base::Duration timeout);
  // "none", "idle" or "interrupting".
  std::string Interrupt(const std::string& notebook);
  // Removes the notebook's kernel and kills its process; false when none.
  bool Restart(const std::string& notebook);
  // A run's state, its live output from the offsets, or its result.
  json::Value Output(int64_t id, int64_t outFrom, int64_t errFrom);
  // The variables the notebook's kernel last reported.
  json::Value Vars(const std::string& notebook);
  // One report row per kernel, oldest first, with RSS and GPU memory.
  json::Value List();
  // One pass of the reaper: removes and kills every kernel idle for more
  // than KernelIdle() by the hooks' clock, never a busy one. How many.
  int ReapOnce();
  // Kills every kernel and stops the reaper; runs still waiting end with
  // the kernel gone. Waits for every task of the table. Idempotent.
  void StopAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The server's table, made on first use.
std::shared_ptr<KernelTable> Kernels(Server& s);
// Stops the server's kernels when it has a table (shutdown).
void StopKernels(Server& s);

// What the server keeps for its notebooks: the kernel table, made on first
// use.
struct NotebooksState {
  std::mutex kernelsMu;
  std::shared_ptr<KernelTable> kernels;
};

// ---- the notebook and kernel routes (notebooks.cpp)
class Call;
void notebooksRoute(Call& c);
void notebookRoute(Call& c);
void notebookSaveRoute(Call& c);
void notebookDeleteRoute(Call& c);
void runPythonRoute(Call& c);
void kernelOutputRoute(Call& c);
void kernelVarsRoute(Call& c);
void kernelInterruptRoute(Call& c);
void kernelRestartRoute(Call& c);
void kernelsRoute(Call& c);

}  // namespace quorl::ui
