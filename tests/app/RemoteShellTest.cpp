// The tray process's shell: the same Shell on a backend that asks the
// server over the control socket, against a control socket served here.
#include <gtest/gtest.h>

#include <atomic>

#include "app/RemoteShellBackend.h"
#include "tests/app/ShellTestSupport.h"

namespace {

using shelltest::ServedShell;
using shelltest::T;

class RemoteShellThreaded : public shelltest::TextsTest {};

TEST_F(RemoteShellThreaded, AsksTheServerForEveryValueAndAction) {
    ServedShell s;
    ASSERT_TRUE(s.start());
    std::atomic<int> gone{0};
    // The lambda runs while the control socket is served here, so each call on `remote` goes over
    // the socket to `s.backend`, and the replies are compared with the local `s.shell`.
    s.serveWhile([&] {
        orva::RemoteShellBackend remote(s.socketPath(), [&] { ++gone; });
        orva::Shell shell(remote);
        EXPECT_EQ(shell.statusRows(), s.shell.statusRows());
        EXPECT_EQ(shell.versionLine(), "v.1.1.2.1  dbv.1.0d");
        EXPECT_EQ(remote.taskIconState(), 1);
        s.backend.iconState = 2;
        // The second reading follows the served backend's change, so the icon state is asked again
        // on each call rather than kept from the first reply.
        EXPECT_EQ(remote.taskIconState(), 2);

        // The shell's own refusals need no server; the operator check does.
        orva::ShellReply r = shell.exitCheck("", "secret1");
        // An empty login is refused by the shell alone: the recorded calls start with "loginExists
        // op1", and none comes from this check.
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.caption, T(618));
        EXPECT_EQ(r.lines, std::vector<std::string>{T(621)});
        r = shell.exitCheck("op1", "wrong");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.caption, T(617));
        EXPECT_EQ(r.lines, std::vector<std::string>{T(622)});

        // Two backups and one restore are each recorded, the restore as "checkRestore", even when
        // the served backend reports failure and its failure text becomes the reply's only line.
        EXPECT_TRUE(shell.backup("/srv/out.bak").ok);
        s.backend.backupOk = false;
        r = shell.backup("/srv/out.bak");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.lines, std::vector<std::string>{s.backend.failure});
        s.backend.restoreOk = false;
        r = shell.restore("/srv/bad.bak");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.lines, std::vector<std::string>{s.backend.failure});
    });
    // The gone callback never fired, since the socket answered throughout.
    EXPECT_EQ(gone.load(), 0);
    EXPECT_EQ(s.backend.takeCalls(), (std::vector<std::string>{"loginExists op1", "backup /srv/out.bak",
                                                               "backup /srv/out.bak", "checkRestore /srv/bad.bak"}));
}

TEST_F(RemoteShellThreaded, APassedExitCheckStopsTheServerAndEndsTheTray) {
    ServedShell s;
    ASSERT_TRUE(s.start());
    std::atomic<int> gone{0};
    const int code = s.serveWhile(
        [&] {
            orva::RemoteShellBackend remote(s.socketPath(), [&] { ++gone; });
            orva::Shell shell(remote);
            orva::ShellReply r = shell.exitCheck("op1", "secret1");
            ASSERT_TRUE(r.ok);
            ASSERT_TRUE(r.finish);
            // Calling finish sends "closeProgram op1", after which `serveWhile` returns 1 and the
            // gone callback fires once.
            r.finish();
        },
        true);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(gone.load(), 1);
    EXPECT_EQ(s.backend.takeCalls(), (std::vector<std::string>{"loginExists op1", "closeProgram op1"}));
}

TEST_F(RemoteShellThreaded, NobodyOnTheSocketEndsTheTray) {
    orva::test::TempDir dir;
    std::atomic<int> gone{0};
    orva::RemoteShellBackend remote(dir.file("orvaserver.ctl"), [&] { ++gone; });
    // With nothing listening at the path, the icon state comes back as 1 and the gone callback
    // fires once.
    EXPECT_EQ(remote.taskIconState(), 1);
    EXPECT_EQ(gone.load(), 1);
}

}  // namespace
