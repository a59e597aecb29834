// The row format every benchmark binary prints, one line per figure, for scripts/bench to collect:
//     BENCH|<figure>|<ratio>|<goal>|<detail>
// ratio is the plug-in's figure against the raw limit measured in the same run; goal is a condition
// on it such as ">=0.9" or "<=1.05", or "-" when the figure is only reported. Everything else a
// binary prints is free text.
#ifndef VELMORA_BENCH_REPORT_H
#define VELMORA_BENCH_REPORT_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline void Row(const std::string &figure, double ratio, const std::string &goal, const std::string &detail) {
    printf("BENCH|%s|%.3f|%s|%s\n", figure.c_str(), ratio, goal.c_str(), detail.c_str());
    fflush(stdout);
}

inline double Seconds(const std::function<void()> &work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times the two sides alternately, rounds times each, so that drift of the machine hits both alike;
// returns the medians {plug-in, raw}.
inline std::pair<double, double> Compare(int rounds, const std::function<void()> &ours,
                                         const std::function<void()> &raw) {
    std::vector<double> a, b;
    ours();  // warm both up once
    raw();
    for (int i = 0; i < rounds; ++i) {
        a.push_back(Seconds(ours));
        b.push_back(Seconds(raw));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return {a[a.size() / 2], b[b.size() / 2]};
}

}  // namespace bench

#endif
