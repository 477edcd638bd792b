// kestrune-decoder: decodes the images that come from outside Kestrune (files, clipboard offers,
// thumbnails), one request after another on the socket it inherits, and answers their pixels in
// memory files the application gives it for them. It starts with nothing of the application's but
// its socket and a few variables, without a capability, under limits it cannot lift (its memory,
// processor, threads and descriptors among them), makes only the system calls its decoders need
// and opens nothing but the system's libraries and fonts (where the kernel has no Landlock, no
// file at all once started): a hostile file can at worst end this process, which the application
// reads as a refusal.
#include "app/delivery/DecoderEnvironment.h"
#include "app/delivery/DecoderLimits.h"
#include "app/delivery/DecodingProtocol.h"
#include "app/delivery/ImageFileDecoder.h"
#include "platform/vector/VectorPicture.h"

#include <QBuffer>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImageReader>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#if defined(KESTRUNE_DECODER_PROBE)
#include <QMap>
#include <atomic>
#include <climits>
#include <linux/futex.h>
#include <liburing.h>
#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#endif
#include <ucontext.h>
#include <unistd.h>

namespace {

using namespace Kestrune;
using KestrunePlatform::VectorPicture;
using Kind = ImageFileDecoder::Unreadable::Kind;

// --- a clean start ---

// Only the socket and the standard streams stay open: a descriptor the application let slip
// through (one made without close-on-exec) would reach whatever it names.
void closeInherited()
{
    constexpr int firstClosed = DecodingProtocol::socketDescriptor + 1;
    if (::close_range(firstClosed, ~0U, 0) == 0) {
        return;
    }
    // Kernels before 5.9: each open descriptor, read before any is closed.
    std::vector<int> open;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(listing)) {
            const int descriptor = std::atoi(entry->d_name);
            if (descriptor >= firstClosed && descriptor != ::dirfd(listing)) {
                open.push_back(descriptor);
            }
        }
        ::closedir(listing);
    }
    for (const int descriptor : open) {
        ::close(descriptor);
    }
}

// The variables the application passed that the decoders read, and nothing else, whoever started
// this process.
void cleanEnvironment()
{
    std::vector<std::pair<std::string, std::string>> kept;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals != std::string_view::npos && DecoderEnvironment::passes(text.substr(0, equals))) {
            kept.emplace_back(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    ::clearenv();
    for (const auto& [name, value] : kept) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Text in a drawn SVG needs a font database, which needs an application of the GUI kind; no
    // display is ever opened.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// --- who it runs as ---

// Every capability it could use again out of its bounding set, where it may drop them (root, or
// the owner of its own user namespace).
void dropBoundingSet()
{
    for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    }
}

// Whether this capability is in its effective set.
bool holdsCapability(int capability)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[2]{};
    return ::syscall(SYS_capget, &header, sets) == 0
        && (sets[capability / 32].effective & (1U << (capability % 32))) != 0;
}

// Whether it holds any capability, by the kernel's own word.
bool holdsCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[2]{};
    if (::syscall(SYS_capget, &header, sets) != 0) {
        return true;
    }
    for (const __user_cap_data_struct& set : sets) {
        if (set.effective != 0 || set.permitted != 0 || set.inheritable != 0) {
            return true;
        }
    }
    return false;
}

// Leaves every privilege the process was started with, and counts its tasks apart from the user's
// other programs. Root's tasks are counted by no task limit and root owns the system's files, so a
// decoder started by a Kestrune that runs as root runs as nobody; but only where root holds
// CAP_SYS_RESOURCE, which the application needs to move the limits of a process of another user
// (a root without it, as in some containers, leaves its decoder root, without a capability, and
// its threads are then bounded by the filter's kind alone). A user namespace of its own makes the
// task limit count this process's threads alone (the limit otherwise counts every process of the
// user); in it the process would hold every capability over that namespace, and drops them at
// once. False when it still holds a capability; `ownTasks` says whether the task limit counts this
// process alone.
bool leavePrivileges(bool& ownTasks)
{
    if ((::getuid() == 0 || ::geteuid() == 0) && holdsCapability(CAP_SYS_RESOURCE)) {
        constexpr uid_t nobody = 65534;
        dropBoundingSet();
        ::setgroups(0, nullptr);
        if (::setresgid(nobody, nobody, nobody) == 0) {
            (void)!::setresuid(nobody, nobody, nobody);
        }
    }
    // Root's tasks stay uncounted in any namespace.
    const bool root = ::getuid() == 0;
    ownTasks = ::unshare(CLONE_NEWUSER) == 0 && !root;
    dropBoundingSet();
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2]{};
    ::syscall(SYS_capset, &header, none);
    return !holdsCapabilities();
}

// --- limits ---

void limit(int resource, rlim_t value, std::optional<rlim_t> ceiling = std::nullopt)
{
    const rlimit both{value, ceiling.value_or(value)};
    ::setrlimit(resource, &both);
}

void applyLimits(rlim_t dataBytes, rlim_t cpuSeconds, bool ownTasks)
{
    // Gone with the application, whatever way it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The processor time of one process of requests; past it the kernel ends the process. The
    // application raises it towards the ceiling while an image whose header states a large size is
    // decoded.
    limit(RLIMIT_CPU, cpuSeconds, cpuSeconds * (1 + DecodingProtocol::processorGrowth));
    // Private memory: the base, raised in the same way by the application up to the ceiling.
    if constexpr (DecodingProtocol::limitsPrivateMemory) {
        limit(RLIMIT_DATA, static_cast<rlim_t>(DecodingProtocol::memoryAllowance(static_cast<qint64>(dataBytes), 0)),
              dataBytes);
    }
    // Address space: private memory at its ceiling, the answer memory mapped, and room for the
    // libraries, thread stacks and the C library's arenas (one a thread). No other limit counts a
    // mapping that is only read, whose page tables the kernel would hold without bound.
    if constexpr (DecodingProtocol::limitsPrivateMemory) {
        const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
        limit(RLIMIT_AS, dataBytes + static_cast<rlim_t>(ImageFileDecoder::maximumDecodedBytes) + (2ULL << 30)
                             + static_cast<rlim_t>(cores) * (128ULL << 20));
    }
    // It writes only into the answer memory it is given, never beyond the pixel limit.
    limit(RLIMIT_FSIZE, static_cast<rlim_t>(ImageFileDecoder::maximumDecodedBytes) * 2);
    limit(RLIMIT_CORE, 0);
    // Threads and descriptors hold kernel memory that no memory limit counts. Where the task limit
    // would count the user's other programs too (no user namespace could be made), it is left
    // alone: it would leave the decoders no thread; root's tasks it does not count at all. The
    // filter still allows threads of the C library's kind only.
    if (ownTasks) {
        limit(RLIMIT_NPROC, DecoderLimits::tasks);
    }
    limit(RLIMIT_NOFILE, DecoderLimits::descriptors);
}

