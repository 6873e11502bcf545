// The setup program reaches the dump engine through the installer library's
// plain C names: load the built library as it does and call them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct Library {
    Library() : handle(dlopen(ORVA_BINARY_DIR "/libinstaller.so", RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle) dlclose(handle);
    }
    void* handle;
};

TEST(InstallerExports, DumpEngineEntriesHaveCLinkage) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    using ExecuteMain = int (*)(int, char**);
    using Fprintfx = int (*)(FILE*, const char*);
    auto executeMain = reinterpret_cast<ExecuteMain>(dlsym(lib.handle, "executeMain"));
    auto fprintfx = reinterpret_cast<Fprintfx>(dlsym(lib.handle, "fprintfx"));
    ASSERT_NE(executeMain, nullptr);
    ASSERT_NE(fprintfx, nullptr);

    // An unknown option ends the call with 1 before anything is opened.
    std::string a0 = "nic", a1 = "-no-such-option", a2 = "x.db";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    EXPECT_EQ(executeMain(3, argv), 1);

    // No keyed open has run inside the library yet: the record carries its
    // length and the text unchanged.
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fprintfx(f, "abc"), 3);
    std::rewind(f);
    char buf[16] = {};
    ASSERT_EQ(std::fread(buf, 1, sizeof buf, f), 7u);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, 7), std::string("\0\0\0\3abc", 7));
}

}  // namespace
