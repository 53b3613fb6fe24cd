// The job table: keys name the work, so a second start of the same work
// finds the first. Every reply shows a copy taken under the lock, because
// the job's own task keeps changing the live record.
#include <thread>

#include "engine/base/threads.h"
#include "engine/ui/internal.h"

namespace quorl::ui {

namespace b = quorl::base;

json::Ordered JobJSON(const Job& j) {
  json::Ordered o = json::Ordered::object();
  o["status"] = j.Status;
  o["done"] = j.Done;
  o["total"] = j.Total;
  o["error"] = j.Error ? json::Ordered(*j.Error) : json::Ordered(nullptr);
  o["startedAt"] = j.StartedAt;
  if (!j.Note.empty()) o["note"] = j.Note;
  if (!j.Code.empty()) o["code"] = j.Code;
  if (j.Cancel) o["cancel"] = true;
  if (j.Cancellable) o["cancellable"] = true;
  return o;
}

std::pair<Job, std::shared_ptr<Job>> StartJob(Server& s, const std::string& key,
                                              const std::function<void(Job&)>& init) {
  Impl& st = s.State();
  std::lock_guard lk(st.mu);
  if (auto it = st.jobs.find(key); it != st.jobs.end() && it->second->Status == "running")
    return {*it->second, nullptr};
  auto j = std::make_shared<Job>();
  j->StartedAt = b::NowMillis();
  if (init) init(*j);
  st.jobs[key] = j;
  return {*j, j};
}

void UpdateJob(Server& s, const std::shared_ptr<Job>& j, const std::function<void(Job&)>& change) {
  std::lock_guard lk(s.State().mu);
  change(*j);
}

std::map<std::string, Job> JobsCopy(Server& s) {
  Impl& st = s.State();
  std::lock_guard lk(st.mu);
  std::map<std::string, Job> out;
  for (const auto& [k, j] : st.jobs) out.emplace(k, *j);
  return out;
}

void RunJobTask(Server& s, const std::shared_ptr<Job>& j, std::function<void()> work) {
  Impl& st = s.State();
  {
    std::lock_guard lk(st.tasksMu);
    ++st.tasks;
  }
  // The count keeps the server until the task's last touch (the server's
  // stop waits for it); the thread's own end is joined with the process's.
  b::ProcessThreads().Go([&s, &st, j, work = std::move(work)]() mutable {
    b::NameThread("console job");
    std::string failure;
    try {
      work();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (!failure.empty()) {
      s.Log("ui: a job failed: %s", failure);
      UpdateJob(s, j, [&](Job& jj) {
        jj.Status = "error";
        jj.Error = failure;
      });
    }
    // What the work holds goes before the server may.
    work = nullptr;
    std::lock_guard lk(st.tasksMu);
    --st.tasks;
    st.tasksCv.notify_all();
  });
}

void WaitJobTasks(Server& s) {
  Impl& st = s.State();
  std::unique_lock lk(st.tasksMu);
  st.tasksCv.wait(lk, [&] { return st.tasks == 0; });
}

}  // namespace quorl::ui