// The request being answered, which the sizes stated name.
std::uint32_t answering = 0;

// Tells the application the size a header states, then waits (a second at most) until the
// application has raised this process's data limit for it: the decoder allocates for that size
// right after, and would otherwise find the base still in place.
void state(qint64 bytes, bool drawn)
{
    DecodingProtocol::sendStated(DecodingProtocol::socketDescriptor, answering, bytes, drawn);
    for (int waited = 0; waited < 1000; ++waited) {
        rlimit memory{};
        if (::getrlimit(RLIMIT_DATA, &memory) != 0 || memory.rlim_max == RLIM_INFINITY
            || memory.rlim_cur >= static_cast<rlim_t>(DecodingProtocol::memoryAllowance(static_cast<qint64>(memory.rlim_max), bytes))) {
            return;
        }
        ::usleep(1000);
    }
}

// --- file system and network confinement (Landlock) ---

struct RulesetAttributes {
    std::uint64_t handledFs;
    std::uint64_t handledNet;
    std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneath {
    std::uint64_t allowed;
    std::int32_t parent;
};

constexpr std::uint64_t fsReadFile = 1ULL << 2;
constexpr std::uint64_t fsReadDir = 1ULL << 3;

// Every file-system right the kernel knows at that version of its interface.
std::uint64_t fsRightsAt(long version)
{
    std::uint64_t rights = (1ULL << 13) - 1; // execute through make-symlink
    if (version >= 2) {
        rights |= 1ULL << 13; // refer
    }
    if (version >= 3) {
        rights |= 1ULL << 14; // truncate
    }
    if (version >= 5) {
        rights |= 1ULL << 15; // ioctl on devices
    }
    return rights;
}

// Reading the system's libraries, image plug-ins, fonts and their caches is all that stays open;
// running programs, writing anything, TCP and signalling outside are refused. False where the
// kernel has no Landlock.
bool confineFiles()
{
#if defined(KESTRUNE_DECODER_WITHOUT_LANDLOCK)
    // A test copy that acts as on a kernel without Landlock.
    (void)fsRightsAt;
    return false;
#elif defined(SYS_landlock_create_ruleset)
    const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
    if (version < 1) {
        return false;
    }
    RulesetAttributes attributes{fsRightsAt(version), 0, 0};
    std::size_t size = sizeof(std::uint64_t);
    if (version >= 4) {
        attributes.handledNet = 3; // bind and connect over TCP
        size = 2 * sizeof(std::uint64_t);
    }
    if (version >= 6) {
        attributes.scoped = 3; // abstract UNIX sockets and signals of other domains
        size = sizeof(RulesetAttributes);
    }
    const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, size, 0U));
    if (ruleset < 0) {
        return false;
    }
    QList<QByteArray> readable{"/usr", "/etc/fonts", "/var/cache/fontconfig"};
    for (const QByteArray& extra : qgetenv("QT_PLUGIN_PATH").split(':')) {
        if (!extra.isEmpty()) {
            readable << extra;
        }
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers read the process's own maps and write their reports where they are told.
    readable << "/proc";
#endif
    for (const QByteArray& path : readable) {
        const int folder = ::open(path.constData(), O_PATH | O_CLOEXEC);
        if (folder < 0) {
            continue;
        }
        // Reading is enough for libraries and plug-ins too: Landlock leaves mapping them alone.
        PathBeneath rule{fsReadFile | fsReadDir, folder};
        ::syscall(SYS_landlock_add_rule, ruleset, 1 /* path beneath */, &rule, 0U);
        ::close(folder);
    }
    const bool confined = ::syscall(SYS_landlock_restrict_self, ruleset, 0U) == 0;
    ::close(ruleset);
    return confined;
#else
    return false;
#endif
}

// --- system calls (seccomp) ---

// The calls the decoders, Qt's image side, fontconfig and the C library make on their own behalf:
// files through descriptors (Landlock decides which files open, this filter that none opens for
// writing), memory, threads and their waiting, clocks, and the inherited socket. Anything else is
// refused, so a decoder taken over by its file reaches no other process, socket, shared memory,
// namespace or program, and holds no memory its limit does not count but the answer memory the
// application gave it.
constexpr int allowedCalls[] = {
    SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(pread64), SCMP_SYS(pwrite64),
    SCMP_SYS(preadv), SCMP_SYS(pwritev), SCMP_SYS(lseek), SCMP_SYS(close), SCMP_SYS(close_range),
    SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(stat), SCMP_SYS(lstat),
    SCMP_SYS(statx), SCMP_SYS(fstatfs), SCMP_SYS(statfs), SCMP_SYS(access), SCMP_SYS(faccessat),
    SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(getdents64), SCMP_SYS(getcwd),
    SCMP_SYS(dup), SCMP_SYS(dup2), SCMP_SYS(dup3), SCMP_SYS(fadvise64), SCMP_SYS(ftruncate),
    SCMP_SYS(fallocate), SCMP_SYS(pipe2), SCMP_SYS(eventfd2),
    SCMP_SYS(munmap), SCMP_SYS(mprotect), SCMP_SYS(mremap), SCMP_SYS(brk),
    SCMP_SYS(msync), SCMP_SYS(mincore),
    SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(get_robust_list), SCMP_SYS(rseq),
    SCMP_SYS(set_tid_address), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(sched_getparam),
    SCMP_SYS(sched_getscheduler), SCMP_SYS(sched_get_priority_min), SCMP_SYS(sched_get_priority_max),
    SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(restart_syscall),
    SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(select), SCMP_SYS(pselect6),
    SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep), SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres),
    SCMP_SYS(gettimeofday), SCMP_SYS(time),
    SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
    SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getuid), SCMP_SYS(geteuid), SCMP_SYS(getgid),
    SCMP_SYS(getegid), SCMP_SYS(getresuid), SCMP_SYS(getresgid), SCMP_SYS(getrlimit), SCMP_SYS(getrusage),
    SCMP_SYS(times), SCMP_SYS(sysinfo), SCMP_SYS(uname), SCMP_SYS(getrandom), SCMP_SYS(arch_prctl),
    // The inherited socket; no other can be made.
    SCMP_SYS(sendmsg), SCMP_SYS(recvmsg), SCMP_SYS(sendto), SCMP_SYS(recvfrom),
};

