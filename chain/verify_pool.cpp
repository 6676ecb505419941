/*
 * Runs a yes/no check over a range of indexes in parallel. allOf cuts [0, count) into chunks,
 * queues a shared Job for the workers, and claims chunks itself through runChunks until none are
 * left. It then waits until every chunk has been reported. Workers sleep on m_wake, take the front
 * job, and drop it from the queue once all its chunks are claimed. An atomic counter hands each
 * chunk out once; after a failure the remaining chunks are counted without running checks, and the
 * first exception reported is rethrown to the caller.
 */
#include "chain/verify_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace dev::core {

// One call of allOf: [0, count) cut into chunks that the caller and the
// workers claim one at a time.
struct VerifyPool::Job {
    // Points at the caller's function; it stays valid because allOf returns only after every chunk
    // is reported.
    std::function<bool(std::size_t)> const* check = nullptr;
    std::size_t count = 0;
    std::size_t chunkSize = 1;
    std::size_t chunks = 0;
    // Runs past chunks, because each hand takes one more number to learn that none are left.
    std::atomic<std::size_t> nextChunk{0};
    std::atomic<bool> failed{false};

    std::mutex doneMutex;  // guards finished and error
    std::condition_variable doneSignal;
    std::size_t finished = 0;
    std::exception_ptr error;
};

VerifyPool::VerifyPool(unsigned workers) : m_workerCount(workers) {
    m_workers.reserve(workers);
    // Each thread captures this, which is one reason copying is deleted.
    for (unsigned i = 0; i < workers; ++i) m_workers.emplace_back([this] { workerLoop(); });
}

VerifyPool::~VerifyPool() {
    shutdown();
}

VerifyPool& VerifyPool::instance() {
    // Built on first use; destroyed (workers joined) at process exit.
    static VerifyPool pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
    return pool;
}

void VerifyPool::shutdown() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    m_wake.notify_all();
    for (std::thread& worker : m_workers) {
        // The joinable check lets a second shutdown pass without joining twice.
        if (worker.joinable()) worker.join();
    }
}

void VerifyPool::runChunks(Job& job) {
    std::size_t done = 0;
    std::exception_ptr error;
    for (;;) {
        // With 5 chunks, the hands receive 0 to 4 once each; whoever draws 5 or more stops.
        std::size_t const chunk = job.nextChunk.fetch_add(1);
        if (chunk >= job.chunks) break;
        ++done;
        // Chunks claimed after a failure are still counted, so finished can reach chunks, but
        // their checks are skipped.
        if (job.failed.load(std::memory_order_relaxed)) continue;
        std::size_t const begin = chunk * job.chunkSize;
        std::size_t const end = std::min(job.count, begin + job.chunkSize);
        try {
            for (std::size_t i = begin; i < end; ++i) {
                if (!(*job.check)(i)) {
                    job.failed.store(true, std::memory_order_relaxed);
                    break;
                }
                // Rechecking between items lets a failure in another chunk stop this one early.
                if (job.failed.load(std::memory_order_relaxed)) break;
            }
        } catch (...) {
            job.failed.store(true, std::memory_order_relaxed);
            // Keeps this hand's first exception; the job keeps the first one reported to it.
            if (!error) error = std::current_exception();
        }
    }
    if (done == 0) return;
    std::lock_guard<std::mutex> lock(job.doneMutex);
    job.finished += done;
    if (error && !job.error) job.error = error;
    // Only the hand that reports the last chunk wakes the waiting caller.
    if (job.finished == job.chunks) job.doneSignal.notify_all();
}

void VerifyPool::workerLoop() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopped || !m_jobs.empty(); });
            // Stop wins over queued jobs; their callers finish those jobs themselves.
            if (m_stopped) return;
            job = m_jobs.front();
            // Every chunk claimed: the job needs no more hands.
            if (job->nextChunk.load() >= job->chunks) {
                m_jobs.pop_front();
                continue;
            }
        }
        // Runs outside m_mutex so other workers can join the same job.
        runChunks(*job);
    }
}

bool VerifyPool::allOf(std::size_t count, std::function<bool(std::size_t)> const& check) {
    if (count == 0) return true;

    auto job = std::make_shared<Job>();
    job->check = &check;
    job->count = count;
    // A few chunks per thread evens out uneven checks without much traffic
    // on the shared counter.
    std::size_t const hands = m_workerCount + 1;
    // With 8 workers (9 hands) and count 1000: chunkSize = max(1, 1000/72) = 13 and chunks =
    // 1012/13 = 77. With count 50, chunkSize is 1 and there are 50 chunks.
    job->chunkSize = std::max<std::size_t>(1, count / (hands * 8));
    job->chunks = (count + job->chunkSize - 1) / job->chunkSize;

    bool queued = false;
    // A single chunk, a stopped pool or a pool without workers is not queued; the caller runs
    // everything.
    if (job->chunks > 1) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopped && m_workerCount > 0) {
            m_jobs.push_back(job);
            queued = true;
        }
    }
    if (queued) m_wake.notify_all();

    runChunks(*job);

    if (queued) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taking the job off the queue keeps idle workers from picking up a job whose chunks are
        // all claimed.
        auto it = std::find(m_jobs.begin(), m_jobs.end(), job);
        if (it != m_jobs.end()) m_jobs.erase(it);
    }
    // Chunks that workers claimed may still run: check must outlive them.
    std::unique_lock<std::mutex> lock(job->doneMutex);
    job->doneSignal.wait(lock, [&] { return job->finished == job->chunks; });
    if (job->error) std::rethrow_exception(job->error);
    // Failed stays false only when every check returned true.
    return !job->failed.load();
}

}  // namespace dev::core
