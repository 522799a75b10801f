// Claiming a path in /tmp: what is kept, what is removed and made afresh, and
// what cannot be claimed, inside the sandboxed phone.
#include "support/tmpclaim.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "rompack/phone_fixture.h"
#include "support/rl_log.h"
#include "testbed/sandbox_gtest.h"

namespace {

constexpr const char *kPath = "/tmp/claimed";
bool g_own = false;  // set by a case whose file stayed the run's own after all

struct Case {
    const char *name;
    std::function<void()> before;  // what stands at kPath first
    tmp_claim_kind_e kind;
    bool kept;  // the first content is still there afterwards
};

bool is_fresh(tmp_claim_kind_e kind, mode_t mode) {
    struct stat st {};
    if (::lstat(kPath, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != mode) {
        return false;
    }
    return kind == TMP_CLAIM_DIR ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode) && st.st_size == 0;
}

TEST(TmpClaim, KeepsTheRunsOwnAndMakesEverythingElseAfresh) {
    const Case cases[] = {
        {"nothing there", [] {}, TMP_CLAIM_FILE, false},
        {"own file", [] { phonefix::write_text(kPath, "mine", 0644); }, TMP_CLAIM_FILE, true},
        {"own file writable by others", [] { phonefix::write_text(kPath, "x", 0666); },
         TMP_CLAIM_FILE, false},
        {"own file writable by the group", [] { phonefix::write_text(kPath, "x", 0664); },
         TMP_CLAIM_FILE, false},
        {"another user's file",
         [] {
             phonefix::write_text(kPath, "mine", 0644);
             // Fails where the phone has no such user: then the file is the run's own.
             g_own = ::chown(kPath, 1000, 1000) != 0;
         },
         TMP_CLAIM_FILE, false},
        {"a link to a file",
         [] {
             phonefix::write_text("/tmp/target", "target", 0644);
             (void)::symlink("/tmp/target", kPath);
         },
         TMP_CLAIM_FILE, false},
        {"a folder where a file goes",
         [] {
             ::mkdir(kPath, 0755);
             ::mkdir("/tmp/claimed/sub", 0755);
             phonefix::write_text("/tmp/claimed/sub/f", "x");
         },
         TMP_CLAIM_FILE, false},
        {"own folder", [] { ::mkdir(kPath, 0755); }, TMP_CLAIM_DIR, true},
        {"folder open to all",
         [] {
             ::mkdir(kPath, 0777);
             ::chmod(kPath, 0777);
         },
         TMP_CLAIM_DIR, false},
        {"a file where a folder goes", [] { phonefix::write_text(kPath, "x"); }, TMP_CLAIM_DIR,
         false},
        {"a link to a folder",
         [] {
             ::mkdir("/tmp/target", 0755);
             (void)::symlink("/tmp/target", kPath);
         },
         TMP_CLAIM_DIR, false},
    };
    EXPECT_SANDBOX_OK([&] {
        rl_log_reset_level(-1);
        for (const Case &c : cases) {
            std::fprintf(stderr, "case: %s\n", c.name);
            SB_CHECK_EQ(std::system("rm -rf /tmp/claimed /tmp/target"), 0);
            g_own = false;
            c.before();
            const mode_t mode = c.kind == TMP_CLAIM_DIR ? 0755 : 0600;
            SB_CHECK_EQ(tmp_claim(kPath, c.kind, mode), 0);
            if (c.kept || g_own) {
                // Left as it was: the first content, the first mode.
                SB_CHECK(c.kind == TMP_CLAIM_DIR ? std::filesystem::is_directory(kPath)
                                                 : phonefix::read_text(kPath) == "mine");
            } else {
                SB_CHECK(is_fresh(c.kind, mode));
            }
            // A link's target is never touched.
            if (std::filesystem::is_regular_file("/tmp/target")) {
                SB_CHECK_EQ(phonefix::read_text("/tmp/target"), std::string("target"));
            }
        }
        return 0;
    });
}

TEST(TmpClaim, APathThatCannotBeRemovedIsNotClaimed) {
    EXPECT_SANDBOX_OK([] {
        rl_log_reset_level(-1);
        SB_CHECK(::mkdir(kPath, 0777) == 0);
        SB_CHECK(::mount("tmpfs", kPath, "tmpfs", MS_RDONLY, nullptr) == 0);
        SB_CHECK_EQ(tmp_claim(kPath, TMP_CLAIM_DIR, 0755), -1);
        SB_CHECK_EQ(tmp_claim(kPath, TMP_CLAIM_FILE, 0644), -1);
        SB_CHECK_EQ(tmp_claim(nullptr, TMP_CLAIM_FILE, 0644), -1);
        return 0;
    });
}

}  // namespace