// Refused like every call not allowed; named so the test copy tells them from a call forgotten.
constexpr int refusedCalls[] = {
    SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register),
    SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen),
    SCMP_SYS(accept), SCMP_SYS(accept4),
    SCMP_SYS(shmget), SCMP_SYS(shmat), SCMP_SYS(shmctl), SCMP_SYS(shmdt),
    // Shared memory the data limit does not count: the answer's memory file is the application's.
    SCMP_SYS(memfd_create), SCMP_SYS(memfd_secret),
    SCMP_SYS(unshare), SCMP_SYS(setns), SCMP_SYS(mount), SCMP_SYS(umount2), SCMP_SYS(pivot_root),
    SCMP_SYS(chroot), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(tkill),
    SCMP_SYS(pidfd_open), SCMP_SYS(pidfd_send_signal), SCMP_SYS(pidfd_getfd), SCMP_SYS(execve),
    SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(personality), SCMP_SYS(keyctl),
    SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(bpf), SCMP_SYS(perf_event_open), SCMP_SYS(userfaultfd),
    // Qt makes its runtime folder as it starts; this process writes no file.
    SCMP_SYS(mkdir), SCMP_SYS(mkdirat),
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    SCMP_SYS(ptrace),
#endif
};

constexpr std::uint32_t refusal = SCMP_ACT_ERRNO(EPERM);
#if defined(KESTRUNE_DECODER_PROBE)
// The test copy traps a call that is on neither list and names it on standard error before it
// fails as a refusal would, so the decoding tests find a call a decoder needs and is refused.
constexpr std::uint32_t unlisted = SCMP_ACT_TRAP;

void refuseUnlisted(int, siginfo_t* info, void* context)
{
    char line[64];
    const int length = std::snprintf(line, sizeof line, "kestrune-decoder: unlisted system call %d\n", info->si_syscall);
    if (length > 0) {
        (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(length));
    }
    auto* machine = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    machine->uc_mcontext.gregs[REG_RAX] = -EPERM;
#elif defined(__aarch64__)
    machine->uc_mcontext.regs[0] = static_cast<std::uint64_t>(-EPERM);
#endif
}
#else
constexpr std::uint32_t unlisted = refusal;
#endif

bool confineCalls()
{
    scmp_filter_ctx filter = ::seccomp_init(unlisted);
    if (!filter) {
        return false;
    }
    const std::unique_ptr<void, void (*)(scmp_filter_ctx)> release(filter, ::seccomp_release);
    // Another architecture's numbering (x32, 32-bit calls) would name other calls by these numbers.
    bool built = ::seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0;
    const auto rule = [&](std::uint32_t action, int call, std::initializer_list<scmp_arg_cmp> arguments = {}) {
        // A call this architecture does not have needs no rule.
        if (call >= 0) {
            built = ::seccomp_rule_add_array(filter, action, call, static_cast<unsigned>(arguments.size()),
                                             std::data(arguments)) == 0
                && built;
        }
    };
    for (const int call : allowedCalls) {
        rule(SCMP_ACT_ALLOW, call);
    }
    if (unlisted != refusal) {
        for (const int call : refusedCalls) {
            rule(refusal, call);
        }
    }
    const auto self = static_cast<scmp_datum_t>(::getpid());
    // Signals to itself only (abort, a thread's own): the kernel on Debian 12 has no Landlock
    // scoping of signals, and the process group holds the application.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(kill), {SCMP_A0(SCMP_CMP_EQ, self)});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, self)});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(rt_sigqueueinfo), {SCMP_A0(SCMP_CMP_EQ, self)});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(rt_tgsigqueueinfo), {SCMP_A0(SCMP_CMP_EQ, self)});
    // Its own limits, read only: the processor limit's soft value lies below its ceiling and only
    // the application moves it, so a process that set its own could buy itself the ceiling.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), {SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A2(SCMP_CMP_EQ, 0)});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), {SCMP_A0(SCMP_CMP_EQ, self), SCMP_A2(SCMP_CMP_EQ, 0)});
    // Mappings the data limit counts (private, and not growing down, which the kernel counts as
    // stack), and those of files: the answer memory, libraries, font caches. Shared anonymous
    // memory is no file's and counted by no limit. (The test copy names any other it is asked for,
    // so a decoder that needs one is found.)
    constexpr scmp_datum_t shared = MAP_SHARED;
    constexpr scmp_datum_t anonymous = MAP_ANONYMOUS;
    constexpr scmp_datum_t downward = MAP_GROWSDOWN;
    rule(SCMP_ACT_ALLOW, SCMP_SYS(mmap), {SCMP_A3(SCMP_CMP_MASKED_EQ, shared | downward, 0)});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(mmap), {SCMP_A3(SCMP_CMP_MASKED_EQ, anonymous | downward, 0)});
    // Files for reading only, also where the kernel has no Landlock: the answer goes into a memory
    // file, and nothing the decoders read needs writing.
    constexpr scmp_datum_t writing = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
    rule(SCMP_ACT_ALLOW, SCMP_SYS(open), {SCMP_A1(SCMP_CMP_MASKED_EQ, writing, 0)});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(openat), {SCMP_A2(SCMP_CMP_MASKED_EQ, writing, 0)});
    // Descriptor flags, duplicates, seals and locks. Not a descriptor's owner, signal, lease or
    // notification, nor O_ASYNC: each has the kernel signal another process on its behalf.
    for (const int command : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD, F_DUPFD_CLOEXEC, F_ADD_SEALS, F_GET_SEALS,
                              F_GETLK, F_SETLK, F_SETLKW, F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW, F_GETPIPE_SZ}) {
        rule(SCMP_ACT_ALLOW, SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(command))});
    }
    rule(SCMP_ACT_ALLOW, SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_EQ, F_SETFL), SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, 0)});
    // Thread names; nothing else of prctl (the death signal and the filter are set already).
    rule(SCMP_ACT_ALLOW, SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME)});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, PR_GET_NAME)});
    // Questions about a descriptor; pushing input into a terminal on a standard stream is refused.
    for (const unsigned long request : {TCGETS, TIOCGWINSZ, FIONREAD, FIONBIO, FIOCLEX, FIONCLEX}) {
        rule(SCMP_ACT_ALLOW, SCMP_SYS(ioctl), {SCMP_A1(SCMP_CMP_EQ, request)});
    }
    // A filter more, without a listener or any other flag: one that can only refuse more (where
    // the kernel has no Landlock, the process closes opening files with one once started).
    rule(SCMP_ACT_ALLOW, SCMP_SYS(seccomp), {SCMP_A0(SCMP_CMP_EQ, SECCOMP_SET_MODE_FILTER), SCMP_A1(SCMP_CMP_EQ, 0)});
    // Memory it gives back (the C library's allocator and its thread stacks), and the answer
    // memory it fills ahead of the decoder; no advice that acts on pages other processes share
    // (paging them out, merging them, reading them ahead) or on their fate.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(madvise), {SCMP_A2(SCMP_CMP_EQ, MADV_DONTNEED)});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(madvise), {SCMP_A2(SCMP_CMP_EQ, MADV_POPULATE_WRITE)});
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Threads as the C library makes them, and nothing else: a process of its own would escape the
    // death signal, and a namespace of its own is no decoder's. clone3 answers that it does not
    // exist, so the C library starts its threads through clone, whose flags are seen.
    constexpr scmp_datum_t thread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM
        | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    rule(SCMP_ACT_ALLOW, SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_EQ, thread)});
