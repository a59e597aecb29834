// libfenlock.so as another program uses it: loaded with dlopen, every function of the header
// found under its plain C name, and a few calls giving what the static library gives.
#include <dlfcn.h>

#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace {

class SharedLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_handle = dlopen(FENLOCK_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_handle, nullptr) << dlerror();
    }
    void TearDown() override
    {
        if (m_handle != nullptr) {
            dlclose(m_handle);
        }
    }
    void* m_handle = nullptr;
};

TEST_F(SharedLibrary, EveryHeaderFunctionIsFoundByItsPlainName)
{
    std::ifstream header(FENLOCK_HEADER);
    ASSERT_TRUE(header.good());
    const std::regex declaration(R"(^[A-Za-z][^(#]*?\b([A-Za-z_][A-Za-z0-9_]*)\()");
    std::string line;
    int found = 0;
    while (std::getline(header, line)) {
        std::smatch match;
        if (line.rfind("typedef", 0) == 0 || line.rfind("extern", 0) == 0 ||
            !std::regex_search(line, match, declaration)) {
            continue;
        }
        EXPECT_NE(dlsym(m_handle, match[1].str().c_str()), nullptr) << match[1];
        ++found;
    }
    EXPECT_GT(found, 0);
}

TEST_F(SharedLibrary, CallsThroughTheLoadedLibrary)
{
    using Snprintf = int (*)(char*, size_t, size_t, const char*, ...);
    using Memcpy = int (*)(void*, size_t, const void*, size_t);
    auto snprintfS = reinterpret_cast<Snprintf>(dlsym(m_handle, "snprintf_s"));
    auto memcpyS = reinterpret_cast<Memcpy>(dlsym(m_handle, "memcpy_s"));
    ASSERT_NE(snprintfS, nullptr);
    ASSERT_NE(memcpyS, nullptr);
    char buf[10] = "#########";
    EXPECT_EQ(snprintfS(buf, sizeof(buf), static_cast<size_t>(-1), "%s", "a"), 1);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(snprintfS(buf, sizeof(buf), 9, "%s", "abcdefghijkl"), -1);
    EXPECT_STREQ(buf, "abcdefghi");
    EXPECT_EQ(memcpyS(buf, 4, "abcdef", 6), 162);  // too long: destination zeroed
    EXPECT_EQ(buf[0], '\0');
    // Internal names stay inside.
    EXPECT_EQ(dlsym(m_handle, "_ZN7fenlock8kMaxSizeE"), nullptr);
}

}  // namespace
