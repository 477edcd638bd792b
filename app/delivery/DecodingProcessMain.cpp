// kestrune-decoder: decodes the images that come from outside Kestrune (files, clipboard offers,
// thumbnails), one request after another on the socket it inherits, and answers their pixels in
// sealed memory files. It runs under limits it cannot lift and, where the kernel has them, cannot
// open anything but the system's libraries and fonts, nor reach the network or run a program: a
// hostile file can at worst end this process, which the application reads as a refusal.
#include "app/delivery/DecodingProtocol.h"
#include "app/delivery/ImageFileDecoder.h"
#include "platform/vector/VectorPicture.h"

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace Kestrune;
using KestrunePlatform::VectorPicture;
using Kind = ImageFileDecoder::Unreadable::Kind;

// --- limits ---

void limit(int resource, rlim_t value, std::optional<rlim_t> ceiling = std::nullopt)
{
    const rlimit both{value, ceiling.value_or(value)};
    ::setrlimit(resource, &both);
}

void applyLimits(rlim_t dataBytes, rlim_t cpuSeconds)
{
    // Gone with the application, whatever way it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The processor time of one process of requests; past it the kernel ends the process. The
    // application raises it towards the ceiling while an image whose header states a large size is
    // decoded.
    limit(RLIMIT_CPU, cpuSeconds, cpuSeconds * (1 + DecodingProtocol::processorGrowth));
    // Private memory: an image at the limit, a decoder's own buffer of it, and room to work.
    // AddressSanitizer reserves its shadow as private memory, so its builds go without.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    limit(RLIMIT_DATA, dataBytes);
#else
    (void)dataBytes;
#endif
    // The one file it makes is the answer's memory file, never beyond the pixel limit.
    limit(RLIMIT_FSIZE, static_cast<rlim_t>(ImageFileDecoder::maximumDecodedBytes) * 2);
    limit(RLIMIT_CORE, 0);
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
#if defined(SYS_landlock_create_ruleset)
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

// Sockets, connections, other processes' memory and starting programs fail with EPERM. The
// inherited socket needs none of them: it only sends and receives.
bool confineCalls()
{
#if defined(__x86_64__)
    constexpr std::uint32_t architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t architecture = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    static const int refused[] = {
        SYS_socket, SYS_socketpair,
#if defined(__x86_64__)
        SYS_fork, SYS_vfork,
#endif
        SYS_connect, SYS_bind, SYS_listen, SYS_accept, SYS_accept4,
        SYS_execve, SYS_execveat, SYS_process_vm_readv, SYS_process_vm_writev,
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        SYS_ptrace,
#endif
    };
    std::vector<sock_filter> program;
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, architecture, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    // The x32 numbering would name the same calls by other numbers.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Threads only: a process of its own would escape the death signal. clone3 answers that it
    // does not exist, so the C library starts its threads through clone, whose flags are seen.
    // (The leak checker of sanitizer builds traces the process from a clone of its own.)
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_clone3), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_clone), 0, 4));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
#endif
    for (const int call : refused) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#endif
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
        QImage image = DecodingProtocol::pixelFile(pixels, QImage::Format_RGBA8888_Premultiplied,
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

DecodingProtocol::Answer decode(const DecodingProtocol::Request& request, int descriptor)
{
    using DecodingProtocol::Operation;
    switch (request.operation) {
    case Operation::fitting:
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
    // Limits and confinement come before any byte of a request is read.
    const long long parent = option(argc, argv, "--parent").value_or(0);
    const long long dataBytes = option(argc, argv, "--data-limit").value_or(0);
    const long long cpuSeconds = option(argc, argv, "--cpu-seconds").value_or(0);
    if (parent <= 0 || dataBytes <= 0 || cpuSeconds <= 0) {
        return 2;
    }
    applyLimits(static_cast<rlim_t>(dataBytes), static_cast<rlim_t>(cpuSeconds));
    // The application may have gone before the death signal was asked for.
    if (::getppid() != parent) {
        return 3;
    }
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    const bool filesConfined = confineFiles();
    const bool callsConfined = confineCalls();
    if (qEnvironmentVariableIsSet("KESTRUNE_DECODER_REPORT")) {
        std::fprintf(stderr, "kestrune-decoder: files %s, calls %s\n", filesConfined ? "confined" : "open",
                     callsConfined ? "confined" : "open");
    }
    // Text in a drawn SVG needs a font database, which needs an application of the GUI kind; no
    // display is ever opened.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    ImageFileDecoder::applyAllocationLimit();
    // Bitmaps are decoded into the memory that is handed over, so they are not copied there.
    ImageFileDecoder::setStatedListener(
        [](qint64 bytes) { DecodingProtocol::sendStated(DecodingProtocol::socketDescriptor, bytes); });
    ImageFileDecoder::setPixelAllocator([](QSize size, QImage::Format format) {
        return DecodingProtocol::pixelFile(size, format, DecodingProtocol::Filling::ahead);
    });
    // The image plug-ins are loaded while this process waits to be used, before any request.
    for (const char* format : {"jpeg", "png", "gif", "tiff", "webp", "bmp", "svg"}) {
        QBuffer empty;
        empty.open(QIODevice::ReadOnly);
        QImageReader(&empty, format).canRead();
    }
    while (auto request = DecodingProtocol::receiveRequest(DecodingProtocol::socketDescriptor)) {
        DecodingProtocol::Answer answer = decode(request->first, request->second);
        if (!DecodingProtocol::sendAnswer(DecodingProtocol::socketDescriptor, std::move(answer))) {
            return 1;
        }
    }
    return 0;
}
