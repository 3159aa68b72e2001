/*
 * Runs work items on a shared pool of detached worker threads that grows on demand up to
 * kMaxWorkers and never shrinks. IoQueueWorkItem marks the item queued, takes a device reference
 * and posts a job through PostWork. A worker clears the mark, runs the routine and drops the
 * reference. WaitWorkIdle blocks until the queue is empty and no job is running.
 */
#include "platform/kernel/workitem.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/kernel/pool.h"
#include "platform/kernel/violations.h"
#include "platform/nt/scheduling.h"

struct IO_WORKITEM {
  DEVICE_OBJECT* device;
  bool queued;  // queued and its routine not yet started (atomic access)
};

namespace {

constexpr ULONG kWorkTag = PoolTag("IoWk");
constexpr int kMaxWorkers = vorn::kernel::kSystemWorkerThreads;

struct Workers {
  std::mutex lock;
  std::condition_variable cv, idle_cv;
  std::deque<std::function<void()>> jobs;
  // Threads started so far; they never exit, so this count only grows.
  int threads = 0;
  int idle = 0;
  int running = 0;
};
Workers& W() {
  static Workers* w = new Workers;
  return *w;
}

void WorkerThread() {
  vorn::nt::RequestPromptWakeups();
  Workers& w = W();
  std::unique_lock<std::mutex> lock(w.lock);
  for (;;) {
    // Counted as idle only while waiting, so PostWork can tell whether a waiting thread will take
    // a new job.
    ++w.idle;
    w.cv.wait(lock, [&] { return !w.jobs.empty(); });
    --w.idle;
    auto job = std::move(w.jobs.front());
    w.jobs.pop_front();
    ++w.running;
    // The lock is released while the job runs. |running| was raised under the same lock as the
    // pop, so WaitWorkIdle never sees an empty queue while a job is still uncounted.
    lock.unlock();
    job();
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      vorn::kernel::ReportViolation("work item returned at IRQL %d", KeGetCurrentIrql());
      KeLowerIrql(PASSIVE_LEVEL);
    }
    lock.lock();
    --w.running;
    w.idle_cv.notify_all();
  }
}

}  // namespace

namespace vorn::kernel::internal {
void PostWork(std::function<void()> job) {
  Workers& w = W();
  std::lock_guard<std::mutex> guard(w.lock);
  w.jobs.push_back(std::move(job));
  // A thread is added only when queued jobs outnumber waiting threads: with 2 idle and 3 queued,
  // one more starts if fewer than kMaxWorkers exist.
  if (w.idle < static_cast<int>(w.jobs.size()) && w.threads < kMaxWorkers) {
    ++w.threads;
    std::thread(WorkerThread).detach();
  }
  w.cv.notify_one();
}
}  // namespace vorn::kernel::internal

namespace vorn::kernel {
void WaitWorkIdle() {
  Workers& w = W();
  std::unique_lock<std::mutex> lock(w.lock);
  w.idle_cv.wait(lock, [&] { return w.jobs.empty() && w.running == 0; });
}
}  // namespace vorn::kernel

PIO_WORKITEM IoAllocateWorkItem(DEVICE_OBJECT* device) {
  auto* item = static_cast<IO_WORKITEM*>(
      ExAllocatePoolWithTag(NonPagedPoolNx | POOL_ZERO_ALLOCATION, sizeof(IO_WORKITEM), kWorkTag));
  // The pool memory is zero-filled, so |queued| starts false.
  if (item) item->device = device;
  return item;
}

void IoFreeWorkItem(PIO_WORKITEM item) {
  if (item && __atomic_load_n(&item->queued, __ATOMIC_ACQUIRE)) {
    vorn::kernel::ReportViolation("work item %p freed while queued", static_cast<void*>(item));
    return;  // leaked rather than freed under the worker that will run it
  }
  ExFreePoolWithTag(item, kWorkTag);
}

void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE,
                     PVOID context) {
  // The exchange returns the previous mark, so of two racing calls only one posts the item. The
  // queue type is ignored; every item uses the same pool.
  if (__atomic_exchange_n(&item->queued, true, __ATOMIC_ACQ_REL)) {
    vorn::kernel::ReportViolation("work item %p queued again while still queued",
                                  static_cast<void*>(item));
    return;
  }
  DEVICE_OBJECT* device = item->device;
  ObReferenceObject(device);
  vorn::kernel::internal::PostWork([item, device, routine, context] {
    // Off the queue before its routine runs, which may free or queue the item again.
    __atomic_store_n(&item->queued, false, __ATOMIC_RELEASE);
    routine(device, context);
    ObDereferenceObject(device);
  });
}
