#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <stop_token>

namespace Kestrune {

// Every trim still being written, so that quitting can wait for them, refuse new ones and cancel
// what is left. Main thread only.
class TrimsInFlight {
public:
    // One trim's work; it ends soon once its token is stopped.
    using Work = std::function<QCoro::Task<>(std::stop_token)>;

    TrimsInFlight();
    TrimsInFlight(const TrimsInFlight&) = delete;
    TrimsInFlight& operator=(const TrimsInFlight&) = delete;

    // The one table of the process, made on first use.
    static TrimsInFlight& shared();

    // Starts the work and keeps it until it ends; false, starting nothing, once `closed` is set.
    bool run(Work work);
    // Asks every running trim to stop; each leaves the table once it has ended.
    void cancelAll();
    // How many trims are still being written.
    int running() const { return int(m_running.size()); }

    // Set when the application starts to quit; never reset.
    bool closed = false;
    int lastNumber = 0;

private:
    QCoro::Task<> runOne(int number, Work work, std::stop_token token);

    std::map<int, std::stop_source> m_running;
    // Held weakly by the running work, which outlives a table that is gone.
    std::shared_ptr<TrimsInFlight*> m_self;
};

} // namespace Kestrune
