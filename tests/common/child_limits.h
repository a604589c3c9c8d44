// Limits a test puts on the process it runs in, most often a forked child
// that alone should feel them.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <csignal>
#include <cstddef>
#include <cerrno>

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace childlimits {

// Makes openat2 fail with ENOSYS in this process and what it runs, as on a
// kernel without it.
inline bool refuse_openat2()
{
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// No file can grow past `bytes`: a write beyond fails with EFBIG instead
// of raising SIGXFSZ. This works for root too.
inline bool limit_file_size(rlim_t bytes)
{
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {bytes, bytes};
    return setrlimit(RLIMIT_FSIZE, &rl) == 0;
}

} // namespace childlimits