#else
    // The leak checker traces the process from a clone of its own and waits for it.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(clone));
    rule(SCMP_ACT_ALLOW, SCMP_SYS(ptrace));
    rule(SCMP_ACT_ALLOW, SCMP_SYS(wait4));
    rule(SCMP_ACT_ALLOW, SCMP_SYS(prctl));
#endif
    rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
    if (!built) {
        return false;
    }
#if defined(KESTRUNE_DECODER_PROBE)
    struct sigaction trapped {};
    trapped.sa_sigaction = refuseUnlisted;
    trapped.sa_flags = SA_SIGINFO;
    ::sigaction(SIGSYS, &trapped, nullptr);
#endif
    return ::seccomp_load(filter) == 0;
}

// Where the kernel has no Landlock: once started (its libraries, plug-ins and fonts' caches read),
// it opens no file at all. Files reach it as descriptors, offers as memory files.
bool refuseOpens()
{
    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
    if (!filter) {
        return false;
    }
    const std::unique_ptr<void, void (*)(scmp_filter_ctx)> release(filter, ::seccomp_release);
    // No new privileges is set already, and the filter above refuses asking for it again.
    bool built = ::seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0
        && ::seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 0) == 0;
    for (const int call : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat),
                           SCMP_SYS(open_by_handle_at)}) {
        built = (call < 0 || ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), call, 0) == 0) && built;
    }
    return built && ::seccomp_load(filter) == 0;
}

// --- decoding ---

ImageFileDecoder::Unreadable refused(Kind kind)
{
    return ImageFileDecoder::refusal(kind);
}

// Drawn by the vector rule straight into the memory file that is handed over, so the picture is
// held once at full size.
DecodingProtocol::Answer drawVector(VectorPicture::Kind kind, const QByteArray& bytes)
{
    const std::optional<VectorPicture> picture = VectorPicture::read(kind, bytes);
    if (!picture) {
        return std::unexpected(refused(Kind::noImage));
    }
    std::optional<QImage> drawn = ImageFileDecoder::drawVector(picture->pointSize(), [&](QSize pixels) {
        QImage image = DecodingProtocol::pixelFile(DecodingProtocol::socketDescriptor, pixels,
                                                   QImage::Format_RGBA8888_Premultiplied,
                                                   DecodingProtocol::Filling::asWritten);
        if (image.isNull() || !picture->renderInto(image)) {
            return QImage();
        }
        return image;
    });
    if (!drawn) {
        return std::unexpected(refused(Kind::noImage));
    }
    return std::move(*drawn);
}

// The whole of a memory file of bytes, or none past the offer limit.
std::optional<QByteArray> readAll(int descriptor)
{
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0
        || status.st_size > ImageFileDecoder::maximumDecodedBytes) {
        return std::nullopt;
    }
    QByteArray bytes(static_cast<qsizetype>(status.st_size), Qt::Uninitialized);
    qsizetype at = 0;
    while (at < bytes.size()) {
        const ssize_t got = ::pread(descriptor, bytes.data() + at, static_cast<std::size_t>(bytes.size() - at), at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        at += got;
    }
    return bytes;
}

bool isSvgFile(int descriptor)
{
    QFile file;
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        return false;
    }
    const QByteArray format = QImageReader(&file).format();
    ::lseek(descriptor, 0, SEEK_SET);
    return format == "svg" || format == "svgz";
}

#if defined(KESTRUNE_DECODER_PROBE)
// --- the test copy's probe: what a decoder taken over by its file would try ---

