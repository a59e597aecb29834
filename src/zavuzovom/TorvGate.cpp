#include "zavuzovom/TorvGate.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// A gate that lets a waiting start, finalisation or reset in before new calls (a reader-first lock
// would keep it out for as long as the calls overlap).
class Gate {
public:
    void EnterShared()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [this] { return !lifeActive_ && lifeWaiting_ == 0; });
        ++calls_;
    }
    void LeaveShared()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (--calls_ == 0) {
            changed_.notify_all();
        }
    }
    void EnterAlone()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        ++lifeWaiting_;
        changed_.wait(hold, [this] { return !lifeActive_ && calls_ == 0; });
        --lifeWaiting_;
        lifeActive_ = true;
    }
    void LeaveAlone()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        lifeActive_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned calls_ = 0;
    unsigned lifeWaiting_ = 0;
    bool lifeActive_ = false;
};

Gate& TheGate()
{
    static Gate* gate = new Gate;  // never released: calls may still wait on it at exit
    return *gate;
}

thread_local unsigned t_depth = 0;  // gates this thread is inside

std::atomic<void (*)()> g_callSeam{nullptr};

}  // namespace

TorvCallGate::TorvCallGate() : owns_(t_depth++ == 0)
{
    if (owns_) {
        TheGate().EnterShared();
        void (*seam)() = g_callSeam.load();
        if (seam != nullptr) {
            seam();
        }
    }
}

TorvCallGate::~TorvCallGate()
{
    --t_depth;
    if (owns_) {
        TheGate().LeaveShared();
    }
}

TorvLifeGate::TorvLifeGate() : owns_(t_depth++ == 0)
{
    if (owns_) {
        TheGate().EnterAlone();
    }
}

TorvLifeGate::~TorvLifeGate()
{
    --t_depth;
    if (owns_) {
        TheGate().LeaveAlone();
    }
}

void SetTorvCallGateSeam(void (*seam)())
{
    g_callSeam.store(seam);
}
