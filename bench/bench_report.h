// The row format every benchmark binary prints, one line per figure, for scripts/bench to collect:
//     BENCH|<figure>|<ratio>|<goal>|<spread>|<detail>
// ratio is the plug-in's figure against the raw limit measured in the same run; goal is a condition
// on it such as ">=0.9" or "<=1.05", or "-" when the figure is only reported; spread is "min..max"
// of the per-round ratios whose median is the ratio, or "-" for a figure that is not made of rounds.
// A count per operation (bench/kernel_counts.h, or instructions under callgrind) is printed as
//     COUNT|<figure>|<plug-in per operation>|<raw per operation>|<budget per operation>|<detail>
// and is within its budget when the plug-in's count is at most the budget. A count that could not
// be measured is printed as
//     COUNT|<figure>|-|-|-|not measured: <why>
// (bench::NotMeasured), which scripts/bench reports as a failure. A wall-clock figure
// made of rounds may be followed by
//     RAWSPREAD|<figure>|<min>..<max>|<plug-in>
// the raw side's per-round figures over their median, and the plug-in's median over the raw one
// (throughput: above 1 is faster), which tells whether the plug-in's median lies within the
// raw side's own noise.
// Everything else a binary prints is free text.
//
// Measuring under load: the two sides of a figure are timed in alternating rounds (plug-in, raw,
// raw, plug-in, ...: the side that goes first changes every round), each round gives one ratio,
// and the figure is the median of those ratios. A busy machine slows a whole round pair more or
// less alike, so the median moves little; the spread shows how much the rounds disagreed.
#ifndef VELMORA_BENCH_REPORT_H
#define VELMORA_BENCH_REPORT_H

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline void Row(const std::string &figure, double ratio, const std::string &goal, const std::string &spread,
                const std::string &detail) {
    printf("BENCH|%s|%.3f|%s|%s|%s\n", figure.c_str(), ratio, goal.c_str(), spread.c_str(), detail.c_str());
    fflush(stdout);
}

// A figure that is not made of rounds (a count, a single measurement).
inline void Row(const std::string &figure, double ratio, const std::string &goal, const std::string &detail) {
    Row(figure, ratio, goal, "-", detail);
}

// What a bench measures, from VELMORA_BENCH_COUNTS (scripts/bench sets it): "" (unset or empty) for
// everything, "only" for the counts without the timed figures, "instructions" for the counts of
// instructions under callgrind.
inline std::string CountsMode() {
    const char *mode = getenv("VELMORA_BENCH_COUNTS");
    return mode != nullptr ? mode : "";
}

inline double Seconds(const std::function<void()> &work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The CPU time of the calling thread: the time it was running, not the time it waited for a CPU.
// For work that runs on one thread only (no I/O, no hand-over to another thread).
inline double ThreadCpuSeconds(const std::function<void()> &work) {
    struct timespec start, end;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    work();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    return double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
}

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The seconds of each round of both sides, in round order.
struct Rounds {
    std::vector<double> ours, raw;
    double OursMedian() const { return Median(ours); }
    double RawMedian() const { return Median(raw); }
};

// The per-round ratios reduced to a figure: their median, lowest and highest.
struct Ratio {
    double median = 0, min = 0, max = 0;
    std::string Spread() const {
        char text[64];
        snprintf(text, sizeof text, "%.3f..%.3f", min, max);
        return text;
    }
};

// Times the two sides in alternating rounds (the side that goes first changes every round), after
// one untimed run of each; `clock` measures one run (Seconds, or ThreadCpuSeconds).
inline Rounds Alternate(int rounds, const std::function<void()> &ours, const std::function<void()> &raw,
                        double (*clock)(const std::function<void()> &) = Seconds) {
    Rounds r;
    ours();  // warm both up once
    raw();
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            r.ours.push_back(clock(ours));
            r.raw.push_back(clock(raw));
        } else {
            r.raw.push_back(clock(raw));
            r.ours.push_back(clock(ours));
        }
    }
    return r;
}

