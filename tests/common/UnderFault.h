// Runs the current test case again in a child process under the test bed's fault injector,
// which fails one chosen system call; the child makes the case's own checks (its failures end
// it non-zero) and the parent checks that the fault was reached.
#ifndef VELMORA_TESTS_COMMON_UNDER_FAULT_H
#define VELMORA_TESTS_COMMON_UNDER_FAULT_H

#include <string>

namespace testsupport {

// The `n`th call of `kind` (open, read, stat, write, ...) below `dirs` on a path that holds
// `match`, counted from the child's start, fails with `error`.
struct OneFault {
    std::string kind;
    int n = 1;
    std::string error = "EIO";
    std::string match;
    std::string dirs = "/opt/Velmora";
    std::string act = "errno";  // or "short": a write moves part of its bytes, the next one fails
};

// The injector built with this test, or nullptr (the sanitizer builds have none).
const char* FaultsLibrary();

// True in the child that runs a case under a fault.
bool UnderFault();

// Runs the current case again in a child under `fault`: its exit status (-1 when it could not
// run or did not exit); *hit gets the injector's line for the call it failed ("" when the child
// never made that call).
int RunCurrentTestUnderFault(const OneFault& fault, std::string* hit);

}  // namespace testsupport

// In the parent: runs the case's body in a child under `fault`, checks that it passed and that
// the fault was reached, and ends the case. In the child: goes on with the body. A build without
// the injector (the sanitizer builds) skips the case.
#define RUN_CASE_UNDER_FAULT(fault)                                                                \
    do {                                                                                           \
        if (testsupport::FaultsLibrary() == nullptr) {                                             \
            GTEST_SKIP() << "the fault injector is part of the normal build only";                 \
        }                                                                                          \
        if (!testsupport::UnderFault()) {                                                          \
            std::string hit_;                                                                      \
            EXPECT_EQ(testsupport::RunCurrentTestUnderFault(fault, &hit_), 0);                     \
            EXPECT_EQ(hit_.rfind((fault).kind + " " + std::to_string((fault).n) + " /", 0), 0u)    \
                << "the fault hit: " << hit_;                                                      \
            return;                                                                                \
        }                                                                                          \
    } while (0)

#endif  // VELMORA_TESTS_COMMON_UNDER_FAULT_H
