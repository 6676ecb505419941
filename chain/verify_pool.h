#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dev::core {

// A fixed set of worker threads, made once for the process, that checks the
// items of a block in parallel: `allOf(count, check)` is true exactly when
// check(i) is true for every i below count, the same answer as a loop that
// stops at the first false.
//
// Threads: the pool owns its workers; they wait on `m_wake` for jobs and end
// when `shutdown` (or the destructor, at process exit for the shared
// instance) sets `m_stopped` and joins them. `m_mutex` guards the job queue
// and the stop flag. `allOf` may be called from any number of threads at
// once, also after shutdown (then the caller does all the work itself); the
// calling thread always takes part in its own job, so a job finishes even
// when every worker is busy elsewhere.
class VerifyPool {
public:
    // Starts `workers` threads (0: every job runs on its caller alone).
    explicit VerifyPool(unsigned workers);
    // Stops and joins the workers.
    ~VerifyPool();
    VerifyPool(VerifyPool const&) = delete;
    VerifyPool& operator=(VerifyPool const&) = delete;

    // The process-wide pool, built on first use with one worker less than
    // the machine has cores (the caller is the last one).
    static VerifyPool& instance();

    // True when check(i) holds for every i in [0, count). Once one check
    // fails, the checks not yet started are skipped. check must be safe to
    // call from several threads at once; an exception it throws is passed on
    // to the caller after the job has ended.
    bool allOf(std::size_t count, std::function<bool(std::size_t)> const& check);

    // Ends the workers after their current job; idempotent.
    void shutdown();

    unsigned workerCount() const { return m_workerCount; }

private:
    struct Job;

    void workerLoop();
    static void runChunks(Job& job);

    unsigned const m_workerCount;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_jobs;
    bool m_stopped = false;
    std::vector<std::thread> m_workers;
};

}  // namespace dev::core