// The CPUs the calling thread may run on, in order.
inline std::vector<int> AllowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// Alternate for figures where one side hands its work to another thread (an asynchronous worker)
// while the other side works on the calling thread. Within each round the calling thread is moved
// over every CPU it may use and both sides are timed on each; a round's time is the mean over those
// CPUs (the seconds of one pass, as with Alternate). The scheduler puts the other thread on the
// remaining CPUs, so in every round each side's work meets every CPU. Why: the CPUs of a virtual
// machine can differ in speed by 2x for minutes (a busy neighbour on the host), and a calling
// thread that stays on one CPU compares that CPU with another one for the whole run. The calling
// thread's CPU set is restored at the end.
inline Rounds AlternateOverCpus(int rounds, const std::function<void()> &ours, const std::function<void()> &raw) {
    cpu_set_t original;
    bool restore = sched_getaffinity(0, sizeof original, &original) == 0;
    std::vector<int> cpus = AllowedCpus();
    if (cpus.empty()) cpus.push_back(-1);  // the set is unknown: the thread stays where it is
    auto pin = [](int cpu) {
        if (cpu < 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    };
    Rounds r;
    ours();  // warm both up once
    raw();
    for (int i = 0; i < rounds; ++i) {
        double oursTime = 0, rawTime = 0;
        for (size_t k = 0; k < cpus.size(); ++k) {
            pin(cpus[k]);
            if ((i + k) % 2 == 0) {
                oursTime += Seconds(ours);
                rawTime += Seconds(raw);
            } else {
                rawTime += Seconds(raw);
                oursTime += Seconds(ours);
            }
        }
        r.ours.push_back(oursTime / cpus.size());
        r.raw.push_back(rawTime / cpus.size());
    }
    if (restore) sched_setaffinity(0, sizeof original, &original);
    return r;
}

inline Ratio Summarise(const std::vector<double> &ratios) {
    Ratio r;
    if (ratios.empty()) return r;
    r.median = Median(ratios);
    r.min = *std::min_element(ratios.begin(), ratios.end());
    r.max = *std::max_element(ratios.begin(), ratios.end());
    return r;
}

// Throughput of ours against raw, round by round: raw time / our time (>= 1 means ours is faster).
inline Ratio ThroughputRatio(const Rounds &r) {
    std::vector<double> ratios;
    for (size_t i = 0; i < r.ours.size() && i < r.raw.size(); ++i) ratios.push_back(r.raw[i] / r.ours[i]);
    return Summarise(ratios);
}

// Time of ours against raw, round by round: our time / raw time (<= 1 means ours is faster).
inline Ratio TimeRatio(const Rounds &r) {
    std::vector<double> ratios;
    for (size_t i = 0; i < r.ours.size() && i < r.raw.size(); ++i) ratios.push_back(r.ours[i] / r.raw[i]);
    return Summarise(ratios);
}

inline void Row(const std::string &figure, const Ratio &ratio, const std::string &goal, const std::string &detail) {
    Row(figure, ratio.median, goal, ratio.Spread(), detail);
}

// A throughput figure from per-round throughputs of both sides (MiB/s, or any unit where more is
// faster): the BENCH row of the per-round ratios and the RAWSPREAD line.
inline void ThroughputRow(const std::string &figure, const std::vector<double> &ours, const std::vector<double> &raw,
                          const std::string &goal, const std::string &detail) {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < raw.size(); ++i) ratios.push_back(raw[i] > 0 ? ours[i] / raw[i] : 0.0);
    Row(figure, Summarise(ratios), goal, detail);
    double rawMedian = Median(raw);
    if (raw.empty() || rawMedian <= 0) return;
    printf("RAWSPREAD|%s|%.3f..%.3f|%.3f\n", figure.c_str(), *std::min_element(raw.begin(), raw.end()) / rawMedian,
           *std::max_element(raw.begin(), raw.end()) / rawMedian, Median(ours) / rawMedian);
    fflush(stdout);
}

// The same from the seconds of each round (less is faster).
inline void ThroughputRow(const std::string &figure, const Rounds &rounds, const std::string &goal,
                          const std::string &detail) {
    auto speeds = [](const std::vector<double> &seconds) {
        std::vector<double> v;
        for (double s : seconds) v.push_back(s > 0 ? 1.0 / s : 0.0);
        return v;
    };
    ThroughputRow(figure, speeds(rounds.ours), speeds(rounds.raw), goal, detail);
}

// A count per operation against its budget (see the top of this file).
// Counts of 100 and more are printed whole, smaller ones with three decimals.
inline void CountRow(const std::string &figure, double ours, double raw, double budget, const std::string &detail) {
    auto text = [](double value) {
        char out[32];
        snprintf(out, sizeof out, value >= 100 ? "%.0f" : "%.3f", value);
        return std::string(out);
    };
    printf("COUNT|%s|%s|%s|%s|%s\n", figure.c_str(), text(ours).c_str(), text(raw).c_str(), text(budget).c_str(),
           detail.c_str());
    fflush(stdout);
}

// A count that could not be measured, and why (see the top of this file).
inline void NotMeasured(const std::string &figure, const std::string &why) {
    printf("COUNT|%s|-|-|-|not measured: %s\n", figure.c_str(), why.c_str());
    fflush(stdout);
}

}  // namespace bench

#endif