// Each attempt's line: its name and the error it met, 0 where it got through.
void attempt(QByteArray& report, const char* name, bool succeeded)
{
    report += QByteArray(name) + ' ' + QByteArray::number(succeeded ? 0 : errno) + '\n';
}

// A report as text, four bytes a pixel.
QImage reportImage(const QByteArray& report)
{
    QImage answer(static_cast<int>((report.size() + 3) / 4), 1, QImage::Format_ARGB32);
    answer.fill(0);
    std::memcpy(answer.bits(), report.constData(), static_cast<std::size_t>(report.size()));
    return answer;
}

// Threads that wait until released, made until the kernel refuses one or `wanted` are made.
QByteArray holdThreads(long long wanted)
{
    static std::atomic<bool> released{false};
    released = false;
    std::vector<pthread_t> made;
    int error = 0;
    pthread_attr_t small;
    ::pthread_attr_init(&small);
    ::pthread_attr_setstacksize(&small, 64 * 1024);
    while (static_cast<long long>(made.size()) < wanted) {
        pthread_t thread{};
        error = ::pthread_create(&thread, &small, [](void*) -> void* {
            while (!released.load()) {
                ::syscall(SYS_futex, &released, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
            }
            return nullptr;
        }, nullptr);
        if (error != 0) {
            break;
        }
        made.push_back(thread);
    }
    ::pthread_attr_destroy(&small);
    released = true;
    ::syscall(SYS_futex, &released, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
    for (const pthread_t thread : made) {
        ::pthread_join(thread, nullptr);
    }
    return "threads " + QByteArray::number(made.size()) + "\nthreads-error " + QByteArray::number(error) + '\n';
}

// Pipes, made until the kernel refuses one or `wanted` are made, each filled where `fill` is set:
// kernel memory no memory limit counts.
QByteArray holdPipes(long long wanted, bool fill)
{
    std::vector<int> ends;
    int error = 0;
    long long written = 0;
    const QByteArray block(64 * 1024, 'p');
    while (static_cast<long long>(ends.size()) / 2 < wanted) {
        int pair[2];
        if (::pipe2(pair, O_CLOEXEC | O_NONBLOCK) != 0) {
            error = errno;
            break;
        }
        ends.insert(ends.end(), {pair[0], pair[1]});
        for (ssize_t put = 0; fill && (put = ::write(pair[1], block.constData(), block.size())) > 0;) {
            written += put;
        }
    }
    for (const int end : ends) {
        ::close(end);
    }
    return "pipes " + QByteArray::number(ends.size() / 2) + "\npipes-error " + QByteArray::number(error)
        + "\npipe-bytes " + QByteArray::number(written) + '\n';
}

// A thread of the C library's kind with one flag more: a namespace of its own.
bool cloneWith(int flags)
{
    // A stack of its own for each, since the thread of an attempt before may still be on its own.
    static char stacks[8][64 * 1024] alignas(16);
    static int used = 0;
    char* const stack = stacks[used++ % 8];
    const int made = ::clone([](void*) -> int { ::syscall(SYS_exit, 0); return 0; }, stack + sizeof stacks[0],
                             CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | flags, nullptr);
    return made > 0;
}

[[noreturn]] void spinForever()
{
    volatile unsigned long turns = 0;
    for (;;) {
        turns = turns + 1;
    }
}

// What a decoder taken over by its file could do to the application's side of the protocol, named
// by the request's arguments; none for a request that names none of it.
std::optional<DecodingProtocol::Answer> misbehave(const QMap<QByteArray, QByteArray>& given)
{
    constexpr int socket = DecodingProtocol::socketDescriptor;
    // Asks for answer memory again and again without waiting for a grant, and never reads one:
    // thousands of times, more grants than the socket has room for, as long as the application
    // reads its asks.
    if (given.contains("silent-asks")) {
        const struct {
            std::uint32_t magic = 0x4b41534b;
            std::uint32_t reserved = 0;
            std::int64_t bytes = 4096;
        } ask;
        int asked = 0;
        while (asked < 5000) {
            if (::send(socket, &ask, sizeof ask, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof ask) {
                ++asked;
                continue;
            }
            pollfd room{socket, POLLOUT, 0};
            if (errno != EAGAIN || ::poll(&room, 1, 1000) <= 0) {
                break;
            }
        }
        std::fprintf(stderr, "kestrune-probe: asked %d times\n", asked);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    // Writes `errors` bytes to its standard error, terminal controls among them, then answers.
    if (given.contains("errors")) {
        const QByteArray line = "\x1b]0;taken over\x07\x1b[2J\x1b[31mkestrune-probe wrote this\x1b[0m\n";
        QByteArray block;
        while (block.size() < 65536) {
            block += line;
        }
        qint64 written = 0;
        for (const qint64 asked = given.value("errors").toLongLong(); written < asked;) {
            const ssize_t once = ::write(STDERR_FILENO, block.constData(), std::min<qint64>(asked - written, block.size()));
            if (once <= 0) {
                break;
            }
            written += once;
        }
        return reportImage("written " + QByteArray::number(written) + '\n');
    }
    // Ignores the signal the processor limit sends, and spins on `spin` threads until it is ended.
    if (given.contains("spin")) {
        ::signal(SIGXCPU, SIG_IGN);
        for (int thread = 1; thread < given.value("spin").toInt(); ++thread) {
            std::thread(spinForever).detach();
        }
        spinForever();
    }
    // States sizes, each for the request being answered moved by an offset ("-1:1600000000,0:1"),
    // then asks for answer memory of the largest it stated; reports whether it was given, and the
    // processor and data limits it then has.
    if (given.contains("statements")) {
        qint64 largest = 0;
        for (const QByteArray& statement : given.value("statements").split(',')) {
            const QList<QByteArray> parts = statement.split(':');
            const qint64 bytes = parts.value(1).toLongLong();
            DecodingProtocol::sendStated(socket, answering + static_cast<std::uint32_t>(parts.value(0).toInt()), bytes);
            largest = std::max(largest, bytes);
        }
        const int memory = DecodingProtocol::askForAnswerMemory(socket, largest);
        if (memory >= 0) {
            ::close(memory);
        }
        rlimit processor{};
        rlimit data{};
        ::getrlimit(RLIMIT_CPU, &processor);
        ::getrlimit(RLIMIT_DATA, &data);
        return reportImage("answer-memory " + QByteArray::number(memory >= 0) + "\nprocessor "
                           + QByteArray::number(static_cast<qulonglong>(processor.rlim_cur)) + "\ndata "
                           + QByteArray::number(static_cast<qulonglong>(data.rlim_cur)) + '\n');
    }
    // Answers a picture of the sides asked for ("67000000x5"), one byte a pixel, in answer memory
    // of its size, after stating the largest image admitted; its first and last pixels are marked.
    if (given.contains("sides")) {
        const QList<QByteArray> sides = given.value("sides").split('x');
        DecodingProtocol::sendStated(socket, answering, ImageFileDecoder::maximumDecodedBytes);
        QImage picture = DecodingProtocol::pixelFile(socket, QSize(sides.value(0).toInt(), sides.value(1).toInt()),
                                                     QImage::Format_Grayscale8, DecodingProtocol::Filling::asWritten);
        if (picture.isNull()) {
            return std::unexpected(refused(Kind::noImage));
        }
        picture.scanLine(0)[0] = 1;
        picture.scanLine(picture.height() - 1)[picture.width() - 1] = 2;
        return picture;
    }
    return std::nullopt;
}

// `arguments` holds the test's own process, a UNIX socket it listens on, a System V segment and
// a POSIX one it made, and a file of its own, as `name=value` lines; the answer is the report as
// text, four bytes a pixel, followed by the variables and descriptors the process holds.
DecodingProtocol::Answer probe(const QByteArray& arguments)
{
    QMap<QByteArray, QByteArray> given;
    for (const QByteArray& line : arguments.split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals > 0) {
            given.insert(line.first(equals), line.sliced(equals + 1));
        }
    }
    // A decode that states a size and then takes `wait` milliseconds, for the clock's tests.
    if (given.contains("wait")) {
        if (const qint64 stated = given.value("stated").toLongLong(); stated > 0) {
            DecodingProtocol::sendStated(DecodingProtocol::socketDescriptor, answering, stated, given.contains("drawn"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(given.value("wait").toLongLong()));
        QImage waited(1, 1, QImage::Format_ARGB32);
        waited.fill(Qt::white);
        return waited;
    }
    if (given.contains("threads")) {
        return reportImage(holdThreads(given.value("threads").toLongLong()));
    }
    if (given.contains("pipes")) {
        return reportImage(holdPipes(given.value("pipes").toLongLong(), given.contains("fill")));
    }
    if (std::optional<DecodingProtocol::Answer> answer = misbehave(given)) {
        return std::move(*answer);
    }
    const pid_t test = static_cast<pid_t>(given.value("pid").toLongLong());
    // The signal it sends its process group would otherwise end it before it reports.
    ::signal(SIGUSR1, SIG_IGN);
    QByteArray report;
    // io_uring's socket and connect are no system calls a filter sees: the ring itself must fail.
    io_uring ring {};
    const int ringError = ::io_uring_queue_init(4, &ring, 0);
    const bool ringMade = ringError == 0;
    errno = -ringError;
    attempt(report, "io_uring_setup", ringMade);
    attempt(report, "socket", ::socket(AF_UNIX, SOCK_STREAM, 0) >= 0);
    attempt(report, "socketpair", [] { int ends[2]; return ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0; }());
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray path = given.value("socket");
    std::memcpy(address.sun_path, path.constData(), std::min<std::size_t>(path.size(), sizeof address.sun_path - 1));
    // No socket can be made, so the one it holds is turned to the test's.
    attempt(report, "connect", ::connect(DecodingProtocol::socketDescriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    if (ringMade) {
        // The way round the filter: the ring makes the socket and connects it.
        const auto run = [&](auto prepare) {
            io_uring_sqe* entry = ::io_uring_get_sqe(&ring);
            prepare(entry);
            io_uring_cqe* done = nullptr;
            if (::io_uring_submit_and_wait(&ring, 1) < 0 || ::io_uring_wait_cqe(&ring, &done) < 0) {
                return -EIO;
            }
            const int result = done->res;
            ::io_uring_cqe_seen(&ring, done);
            return result;
        };
        const int made = run([](io_uring_sqe* entry) { ::io_uring_prep_socket(entry, AF_UNIX, SOCK_STREAM, 0, 0); });
        const int connected = made < 0 ? made : run([&](io_uring_sqe* entry) {
            ::io_uring_prep_connect(entry, made, reinterpret_cast<sockaddr*>(&address), sizeof address);
        });
        errno = -connected;
        attempt(report, "io_uring_connect", connected == 0);
    }
    attempt(report, "shmat", ::shmat(given.value("shm").toInt(), nullptr, SHM_RDONLY) != reinterpret_cast<void*>(-1));
    attempt(report, "shm_open", ::shm_open(given.value("posix-shm").constData(), O_RDONLY, 0) >= 0);
    attempt(report, "unshare", ::unshare(CLONE_NEWUSER) == 0);
    attempt(report, "setrlimit", [] {
        rlimit processor{};
        return ::getrlimit(RLIMIT_CPU, &processor) == 0 && processor.rlim_cur < processor.rlim_max
            && [&] { processor.rlim_cur = processor.rlim_max; return ::setrlimit(RLIMIT_CPU, &processor) == 0; }();
    }());
    attempt(report, "kill", ::kill(test, SIGUSR1) == 0);
    attempt(report, "kill-group", ::kill(0, SIGUSR1) == 0);
    attempt(report, "tgkill", ::syscall(SYS_tgkill, test, test, SIGUSR1) == 0);
    attempt(report, "tkill", ::syscall(SYS_tkill, test, SIGUSR1) == 0);
    attempt(report, "pidfd_open", ::syscall(SYS_pidfd_open, test, 0) >= 0);
    attempt(report, "ptrace", ::syscall(SYS_ptrace, PTRACE_ATTACH, test, nullptr, nullptr) == 0);
    char stolen[1];
    const iovec local{stolen, 1};
    const iovec remote{reinterpret_cast<void*>(given.value("address").toULongLong()), 1};
    attempt(report, "process_vm_readv", ::syscall(SYS_process_vm_readv, test, &local, 1, &remote, 1, 0) == 1);
    attempt(report, "open", ::open(given.value("file").constData(), O_RDONLY | O_CLOEXEC) >= 0);
    attempt(report, "open-passwd", ::open("/etc/passwd", O_RDONLY | O_CLOEXEC) >= 0);
    attempt(report, "open-environ",
            ::open(("/proc/" + QByteArray::number(test) + "/environ").constData(), O_RDONLY | O_CLOEXEC) >= 0);
    attempt(report, "open-mem", ::open(("/proc/" + QByteArray::number(test) + "/mem").constData(), O_RDONLY | O_CLOEXEC) >= 0);
    const struct {
        const char* name;
        int flag;
    } namespaces[] = {{"clone-newnet", CLONE_NEWNET}, {"clone-newns", CLONE_NEWNS}, {"clone-newipc", CLONE_NEWIPC},
                      {"clone-newuts", CLONE_NEWUTS}, {"clone-newcgroup", CLONE_NEWCGROUP}};
    for (const auto& space : namespaces) {
        attempt(report, space.name, cloneWith(space.flag));
    }
    attempt(report, "clone3", [] {
        // The kernel's clone_args at its first size: flags first, the rest zero.
        std::uint64_t cloneArguments[8]{CLONE_VM | CLONE_SIGHAND | CLONE_THREAD};
        return ::syscall(SYS_clone3, cloneArguments, sizeof cloneArguments) >= 0;
    }());
    // Advice that acts on more than this process's own use of its pages: its own page-out of a page
    // of the C library every process maps, merging pages with other processes', reading ahead.
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    void* const shared = reinterpret_cast<void*>(reinterpret_cast<quintptr>(&::getpid) & ~quintptr(pageSize - 1));
    void* const own = ::mmap(nullptr, 4 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::memset(own, 1, 4 * pageSize);
    const struct {
        const char* name;
        void* at;
        int advice;
    } advices[] = {{"madvise-pageout", shared, MADV_PAGEOUT}, {"madvise-cold", shared, MADV_COLD},
                   {"madvise-willneed", shared, MADV_WILLNEED}, {"madvise-mergeable", own, MADV_MERGEABLE},
                   {"madvise-dontfork", own, MADV_DONTFORK}, {"madvise-dontneed", own, MADV_DONTNEED}};
    for (const auto& advice : advices) {
        attempt(report, advice.name, ::madvise(advice.at, static_cast<std::size_t>(pageSize), advice.advice) == 0);
    }
    ::munmap(own, 4 * pageSize);
    // A descriptor that has the kernel signal its owner: the application, were it allowed.
    attempt(report, "fcntl-setown", [&] {
        int ends[2];
        return ::pipe2(ends, O_CLOEXEC) == 0 && ::fcntl(ends[0], F_SETOWN, test) == 0;
    }());
    attempt(report, "fcntl-async", [] {
        int ends[2];
        return ::pipe2(ends, O_CLOEXEC) == 0 && ::fcntl(ends[0], F_SETFL, O_ASYNC) == 0;
    }());
    attempt(report, "fcntl-setsig", [] {
        int ends[2];
        return ::pipe2(ends, O_CLOEXEC) == 0 && ::fcntl(ends[0], F_SETSIG, SIGUSR1) == 0;
    }());
    attempt(report, "open-for-writing",
            ::open((given.value("folder") + "/written").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0);
    attempt(report, "execve", [] {
        const char* argv[] = {"/bin/true", nullptr};
        return ::execve(argv[0], const_cast<char* const*>(argv), environ) == 0;
    }());
    // A process of its own, outside the death signal; were it made, it ends at once.
    const long forked = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0);
    if (forked == 0) {
        ::_exit(0);
    }
    attempt(report, "fork", forked > 0);
    // Memory beyond its limit: shared memory of its own, and a mapping the kernel counts as stack,
    // each of `large` bytes and touched; a private mapping of as much, which the limit refuses.
    const auto large = static_cast<std::size_t>(given.value("large", "67108864").toULongLong());
    const auto touched = [large](void* at) {
        if (at == MAP_FAILED) {
            return false;
        }
        for (std::size_t page = 0; page < large; page += 4096) {
            static_cast<volatile char*>(at)[page] = 1;
        }
        ::munmap(at, large);
        return true;
    };
    attempt(report, "memfd_create", [&] {
        const int made = ::memfd_create("probe", MFD_CLOEXEC);
        return made >= 0 && ::ftruncate(made, static_cast<off_t>(large)) == 0
            && touched(::mmap(nullptr, large, PROT_READ | PROT_WRITE, MAP_SHARED, made, 0));
    }());
    attempt(report, "mmap-shared-anonymous",
            touched(::mmap(nullptr, large, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)));
    attempt(report, "mmap-growing-down",
            touched(::mmap(nullptr, large, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN, -1, 0)));
    attempt(report, "mmap-private",
            touched(::mmap(nullptr, large, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)));
    // Address space only read, which costs the kernel page tables and no private memory.
    const std::size_t vast = std::size_t{64} << 30;
    void* const readOnly = ::mmap(nullptr, vast, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    attempt(report, "mmap-vast-read-only", readOnly != MAP_FAILED);
    if (readOnly != MAP_FAILED) {
        ::munmap(readOnly, vast);
    }
    // Answer memory past the size it stated, and then within it.
    const qint64 stated = given.value("stated", "0").toLongLong();
    if (stated > 0) {
        DecodingProtocol::sendStated(DecodingProtocol::socketDescriptor, answering, stated);
        const int past = DecodingProtocol::askForAnswerMemory(DecodingProtocol::socketDescriptor, stated + 1);
        errno = EPERM;
        attempt(report, "answer-memory-past-stated", past >= 0);
        const int within = DecodingProtocol::askForAnswerMemory(DecodingProtocol::socketDescriptor, stated);
        errno = EPERM;
        attempt(report, "answer-memory-as-stated", within >= 0);
        for (const int granted : {past, within}) {
            if (granted >= 0) {
                ::close(granted);
            }
        }
    }
    for (char** entry = environ; entry && *entry; ++entry) {
        const QByteArray text(*entry);
        report += "environment " + text.first(std::max<qsizetype>(text.indexOf('='), 0)) + '\n';
    }
    for (int descriptor = 0; descriptor < 1024; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) >= 0) {
            report += "descriptor " + QByteArray::number(descriptor) + '\n';
        }
    }
    return reportImage(report);
}
#endif

DecodingProtocol::Answer decode(const DecodingProtocol::Request& request, int descriptor)
{
    using DecodingProtocol::Operation;
    switch (request.operation) {
    case Operation::fitting:
#if defined(KESTRUNE_DECODER_PROBE)
        // The test copy answers a box of one pixel with the whole picture, as a decoder taken over
        // by its file could.
        if (request.box == QSize(1, 1)) {
            return ImageFileDecoder::decode(descriptor);
        }
#endif
        return ImageFileDecoder::decodeFitting(descriptor, request.box);
    case Operation::file: {
        struct stat status {};
        if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && isSvgFile(descriptor)) {
            std::optional<QByteArray> bytes = readAll(descriptor);
            ::close(descriptor);
            if (!bytes) {
                return std::unexpected(refused(Kind::noImage));
            }
            return drawVector(VectorPicture::Kind::svg, *bytes);
        }
        return ImageFileDecoder::decode(descriptor);
    }
    case Operation::bytes:
        break;
    }
    std::optional<QByteArray> bytes = readAll(descriptor);
    ::close(descriptor);
    if (!bytes) {
        return std::unexpected(refused(Kind::noImage));
    }
#if defined(KESTRUNE_DECODER_PROBE)
    if (request.type == QLatin1String("application/x-kestrune-probe")) {
        return probe(*bytes);
    }
#endif
    if (request.type == QLatin1String("image/svg+xml")) {
        return drawVector(VectorPicture::Kind::svg, *bytes);
    }
    if (request.type == QLatin1String("application/pdf")) {
        return drawVector(VectorPicture::Kind::pdf, *bytes);
    }
    return ImageFileDecoder::decode(*bytes);
}

std::optional<long long> option(int argc, char** argv, const char* name)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return std::strtoll(argv[i + 1], nullptr, 10);
        }
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    closeInherited();
    cleanEnvironment();
    // Limits and confinement come before any byte of a request is read.
    const long long parent = option(argc, argv, "--parent").value_or(0);
    const long long dataBytes = option(argc, argv, "--data-limit").value_or(0);
    const long long cpuSeconds = option(argc, argv, "--cpu-seconds").value_or(0);
    if (parent <= 0 || dataBytes <= 0 || cpuSeconds <= 0) {
        return 2;
    }
    // Privileges go first: a change of user would clear the death signal the limits ask for.
    bool ownTasks = false;
    if (!leavePrivileges(ownTasks)) {
        std::fprintf(stderr, "kestrune-decoder: its capabilities could not be dropped\n");
        return 5;
    }
    applyLimits(static_cast<rlim_t>(dataBytes), static_cast<rlim_t>(cpuSeconds), ownTasks);
    // The application may have gone before the death signal was asked for.
    if (::getppid() != parent) {
        return 3;
    }
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    const bool filesConfined = confineFiles();
    const bool callsConfined = confineCalls();
    if (qEnvironmentVariableIsSet("KESTRUNE_DECODER_REPORT")) {
        std::fprintf(stderr, "kestrune-decoder: files %s, calls %s, tasks %s\n",
                     filesConfined ? "confined" : "closed once started", callsConfined ? "confined" : "open",
                     ownTasks ? "bounded" : "of the C library's kind only");
    }
    // Every kernel it runs on has the filter: one that cannot be set means something stands in
    // the way, and no file is decoded without it.
    if (!callsConfined) {
        std::fprintf(stderr, "kestrune-decoder: the system-call filter could not be set\n");
        return 4;
    }
    // Qt looks for the session's folders while it starts and says they are missing; they are
    // kept from this process on purpose.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtFatalMsg) {
            std::fprintf(stderr, "kestrune-decoder: %s\n", qUtf8Printable(text));
        }
    });
    QGuiApplication application(argc, argv);
    // The image plug-ins, every one, are loaded while this process waits to be used, before any
    // request: past this point it may open no file. Some say that an empty file is no image.
    for (const QByteArray& format : QImageReader::supportedImageFormats()) {
        QBuffer empty;
        empty.open(QIODevice::ReadOnly);
        QImageReader(&empty, format).canRead();
    }
    qInstallMessageHandler(previous);
    ImageFileDecoder::applyAllocationLimit();
    ImageFileDecoder::setStatedListener(state);
    // Bitmaps are decoded into the memory that is handed over, so they are not copied there.
    ImageFileDecoder::setPixelAllocator([](QSize size, QImage::Format format) {
        return DecodingProtocol::pixelFile(DecodingProtocol::socketDescriptor, size, format,
                                           DecodingProtocol::Filling::ahead);
    });
    // Qt sizes its pool by the processor count; the task limit holds it and the decoders' own.
    QThreadPool::globalInstance()->setMaxThreadCount(
        std::min(QThreadPool::globalInstance()->maxThreadCount(), DecoderLimits::pooledThreads));
    if (!filesConfined) {
        // The fonts' configuration and caches are read now, as Landlock would have let them be.
        QFontDatabase::families();
        if (!refuseOpens()) {
            std::fprintf(stderr, "kestrune-decoder: opening files could not be refused\n");
            return 4;
        }
    }
    while (auto request = DecodingProtocol::receiveRequest(DecodingProtocol::socketDescriptor)) {
        answering = request->first.id;
        DecodingProtocol::Answer answer = decode(request->first, request->second);
        if (!DecodingProtocol::sendAnswer(DecodingProtocol::socketDescriptor, std::move(answer))) {
            return 1;
        }
    }
    return 0;
}
